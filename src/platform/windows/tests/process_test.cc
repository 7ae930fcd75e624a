// The Windows process functions against the real system: the command line's quoting, the
// restart as a new process, the watcher's hand-over, watches that follow a restart, console
// control events and the session's end. The other processes are this test program itself, run
// with a filter down to WindowsProcessChild.Run and WOL_TEST_CHILD_MODE naming what it does there.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/process.h"
#include "platform/windows/signals.h"
#include "platform/windows/windows_util.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr wchar_t kModeVariable[] = L"WOL_TEST_CHILD_MODE";
constexpr wchar_t kRestartProgramVariable[] = L"WOL_TEST_RESTART_PROGRAM";
constexpr DWORD kNever = 20000;  // a wait that should end by itself fails the test after this
constexpr std::chrono::milliseconds kNeverMillis{kNever};
constexpr char kRefusal[] = "终端收到停止信号，不再重新启动";

std::string utf8(const char8_t* text) {
    return reinterpret_cast<const char*>(text);
}

std::wstring wide(const std::string& text) {
    return platform::win::widen(text).value();
}

std::vector<std::wstring> wide(const std::vector<std::string>& args) {
    std::vector<std::wstring> out;
    for (const std::string& a : args) {
        out.push_back(wide(a));
    }
    return out;
}

std::string programPath() {
    std::string err;
    const std::string path = platform::programPath(&err);
    EXPECT_EQ(err, "");
    return path;
}

// The arguments of the "args" child, after GoogleTest's own.
const std::vector<std::string>& childArguments() {
    static const std::vector<std::string> args = {
        utf8(u8"中文 参数"), "say \"hi\"", "", "dir\\", "a\\\\\"b", "-c", "tab\there"};
    return args;
}

