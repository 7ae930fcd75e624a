// A package that passes every check of an update but, once started, neither connects nor ends.
#include <chrono>
#include <thread>

int main() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}
