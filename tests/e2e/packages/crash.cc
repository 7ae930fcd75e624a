// A package that passes every check of an update (a program of the system's own format, size and
// digest) but crashes as soon as it starts.
#include <csignal>

int main() {
    std::raise(SIGSEGV);
    return 0;
}