// A pipe whose read end children inherit: closing the write end ends a child reading it.
class Pipe {
  public:
    Pipe() {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        EXPECT_TRUE(CreatePipe(&read_, &write_, &inheritable, 0));
        SetHandleInformation(write_, HANDLE_FLAG_INHERIT, 0);
    }
    ~Pipe() {
        closeWrite();
        CloseHandle(read_);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    HANDLE readEnd() const { return read_; }
    void closeWrite() {
        if (write_ != nullptr) {
            CloseHandle(write_);
            write_ = nullptr;
        }
    }

  private:
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

// This test program as a child in `mode`, reading `input`, writing to this process's output.
class Child {
  public:
    Child(const std::wstring& mode, HANDLE input, DWORD flags = 0,
          const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {programPath(), "--gtest_filter=WindowsProcessChild.Run",
                                         "--gtest_brief=1"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::wstring line = platform::win::commandLineFor(wide(args));
        STARTUPINFOW info{};
        info.cb = sizeof info;
        info.dwFlags = STARTF_USESTDHANDLES;
        info.hStdInput = input;
        info.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        info.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        SetEnvironmentVariableW(kModeVariable, mode.c_str());
        PROCESS_INFORMATION started{};
        EXPECT_TRUE(CreateProcessW(wide(programPath()).c_str(), line.data(), nullptr, nullptr, TRUE,
                                   flags, nullptr, nullptr, &info, &started))
            << platform::win::systemMessage(GetLastError());
        SetEnvironmentVariableW(kModeVariable, nullptr);
        CloseHandle(started.hThread);
        process_ = started.hProcess;
        pid_ = started.dwProcessId;
    }
    ~Child() {
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_, 1);
        }
        CloseHandle(process_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return static_cast<int>(pid_); }
    // The exit code once it has ended, nullopt while it runs on.
    std::optional<DWORD> waitForExit() const {
        DWORD code = 0;
        if (WaitForSingleObject(process_, kNever) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process_, &code)) {
            return std::nullopt;
        }
        return code;
    }

  private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

std::wstring environmentValue(const wchar_t* name) {
    wchar_t value[256];
    const DWORD n = GetEnvironmentVariableW(name, value, 256);
    return n > 0 && n < 256 ? std::wstring(value, n) : std::wstring();
}

bool underWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string systemProgram(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    return platform::win::narrow(std::wstring(dir, n) + L"\\" + name);
}

// ---- What the children do ---------------------------------------------------------------------

void readInputToEnd() {
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
    }
}

// Restarts into a reader of the same input: this program again ("sleep"), or the one named.
void restart() {
    const std::wstring other = environmentValue(kRestartProgramVariable);
    std::string err;
    if (other.empty()) {
        SetEnvironmentVariableW(kModeVariable, L"sleep");
        err =
            platform::realProcesses().execInPlace(programPath(), platform::commandLine(0, nullptr));
    } else {
        err = platform::realProcesses().execInPlace(platform::win::narrow(other), {"find", "x"});
    }
    FAIL() << "restart: " << err;
}

void handOver() {
    ASSERT_NE(environmentValue(L"WOL_HANDOVER_EVENT"), L"");
    std::string err;
    ASSERT_TRUE(platform::detachFromStarter(&err)) << err;
    ExitProcess(3);  // a failure the starter would report, had it not returned at the hand-over
}

// In a console of its own: each event reaches the callback on another thread, and the restart is
// refused from then on; after the stop the system's default handling ends the process.
void takeConsoleEvents() {
    HANDLE called = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const DWORD mainThread = GetCurrentThreadId();
    DWORD callbackThread = mainThread;
    platform::startSignalListening([&] {
        callbackThread = GetCurrentThreadId();
        SetEvent(called);
    });
    EXPECT_FALSE(platform::stopSignalReceived());
    for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
        if (event == CTRL_BREAK_EVENT && underWine()) {
            continue;  // Wine 8 cannot make one (GenerateConsoleCtrlEvent fails)
        }
        ASSERT_TRUE(GenerateConsoleCtrlEvent(event, 0)) << GetLastError();
        ASSERT_EQ(WaitForSingleObject(called, kNever), WAIT_OBJECT_0) << event;
        EXPECT_NE(callbackThread, mainThread);
        EXPECT_TRUE(platform::stopSignalReceived());
    }
    EXPECT_EQ(platform::realProcesses().execInPlace(programPath(), {}), kRefusal);
    platform::stopSignalListening();
    EXPECT_FALSE(platform::stopSignalReceived());
    if (!::testing::Test::HasFailure()) {
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        WaitForSingleObject(GetCurrentProcess(), kNever);  // ended by the event before this ends
        ADD_FAILURE() << "Ctrl+C after the stop left the process running";
    }
}

TEST(WindowsProcessChild, Run) {
    const std::wstring mode = environmentValue(kModeVariable);
    if (mode.empty()) {
        GTEST_SKIP() << "run as a child of the other tests only";
    }
    SetEnvironmentVariableW(kModeVariable, nullptr);
    if (mode == L"sleep") {
        readInputToEnd();
    } else if (mode == L"restart") {
        restart();
    } else if (mode == L"handover") {
        handOver();
    } else if (mode == L"fail") {
        ExitProcess(7);
    } else if (mode == L"signals") {
        takeConsoleEvents();
    } else if (mode == L"args") {
        const std::vector<std::string> args = platform::commandLine(0, nullptr);
        const std::vector<std::string>& expected = childArguments();
        ASSERT_GE(args.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(args.end() - expected.size(), args.end()), expected);
    } else {
        FAIL() << "unknown child mode";
    }
}

// ---- Command line ------------------------------------------------------------------------------

std::vector<std::wstring> splitBySystem(const std::wstring& line) {
    int count = 0;
    wchar_t** parts = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> out(parts, parts + count);
    LocalFree(parts);
    return out;
}

