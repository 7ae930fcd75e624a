#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/signals.h"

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
        // The new image starts with this thread's mask, and an older one would never unblock
        // the stop signals it inherits blocked. A signal waiting for the listener is taken here,
        // by the handler, as the block goes; then asked once more at the last moment: a signal
        // between this and the exec is the only one the new image can miss.
        const sigset_t stops = stopSignals();
        sigset_t before;
        ::pthread_sigmask(SIG_UNBLOCK, &stops, &before);
        if (stopSignalReceived()) {
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            return std::string(kStoppingRefusal);
        }
        ::execv(program.c_str(), argv.data());
        int e = errno;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return "exec " + program + ": " + std::strerror(e);
    }

    std::string startDetached(const std::string& program,
                              const std::vector<std::string>& args) override {
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only the console: a broker socket or lock file kept open there would outlive this
        // process.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // Stopped by the signals that stop the terminal, whatever this thread blocks.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t stops = stopSignals();
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &stops);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            return "spawn " + program + ": " + std::strerror(rc);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return std::string("waitpid: ") + std::strerror(errno);
            }
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return program + " ended before it took over (status " + std::to_string(status) + ")";
        }
        return {};
    }
};

int openProcessHandle(int pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

void releaseFreedMemory() {
    ::malloc_trim(0);
}

void limitAllocatorArenas() {
    // glibc gives threads arenas of their own, up to eight per core, and each keeps the pages its
    // thread's work once touched: with a dozen threads that each do a little, resident memory
    // crept up with every command. Two arenas are plenty for a program that waits most of the
    // time. A limit set in the environment (MALLOC_ARENA_MAX, GLIBC_TUNABLES) stays.
#ifdef M_ARENA_MAX
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr && std::getenv("GLIBC_TUNABLES") == nullptr) {
        ::mallopt(M_ARENA_MAX, 2);
    }
#endif
}

Processes::~Processes() = default;

Processes& realProcesses() {
    static RealProcesses processes;
    return processes;
}

std::vector<std::string> commandLine(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void rememberArguments(int argc, char** argv) {
    rememberedArguments().assign(argv, argv + argc);
}

const std::vector<std::string>& startArguments() {
    return rememberedArguments();
}

bool underServiceManager() {
    const char* id = std::getenv("INVOCATION_ID");
    return id != nullptr && *id != '\0';
}

bool detachFromStarter(std::string* err) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        *err = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid > 0) {
        ::_exit(0);
    }
    return true;
}

ProcessWatch::ProcessWatch(int pid, const std::string& file) : file_(file) {
    process_ = openProcessHandle(pid);
    if (process_ < 0) {
        error_ = "pidfd_open " + std::to_string(pid) + ": " + std::strerror(errno);
        return;
    }
    ::fcntl(process_, F_SETFD, FD_CLOEXEC);
    folder_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const std::string dir = parentDirectory(file);
    if (folder_ < 0 ||
        ::inotify_add_watch(folder_, dir.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF) < 0) {
        error_ = "inotify " + dir + ": " + std::strerror(errno);
    }
}

ProcessWatch::~ProcessWatch() {
    if (process_ >= 0) {
        ::close(process_);
    }
    if (folder_ >= 0) {
        ::close(folder_);
    }
}

ProcessWatch::Event ProcessWatch::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looked at after every change in the folder: the events name entries, not this file.
        if (!pathExists(file_)) {
            return Event::FileGone;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return Event::TimedOut;
        }
        pollfd fds[2] = {{process_, POLLIN, 0}, {folder_, POLLIN, 0}};
        const int n =
            ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (n < 0 && errno != EINTR) {
            return Event::TimedOut;
        }
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            return pathExists(file_) ? Event::Ended : Event::FileGone;
        }
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            char events[4096];
            while (::read(folder_, events, sizeof events) > 0) {
            }
        }
    }
}

bool ProcessWatch::waitForEnd(std::chrono::milliseconds limit) {
    pollfd fd{process_, POLLIN, 0};
    int n = 0;
    do {
        n = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(limit.count(), INT_MAX)));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

bool ProcessWatch::kill(std::string* err) {
    if (::syscall(SYS_pidfd_send_signal, process_, SIGKILL, nullptr, 0) != 0) {
        *err = std::string("pidfd_send_signal: ") + std::strerror(errno);
        return false;
    }
    return true;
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
