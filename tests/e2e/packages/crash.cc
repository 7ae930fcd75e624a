// A package that passes every check of an update (an ELF program of its own size and digest) but
// crashes as soon as it starts.
#include <csignal>

int main() {
    std::raise(SIGSEGV);
    return 0;
}