TEST(WindowsCommandLine, QuotingRoundTripsThroughTheSystemSplit) {
    const std::vector<std::vector<std::string>> table = {
        {"C:\\Program Files\\wol\\wol-terminal.exe"},
        {"wol-terminal", "plain", "two words", "", "last"},
        {"wol-terminal", ""},
        {"wol-terminal", "say \"hi\"", "\"", "\"\"", "\"quoted\""},
        {"wol-terminal", "dir\\", "dir with space\\", "a\\\\b", "a\\\"b", "\\\\\"", "\\"},
        {"wol-terminal", "tab\there", "line\nbreak", "\\\\server\\share\\"},
        {utf8(u8"C:\\程序 目录\\终端.exe"), utf8(u8"中文"), utf8(u8"带 空格"), utf8(u8"末尾\\")},
        {"wol-terminal", "-c", "C:\\Users\\x y\\config.json", "--update-watch", "1234"},
    };
    for (const auto& args : table) {
        const std::vector<std::wstring> w = wide(args);
        EXPECT_EQ(splitBySystem(platform::win::commandLineFor(w)), w)
            << platform::win::narrow(platform::win::commandLineFor(w));
    }
}

TEST(WindowsCommandLine, ReadsTheWideCommandLineNotTheAnsiArguments) {
    Child child(L"args", GetStdHandle(STD_INPUT_HANDLE), 0, childArguments());
    EXPECT_EQ(child.waitForExit(), 0u);
}

TEST(WindowsCommandLine, StartArgumentsKeepTheirOrder) {
    std::vector<std::string> args = {"wol-terminal", "-c", utf8(u8"配置 文件.json"), "", "-v"};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    const std::vector<std::string> saved = platform::startArguments();
    platform::rememberArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(platform::startArguments(), args);
    std::vector<char*> back;
    for (const std::string& a : saved) {
        back.push_back(const_cast<char*>(a.c_str()));
    }
    platform::rememberArguments(static_cast<int>(back.size()), back.data());
}

TEST(WindowsProgram, PathIsThisProgramsFile) {
    const std::string path = programPath();
    EXPECT_TRUE(platform::pathExists(path)) << path;
    EXPECT_THAT(path, ::testing::EndsWith(".exe"));
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
}

TEST(WindowsProgram, StackTraceNamesThisProgramsFrames) {
    const std::string path = programPath();
    const std::string name = path.substr(path.find_last_of('\\') + 1);
    const std::string trace = platform::stackTrace();
    EXPECT_THAT(trace, StartsWith(name + "+0x"));
    EXPECT_EQ(trace.back(), '\n');
}

// ---- Restart and hand-over ----------------------------------------------------------------------

TEST(WindowsRestart, MissingProgramIsReportedAndThisProcessCarriesOn) {
    testing_support::ScratchDir dir;
    const std::string missing = dir.file("missing.exe");
    EXPECT_EQ(
        platform::realProcesses().execInPlace(missing, {missing, "-v"}),
        "CreateProcess " + missing + ": " + platform::win::systemMessage(ERROR_FILE_NOT_FOUND));
}

// Also: the callback on a thread of its own, the default effect outside the listening.
TEST(WindowsRestart, RefusedOnceAConsoleEventHasArrived) {
    Child child(L"signals", GetStdHandle(STD_INPUT_HANDLE), CREATE_NO_WINDOW);
    // Wine 8's default handling of Ctrl+C ends the process with exit code 0.
    const DWORD endedByCtrlC = underWine() ? 0 : static_cast<DWORD>(STATUS_CONTROL_C_EXIT);
    EXPECT_EQ(child.waitForExit(), endedByCtrlC);
}

// The system's own dispatch of a console event, kernelbase's CtrlRoutine, on a thread of its own as
// the system runs it: for the events a test cannot make (no Ctrl+Break under Wine 8, no closed
// console window anywhere). Null where the system does not export it.
HANDLE dispatchConsoleEvent(DWORD event) {
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (routine == nullptr) {
        return nullptr;
    }
    return CreateThread(nullptr, 0, routine,
                        reinterpret_cast<void*>(static_cast<std::uintptr_t>(event)), 0, nullptr);
}

