// Signal handlers only note the signal and write its number into a pipe; a listener thread reads
// it and calls the callback outside signal context. A zero byte tells the listener to finish.
// The note outlives the callback's work: a restart must not replace the image that took a stop
// signal, or the stop would go with it.
//
// The stop signals are blocked in the starting thread, so every thread made after it inherits the
// block, and only the listener takes them: a handler never runs on a thread that is starting,
// ending or inside a library, and a signal that comes before the listener is ready waits for it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/signals.h"

namespace platform {
namespace {

int g_pipe[2] = {-1, -1};
std::thread g_listener;
std::mutex g_mu;
sigset_t g_callerMask;  // the starting thread's mask before the block, given back at the stop
std::atomic<bool> g_received{false};  // lock-free, so safe to store from a handler
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int sig) {
    g_received.store(true);
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}

void setHandler(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: only the listener takes these signals, and its read must end for the
    // thread sanitizer to run a handler it deferred (a restarted read would never return).
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void listen(int readEnd, const std::function<void()>& callback) {
    const sigset_t stops = stopSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    for (;;) {
        unsigned char b = 0;
        ssize_t n = ::read(readEnd, &b, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1 || b == 0) {
            return;
        }
        callback();
    }
}

}  // namespace

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void startSignalListening(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_listener.joinable() || ::pipe2(g_pipe, O_CLOEXEC) != 0) {
        return;
    }
    g_received.store(false);
    const sigset_t stops = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stops, &g_callerMask);
    setHandler(onSignal);
    int readEnd = g_pipe[0];
    g_listener =
        std::thread([readEnd, callback = std::move(callback)] { listen(readEnd, callback); });
}

bool stopSignalReceived() {
    return g_received.load();
}

void stopSignalListening() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_listener.joinable()) {
        return;
    }
    setHandler(SIG_DFL);
    unsigned char zero = 0;
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &zero, 1);
    g_listener.join();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    ::pthread_sigmask(SIG_SETMASK, &g_callerMask, nullptr);
    g_received.store(false);
}

}  // namespace platform
