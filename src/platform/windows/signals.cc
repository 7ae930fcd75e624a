// Console control events are this system's stop signals: Ctrl+C and Ctrl+Break interrupt;
// closing the console window, logging off and shutting down terminate. The system runs the
// handler on a thread it makes for the event, so the callback runs there, beside every thread of
// ours. After a terminating event the system ends the process as soon as the handler returns
// (after about five seconds for a closed window in any case), so the handler holds it back until
// the orderly stop has finished, which stopSignalListening marks, or that time is nearly used.
//
// The system holds its handler list's lock while it runs a handler, so nothing here calls
// SetConsoleCtrlHandler while holding what a handler may be waiting for.
#include "platform/windows/windows_util.h"

#include <atomic>
#include <mutex>

#include "platform/platform.h"

namespace platform {
namespace {

constexpr DWORD kTerminationGraceMillis = 4500;

std::mutex g_mu;                   // held while the callback runs: the stop waits for one under way
std::function<void()> g_callback;  // guarded by g_mu
bool g_listening = false;          // guarded by g_mu
std::atomic<bool> g_received{false};
HANDLE g_stopped = nullptr;  // manual-reset, set by the stop; made once, never closed

bool terminates(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_listening) {
            return FALSE;  // the stop came first: the system's default effect
        }
        g_received.store(true);
        g_callback();
    }
    if (terminates(event)) {
        WaitForSingleObject(g_stopped, kTerminationGraceMillis);
    }
    return TRUE;
}

}  // namespace

void startSignalListening(std::function<void()> callback) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (g_listening) {
            return;
        }
        if (g_stopped == nullptr) {
            g_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
        ResetEvent(g_stopped);
        g_received.store(false);
        g_callback = std::move(callback);
        g_listening = true;
    }
    // Ctrl+C is ignored by a process whose starter ignored it (or made it a process group of its
    // own), and handlers never see it then: take it back first.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopSignalReceived() {
    return g_received.load();
}

void stopSignalListening() {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_listening) {
            return;
        }
        g_listening = false;
        g_callback = nullptr;
        g_received.store(false);
    }
    // A terminating event's handler returns now, and the system ends the process.
    SetEvent(g_stopped);
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

}  // namespace platform