// An interrupt is handled at once; after a terminating event the system would end the process as
// soon as the handler returns, so that waits for the orderly stop.
TEST(WindowsSignals, TerminationWaitsForTheStopAndAnInterruptDoesNot) {
    for (const DWORD event : {CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
        HANDLE called = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        platform::startSignalListening([called] { SetEvent(called); });
        HANDLE dispatch = dispatchConsoleEvent(event);
        if (dispatch == nullptr) {
            platform::stopSignalListening();
            GTEST_SKIP() << "kernelbase.dll exports no CtrlRoutine";
        }
        ASSERT_EQ(WaitForSingleObject(called, kNever), WAIT_OBJECT_0) << event;
        EXPECT_TRUE(platform::stopSignalReceived());
        if (event == CTRL_CLOSE_EVENT) {
            // Held for seconds; 100 ms is enough to see a handler that returned at once.
            EXPECT_EQ(WaitForSingleObject(dispatch, 100), static_cast<DWORD>(WAIT_TIMEOUT));
        } else {
            EXPECT_EQ(WaitForSingleObject(dispatch, kNever), WAIT_OBJECT_0);
        }
        platform::stopSignalListening();
        EXPECT_EQ(WaitForSingleObject(dispatch, kNever), WAIT_OBJECT_0) << event;
        EXPECT_FALSE(platform::stopSignalReceived());
        CloseHandle(dispatch);
        CloseHandle(called);
    }
}

// This process's session window; null when there is none.
HWND sessionWindow() {
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, platform::win::kSessionWindowClass, nullptr)) !=
           nullptr) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        if (pid == GetCurrentProcessId()) {
            return window;
        }
    }
    return nullptr;
}

// Log-off and shut-down reach a process that has loaded user32.dll through its windows only. The
// query and a called-off end change nothing; the end itself calls back on the window's thread,
// and the system would end the process as soon as that returned, so it waits for the stop.
TEST(WindowsSignals, SessionEndWaitsForTheStop) {
    const HWND probe =
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (probe == nullptr) {
        GTEST_SKIP() << "no top-level windows here: Wine without a display driver makes none";
    }
    DestroyWindow(probe);
    // Log-off, then shut-down (no reason flag).
    for (const LPARAM reason : {static_cast<LPARAM>(ENDSESSION_LOGOFF), LPARAM{0}}) {
        HANDLE called = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD callbackThread = 0;
        platform::startSignalListening([&callbackThread, called] {
            callbackThread = GetCurrentThreadId();
            SetEvent(called);
        });
        const HWND window = sessionWindow();
        if (window == nullptr) {
            platform::stopSignalListening();
            CloseHandle(called);
            FAIL() << "no session window in this process";
        }
        // Only top-level windows hear of the session's end, never a message-only one (which
        // Wine's search from the desktop finds too, unlike Windows').
        EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
        EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, reason), TRUE) << reason;
        EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, FALSE, reason), 0) << reason;
        EXPECT_FALSE(platform::stopSignalReceived()) << reason;
        std::future<LRESULT> end = std::async(std::launch::async, [window, reason] {
            return SendMessageW(window, WM_ENDSESSION, TRUE, reason);
        });
        EXPECT_EQ(WaitForSingleObject(called, kNever), WAIT_OBJECT_0) << reason;
        EXPECT_EQ(callbackThread, GetWindowThreadProcessId(window, nullptr)) << reason;
        EXPECT_TRUE(platform::stopSignalReceived()) << reason;
        // Held for seconds; 100 ms is enough to see a window procedure that returned at once.
        EXPECT_EQ(end.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << reason;
        platform::stopSignalListening();
        ASSERT_EQ(end.wait_for(kNeverMillis), std::future_status::ready) << reason;
        EXPECT_EQ(end.get(), 0) << reason;
        EXPECT_FALSE(platform::stopSignalReceived()) << reason;
        EXPECT_EQ(sessionWindow(), nullptr) << reason;
        CloseHandle(called);
    }
}

