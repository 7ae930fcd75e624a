#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/platform.h"

namespace platform {
namespace {

std::vector<std::string>& rememberedArguments() {
    static std::vector<std::string> args;
    return args;
}

void setCloseOnExec(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC);
    }
}

// Descriptors above the standard streams are marked close-on-exec rather than closed: the kernel
// then closes them only once the new image has taken over, and a failed exec leaves the running
// program with everything it had open. Libraries may have opened some without the flag.
void closeOnExecAboveStandardStreams() {
#if defined(CLOSE_RANGE_CLOEXEC)
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
#endif
    // Kernels before close_range's flag: walk the process's own descriptor list. Without /proc
    // the exec goes ahead; everything this program opens carries the flag already.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd > 2 && fd != own) {
            setCloseOnExec(static_cast<int>(fd), true);
        }
    }
    ::closedir(dir);
}

constexpr std::string_view kStoppingRefusal = "终端收到停止信号，不再重新启动";

class RealProcesses : public Processes {
  public:
    std::string execInPlace(const std::string& program,
                            const std::vector<std::string>& args) override {
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        if (argv.empty()) {
            argv.push_back(const_cast<char*>(program.c_str()));
        }
        argv.push_back(nullptr);
        if (stopSignalReceived()) {
            return std::string(kStoppingRefusal);
        }
        closeOnExecAboveStandardStreams();
        for (int fd = 0; fd <= 2; ++fd) {
            setCloseOnExec(fd, false);  // the new image keeps this one's console
        }
        // Asked once more at the last moment; a signal between this and the exec is the only
        // one the new image can miss.
        if (stopSignalReceived()) {
            return std::string(kStoppingRefusal);
        }
        ::execv(program.c_str(), argv.data());
        int e = errno;
        return "exec " + program + ": " + std::strerror(e);
    }
};

}  // namespace

void releaseFreedMemory() {
    ::malloc_trim(0);
}

Processes::~Processes() = default;

Processes& realProcesses() {
    static RealProcesses processes;
    return processes;
}

void rememberArguments(int argc, char** argv) {
    rememberedArguments().assign(argv, argv + argc);
}

const std::vector<std::string>& startArguments() {
    return rememberedArguments();
}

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
