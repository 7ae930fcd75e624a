// Console control events are this system's stop signals: Ctrl+C and Ctrl+Break interrupt;
// closing the console window, logging off and shutting down terminate. The system runs the
// handler on a thread it makes for the event, so the callback runs there, beside every thread of
// ours. After a terminating event the system ends the process as soon as the handler returns
// (after about five seconds for a closed window in any case), so the handler holds it back until
// the orderly stop has finished, which stopSignalListening marks, or that time is nearly used.
//
// A process that has loaded user32.dll or gdi32.dll (ours has: shell32 and OpenSSL load them)
// hears of log-off and shut-down only through its top-level windows, never its console handler.
// So a thread of ours keeps a hidden top-level window (a message-only window hears no
// broadcasts) and treats the session's end there as a terminating event: the same callback, the
// same hold. Where no window can be made, the console handler is all there is.
//
// The system holds its handler list's lock while it runs a handler, so nothing here calls
// SetConsoleCtrlHandler while holding what a handler may be waiting for.
#include "platform/windows/windows_util.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/signals.h"

namespace platform {
namespace {

constexpr DWORD kTerminationGraceMillis = 4500;

std::mutex g_mu;                   // held while the callback runs: the stop waits for one under way
std::function<void()> g_callback;  // guarded by g_mu
bool g_listening = false;          // guarded by g_mu
std::atomic<bool> g_received{false};
HANDLE g_stopped = nullptr;  // manual-reset, set by the stop; made once, never closed

// The session window's thread, used by start and stop only; joinable while the window lives.
std::thread g_windowThread;
DWORD g_windowThreadId = 0;

bool terminates(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// Notes a stop signal and calls the callback; false when the stop came first.
bool deliverStop() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_listening) {
        return false;
    }
    g_received.store(true);
    g_callback();
    return true;
}

// The system ends the process once a terminating event has been handled: hold it back until the
// orderly stop has finished or the system's patience is nearly spent.
void holdForTheStop() {
    WaitForSingleObject(g_stopped, kTerminationGraceMillis);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (!deliverStop()) {
        return FALSE;  // the system's default effect
    }
    if (terminates(event)) {
        holdForTheStop();
    }
    return TRUE;
}

LRESULT CALLBACK onSessionMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_QUERYENDSESSION:
            return TRUE;  // the orderly stop comes with the end itself
        case WM_ENDSESSION:
            // FALSE: the end was called off. TRUE: the process is ended once this returns.
            if (wParam && deliverStop()) {
                holdForTheStop();
            }
            return 0;
        case WM_CLOSE:
            // A polite `taskkill /PID n` (no /F) asks the program's windows to close: this is the
            // only one, so the request stops the terminal in order, as Ctrl+C does. The window
            // itself goes only with the stop.
            deliverStop();
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

ATOM sessionWindowClass() {
    static const ATOM atom = [] {
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        c.lpfnWndProc = onSessionMessage;
        c.hInstance = GetModuleHandleW(nullptr);
        c.lpszClassName = win::kSessionWindowClass;
        return RegisterClassExW(&c);
    }();
    return atom;
}

// Hidden and top-level: a message-only window hears no broadcasts. Null when none can be made:
// Wine without a display driver makes none (and says so only on its own diagnostics channel).
HWND makeSessionWindow() {
    if (sessionWindowClass() == 0) {
        return nullptr;
    }
    return CreateWindowExW(0, win::kSessionWindowClass, win::kSessionWindowClass, WS_OVERLAPPED, 0,
                           0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// Keeps the session window until WM_QUIT. `made` gets this thread's ID once the window is there,
// or 0 when there is none.
void runSessionWindow(std::promise<DWORD> made) {
    const HWND window = makeSessionWindow();
    made.set_value(window == nullptr ? 0 : GetCurrentThreadId());
    if (window == nullptr) {
        return;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    DestroyWindow(window);
}

void startSessionWindow() {
    std::promise<DWORD> made;
    std::future<DWORD> threadId = made.get_future();
    g_windowThread = std::thread(runSessionWindow, std::move(made));
    g_windowThreadId = threadId.get();
    if (g_windowThreadId == 0) {
        g_windowThread.join();
    }
}

// The stop has released a held WM_ENDSESSION already, so the loop gets to the WM_QUIT.
void stopSessionWindow() {
    if (!g_windowThread.joinable()) {
        return;
    }
    PostThreadMessageW(g_windowThreadId, WM_QUIT, 0, 0);
    g_windowThread.join();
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
    startSessionWindow();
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
    // A held terminating event returns now, and the system ends the process.
    SetEvent(g_stopped);
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    stopSessionWindow();
}

}  // namespace platform