// `taskkill /PID n` without /F asks a process's windows to close: for the terminal that is a
// request to stop in order, not a way to lose its window unseen.
TEST(WindowsSignals, ClosingTheWindowStopsInOrder) {
    const HWND probe =
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (probe == nullptr) {
        GTEST_SKIP() << "no top-level windows here: Wine without a display driver makes none";
    }
    DestroyWindow(probe);
    int calls = 0;
    platform::startSignalListening([&calls] { ++calls; });
    const HWND window = sessionWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(platform::stopSignalReceived());
    EXPECT_EQ(sessionWindow(), window) << "the window stays until the stop";
    platform::stopSignalListening();
    EXPECT_EQ(sessionWindow(), nullptr);
}

TEST(WindowsDetached, ReturnsOnceTheChildHandsOver) {
    const std::vector<std::string> args = {programPath(), "--gtest_filter=WindowsProcessChild.Run",
                                           "--gtest_brief=1"};
    SetEnvironmentVariableW(kModeVariable, L"handover");
    EXPECT_EQ(platform::realProcesses().startDetached(programPath(), args), "");
    SetEnvironmentVariableW(kModeVariable, nullptr);
    EXPECT_EQ(environmentValue(L"WOL_HANDOVER_EVENT"), L"");  // the child's environment only
}

TEST(WindowsDetached, ReportsAChildThatEndsBeforeHandingOver) {
    const std::vector<std::string> args = {programPath(), "--gtest_filter=WindowsProcessChild.Run",
                                           "--gtest_brief=1"};
    SetEnvironmentVariableW(kModeVariable, L"fail");
    EXPECT_EQ(platform::realProcesses().startDetached(programPath(), args),
              programPath() + " ended before it took over (exit code 7)");
    SetEnvironmentVariableW(kModeVariable, nullptr);
}

