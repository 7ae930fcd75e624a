#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace platform {

std::string programPath(std::string* err) {
    static std::once_flag once;
    static std::string path;
    static std::string error;
    std::call_once(once, [] {
        char buf[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n < 0) {
            error = std::string("readlink /proc/self/exe: ") + std::strerror(errno);
            return;
        }
        path.assign(buf, static_cast<size_t>(n));
    });
    if (path.empty() && err != nullptr) {
        *err = error;
    }
    return path;
}

int currentPid() {
    return static_cast<int>(::getpid());
}

void exitNow(int status) {
    ::_exit(status);
}

std::string stackTrace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += names != nullptr ? names[i] : "?";
        out += '\n';
    }
    std::free(names);
    return out;
}

}  // namespace platform
