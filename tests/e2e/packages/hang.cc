// A package that passes every check of an update but, once started, neither connects nor ends.
#include <unistd.h>

int main() {
    for (;;) {
        ::pause();
    }
}