TEST(WindowsDetached, ReportsAProgramThatCannotStart) {
    testing_support::ScratchDir dir;
    const std::string missing = dir.file("missing.exe");
    EXPECT_EQ(
        platform::realProcesses().startDetached(missing, {missing}),
        "CreateProcess " + missing + ": " + platform::win::systemMessage(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsDetached, DetachSignalsTheStartersEventAndForgetsIt) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE held = nullptr;  // detachFromStarter closes the handle it is given
    DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &held, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SetEnvironmentVariableW(L"WOL_HANDOVER_EVENT",
                            std::to_wstring(platform::win::handleToInt(held)).c_str());
    std::string err;
    EXPECT_TRUE(platform::detachFromStarter(&err)) << err;
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(environmentValue(L"WOL_HANDOVER_EVENT"), L"");
    CloseHandle(event);
}

TEST(WindowsDetached, DetachWithoutAStarterOrWithABadHandle) {
    std::string err;
    EXPECT_TRUE(platform::detachFromStarter(&err));
    EXPECT_EQ(err, "");
    SetEnvironmentVariableW(L"WOL_HANDOVER_EVENT", L"12x");
    EXPECT_FALSE(platform::detachFromStarter(&err));
    EXPECT_EQ(err, "WOL_HANDOVER_EVENT: not an event handle");
    EXPECT_EQ(environmentValue(L"WOL_HANDOVER_EVENT"), L"");
}

// ---- ProcessWatch -------------------------------------------------------------------------------

class WindowsProcessWatch : public ::testing::Test {
  protected:
    WindowsProcessWatch() { dir_.write("marker", "1"); }
    std::string marker() const { return dir_.file("marker"); }

    testing_support::ScratchDir dir_;
    Pipe input_;
};

TEST_F(WindowsProcessWatch, EndedWhenTheProcessEnds) {
    Child child(L"sleep", input_.readEnd());
    platform::ProcessWatch watch(child.pid(), marker());
    std::string err;
    ASSERT_TRUE(watch.ok(&err)) << err;
    input_.closeWrite();
    EXPECT_EQ(watch.wait(kNeverMillis), platform::ProcessWatch::Event::Ended);
}

TEST_F(WindowsProcessWatch, TimedOutWhileBothStay) {
    Child child(L"sleep", input_.readEnd());
    platform::ProcessWatch watch(child.pid(), marker());
    EXPECT_EQ(watch.wait(std::chrono::milliseconds(50)), platform::ProcessWatch::Event::TimedOut);
    EXPECT_FALSE(watch.waitForEnd(std::chrono::milliseconds(0)));
    input_.closeWrite();
    EXPECT_TRUE(watch.waitForEnd(kNeverMillis));
}

TEST_F(WindowsProcessWatch, FileGoneWhenRemovedOrRenamed) {
    for (const bool rename : {false, true}) {
        dir_.write("marker", "1");
        Child child(L"sleep", input_.readEnd());
        platform::ProcessWatch watch(child.pid(), marker());
        std::string err;
        ASSERT_TRUE(watch.ok(&err)) << err;
        std::thread remover([&] {
            const std::wstring path = wide(marker());
            if (rename) {
                MoveFileW(path.c_str(), wide(dir_.file("moved")).c_str());
            } else {
                DeleteFileW(path.c_str());
            }
        });
        EXPECT_EQ(watch.wait(kNeverMillis), platform::ProcessWatch::Event::FileGone) << rename;
        remover.join();
    }
}

TEST_F(WindowsProcessWatch, KillEndsTheProcess) {
    Child child(L"sleep", input_.readEnd());
    platform::ProcessWatch watch(child.pid(), marker());
    std::string err;
    ASSERT_TRUE(watch.kill(&err)) << err;
    EXPECT_TRUE(watch.waitForEnd(kNeverMillis));
    EXPECT_EQ(child.waitForExit(), 1u);
}

TEST_F(WindowsProcessWatch, FollowsARestartOfTheSameProgram) {
    Child child(L"restart", input_.readEnd());
    platform::ProcessWatch watch(child.pid(), marker());
    std::string err;
    ASSERT_TRUE(watch.ok(&err)) << err;
    EXPECT_EQ(child.waitForExit(), 0u);  // ended after starting its successor
    EXPECT_EQ(watch.wait(std::chrono::milliseconds(100)), platform::ProcessWatch::Event::TimedOut);
    input_.closeWrite();  // the successor's input ends, and so does it
    EXPECT_EQ(watch.wait(kNeverMillis), platform::ProcessWatch::Event::Ended);
}

TEST_F(WindowsProcessWatch, AnotherProgramStartedIsNoRestart) {
    SetEnvironmentVariableW(kRestartProgramVariable, wide(systemProgram(L"find.exe")).c_str());
    Child child(L"restart", input_.readEnd());
    SetEnvironmentVariableW(kRestartProgramVariable, nullptr);
    platform::ProcessWatch watch(child.pid(), marker());
    EXPECT_EQ(child.waitForExit(), 0u);
    EXPECT_EQ(watch.wait(kNeverMillis), platform::ProcessWatch::Event::Ended);
}

TEST_F(WindowsProcessWatch, NotOkForAMissingProcessOrFolder) {
    std::string err;
    platform::ProcessWatch none(0, marker());
    EXPECT_FALSE(none.ok(&err));
    EXPECT_THAT(err, StartsWith("OpenProcess 0: "));
    Child child(L"sleep", input_.readEnd());
    platform::ProcessWatch noFolder(child.pid(), dir_.file("missing/marker"));
    EXPECT_FALSE(noFolder.ok(&err));
    EXPECT_THAT(err, StartsWith("FindFirstChangeNotification " + dir_.file("missing") + ": "));
}

}  // namespace
