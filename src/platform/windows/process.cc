// Processes on Windows. A restart cannot keep the process here: it is a new process of the
// program file that takes over this one's arguments and standard handles, after which this one
// ends, so the process ID changes. The update's watcher follows the watched program across such a
// restart (ProcessWatch), and hands over to its starter with an event rather than a fork.
#include "platform/windows/windows_util.h"  // windows.h, which the headers below need first

#include <dbghelp.h>
#include <malloc.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/platform.h"
#include "platform/windows/process.h"

namespace platform {

namespace win {
namespace {

// CommandLineToArgvW's rules: backslashes are literal except before a quote, where 2n of them
// stand for n and a quote after an odd number is literal; white space ends a word outside quotes.
std::wstring quoteArgument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(arg);
    }
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        out += c;
        slashes = 0;
    }
    out.append(slashes * 2, L'\\');  // they come before the closing quote
    out += L'"';
    return out;
}

}  // namespace

std::wstring commandLineFor(const std::vector<std::wstring>& args) {
    std::wstring line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 0) {
            line += L'"' + args[0] + L'"';
        } else {
            line += L' ' + quoteArgument(args[i]);
        }
    }
    return line;
}

}  // namespace win

namespace {

std::vector<std::string>& rememberedArguments() {
    static std::vector<std::string> args;
    return args;
}

constexpr std::string_view kStoppingRefusal = "终端收到停止信号，不再重新启动";

// Carries the hand-over event of startDetached to the child, in the child's environment only.
constexpr const wchar_t* kHandoverVariable = L"WOL_HANDOVER_EVENT";

// "OPERATION: the system's message" for the last error, read before anything else can change it.
std::string lastError(const char* operation, const std::string& subject = "") {
    const DWORD code = GetLastError();
    return operation + (subject.empty() ? "" : " " + subject) + ": " + win::systemMessage(code);
}

// The standard handles, each once, that a new process can inherit. A handle that cannot be made
// inheritable is left out (it travels with the console, if at all).
std::vector<HANDLE> inheritableStandardHandles() {
    std::vector<HANDLE> handles;
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(which);
        if (h == nullptr || h == INVALID_HANDLE_VALUE ||
            std::find(handles.begin(), handles.end(), h) != handles.end()) {
            continue;
        }
        if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            handles.push_back(h);
        }
    }
    return handles;
}

// The only handles a new process inherits (PROC_THREAD_ATTRIBUTE_HANDLE_LIST): without the list
// it would inherit every inheritable handle a library left open, a broker socket among them.
class InheritedHandles {
  public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        if (handles_.empty()) {
            return;
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_ = std::make_unique<char[]>(size);
        ready_ = InitializeProcThreadAttributeList(list(), 1, 0, &size) != FALSE;
        if (ready_ && !UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                 handles_.data(), handles_.size() * sizeof(HANDLE),
                                                 nullptr, nullptr)) {
            error_ = lastError("UpdateProcThreadAttribute");
        } else if (!ready_) {
            error_ = lastError("InitializeProcThreadAttributeList");
        }
    }
    ~InheritedHandles() {
        if (ready_) {
            DeleteProcThreadAttributeList(list());
        }
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    bool empty() const { return handles_.empty(); }
    const std::string& error() const { return error_; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() const {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    }

  private:
    std::vector<HANDLE> handles_;  // the list points into it
    std::unique_ptr<char[]> buffer_;
    bool ready_ = false;
    std::string error_;
};

// A console program started from one without a console would get a new console window.
bool hasConsole() {
    DWORD ids[1];
    return GetConsoleProcessList(ids, 1) != 0;
}

std::optional<std::vector<std::wstring>> wideArguments(const std::string& program,
                                                       const std::vector<std::string>& args) {
    std::vector<std::wstring> wide;
    for (const std::string& arg : args.empty() ? std::vector<std::string>{program} : args) {
        auto w = win::widen(arg);
        if (!w) {
            return std::nullopt;
        }
        wide.push_back(std::move(*w));
    }
    return wide;
}

// Starts `program` in this console (none when this process has none) with the standard handles
// and `extra` (when not null) as its only inherited handles, and `environment` (a UTF-16 block;
// null: this process's). The caller closes both handles in *started.
bool startProcess(const std::string& program, const std::vector<std::string>& args,
                  wchar_t* environment, HANDLE extra, DWORD flags, PROCESS_INFORMATION* started,
                  std::string* err) {
    const auto wideProgram = win::widen(program);
    const auto wideArgs = wideArguments(program, args);
    if (!wideProgram || !wideArgs) {
        *err = "CreateProcess " + program + ": " + win::systemMessage(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    std::wstring line = win::commandLineFor(*wideArgs);
    std::vector<HANDLE> handles = inheritableStandardHandles();
    if (extra != nullptr) {
        handles.push_back(extra);
    }
    InheritedHandles inherited(std::move(handles));
    if (!inherited.error().empty()) {
        *err = inherited.error();
        return false;
    }
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    info.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    info.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    flags |= CREATE_UNICODE_ENVIRONMENT | (hasConsole() ? 0 : DETACHED_PROCESS);
    if (!inherited.empty()) {
        info.lpAttributeList = inherited.list();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    if (!CreateProcessW(wideProgram->c_str(), line.data(), nullptr, nullptr, !inherited.empty(),
                        flags, environment, nullptr, &info.StartupInfo, started)) {
        *err = lastError("CreateProcess", program);
        return false;
    }
    return true;
}

bool hasName(std::wstring_view entry, std::wstring_view name) {
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment block with `name`=`value` in place of any variable of that name.
std::wstring environmentWith(std::wstring_view name, std::wstring_view value) {
    std::wstring block;
    if (wchar_t* own = GetEnvironmentStringsW()) {
        for (const wchar_t* p = own; *p != L'\0'; p += std::wcslen(p) + 1) {
            if (!hasName(p, name)) {
                block.append(p);
                block += L'\0';
            }
        }
        FreeEnvironmentStringsW(own);
    }
    block.append(name);
    block += L'=';
    block.append(value);
    block += L'\0';  // the string's own terminator ends the block
    return block;
}

// Exit codes of crashes are NTSTATUS values, read in hexadecimal.
std::string exitCodeText(DWORD code) {
    if (code < 0x10000) {
        return std::to_string(code);
    }
    char text[16];
    const auto end = std::to_chars(text, text + sizeof text, code, 16).ptr;
    return "0x" + std::string(text, end);
}

void closeStarted(const PROCESS_INFORMATION& started) {
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
}

class RealProcesses : public Processes {
  public:
    // The new process is made suspended, so a stop signal that came while it was made still ends
    // the restart: once it runs, the old program has nothing left to tell it. This process then
    // ends by TerminateProcess, not ExitProcess: nothing of the old program may run once the new
    // one does, and ExitProcess would still run the libraries' detach code and leave the other
    // threads their moment (a broker reply, an SSH write) while the new process starts up.
    std::string execInPlace(const std::string& program,
                            const std::vector<std::string>& args) override {
        if (stopSignalReceived()) {
            return std::string(kStoppingRefusal);
        }
        PROCESS_INFORMATION started{};
        std::string err;
        if (!startProcess(program, args, nullptr, nullptr, CREATE_SUSPENDED, &started, &err)) {
            return err;
        }
        if (stopSignalReceived()) {
            TerminateProcess(started.hProcess, 1);
            closeStarted(started);
            return std::string(kStoppingRefusal);
        }
        if (ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
            err = lastError("ResumeThread");
            TerminateProcess(started.hProcess, 1);
            closeStarted(started);
            return err;
        }
        TerminateProcess(GetCurrentProcess(), 0);
        ExitProcess(0);  // not reached: the call above ends this thread last
    }

    // The child signals the event from detachFromStarter; its environment names the event.
    std::string startDetached(const std::string& program,
                              const std::vector<std::string>& args) override {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE handover = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
        if (handover == nullptr) {
            return lastError("CreateEvent");
        }
        std::wstring environment =
            environmentWith(kHandoverVariable, std::to_wstring(win::handleToInt(handover)));
        PROCESS_INFORMATION started{};
        std::string err;
        if (!startProcess(program, args, environment.data(), handover, 0, &started, &err)) {
            CloseHandle(handover);
            return err;
        }
        const HANDLE waits[2] = {handover, started.hProcess};
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD code = 0;
        if (woke == WAIT_FAILED) {
            err = lastError("WaitForMultipleObjects");
        } else if (woke == WAIT_OBJECT_0 + 1 && GetExitCodeProcess(started.hProcess, &code) &&
                   code != 0) {
            err = program + " ended before it took over (exit code " + exitCodeText(code) + ")";
        }
        closeStarted(started);
        CloseHandle(handover);
        return err;
    }
};

// The handle of a hand-over event, as startDetached writes it; nullopt for anything else.
std::optional<int> handleNumber(std::wstring_view text) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of(L"0123456789") != std::wstring_view::npos) {
        return std::nullopt;
    }
    long long n = 0;
    for (const wchar_t c : text) {
        n = n * 10 + (c - L'0');
    }
    return n <= INT_MAX ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
}

// ---- ProcessWatch's restarts ----

constexpr DWORD kWatchRights = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;

// The image in the system's native form: unlike the Win32 form, it can still be had once the
// process has ended (while a handle holds it).
std::wstring imageName(HANDLE process) {
    std::wstring name(32768, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!QueryFullProcessImageNameW(process, PROCESS_NAME_NATIVE, name.data(), &size)) {
        return {};
    }
    name.resize(size);
    return name;
}

bool sameImage(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::optional<FILETIME> creationTime(HANDLE process) {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) {
        return std::nullopt;
    }
    return created;
}

// The process `pid`, held, when it is a restart of the program whose image and start are given:
// the same program file, started no earlier (a child of an older process that had the same ID
// was started before that one ended, so before the parent began).
HANDLE openIfRestart(DWORD pid, const std::wstring& image, const FILETIME& parentStart) {
    HANDLE process = OpenProcess(kWatchRights, FALSE, pid);
    if (process == nullptr) {
        return nullptr;
    }
    const auto started = creationTime(process);
    if (started && CompareFileTime(&*started, &parentStart) >= 0 &&
        sameImage(imageName(process), image)) {
        return process;
    }
    CloseHandle(process);
    return nullptr;
}

// The restart of an ended program: a process it started of its own program file, other than the
// caller (the watcher, its child too). The ended one's handle is still held, so no later process
// can have its ID yet. Null when there is none.
HANDLE openRestartOf(HANDLE ended) {
    const DWORD pid = GetProcessId(ended);
    const std::wstring image = imageName(ended);
    const auto start = creationTime(ended);
    if (image.empty() || !start) {
        return nullptr;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    HANDLE found = nullptr;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && found == nullptr;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == pid && entry.th32ProcessID != GetCurrentProcessId()) {
            found = openIfRestart(entry.th32ProcessID, image, *start);
        }
    }
    CloseHandle(snapshot);
    return found;
}

DWORD waitMillis(std::chrono::milliseconds limit) {
    return static_cast<DWORD>(std::clamp<std::int64_t>(limit.count(), 0, INFINITE - 1));
}

// ---- Stack traces ----

std::string hex(std::uintptr_t n) {
    char text[2 * sizeof n];
    const auto end = std::to_chars(text, text + sizeof text, n, 16).ptr;
    return "0x" + std::string(text, end);
}

std::string moduleBaseName(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    const std::wstring_view full(path, n < MAX_PATH ? n : 0);
    const std::size_t slash = full.find_last_of(L"\\/");
    return win::narrow(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
}

// " (name+0xN)" where dbghelp knows a name for the address: a system DLL's exports, mostly. A
// static mingw program has neither PDB file nor exports, so its own frames stay offsets, which
// addr2line turns into names with the unstripped build.
std::string symbolText(void* address) {
    static const bool ready = [] {
        SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
        return SymInitializeW(GetCurrentProcess(), nullptr, TRUE) != FALSE;
    }();
    alignas(SYMBOL_INFOW) char buffer[sizeof(SYMBOL_INFOW) + 256 * sizeof(wchar_t)] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFOW*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFOW);
    symbol->MaxNameLen = 256;
    DWORD64 displacement = 0;
    if (!ready || !SymFromAddrW(GetCurrentProcess(), reinterpret_cast<DWORD64>(address),
                                &displacement, symbol)) {
        return {};
    }
    return " (" + win::narrow(std::wstring_view(symbol->Name, symbol->NameLen)) + "+" +
           hex(static_cast<std::uintptr_t>(displacement)) + ")";
}

// "module+0xOFFSET", and the symbol where one is known.
std::string frameText(void* address) {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<LPCWSTR>(address), &module);
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (module == nullptr || at < reinterpret_cast<std::uintptr_t>(module)) {
        return hex(at);
    }
    return moduleBaseName(module) + "+" + hex(at - reinterpret_cast<std::uintptr_t>(module)) +
           symbolText(address);
}

}  // namespace

void releaseFreedMemory() {
    _heapmin();
    HeapCompact(GetProcessHeap(), 0);
}

void limitAllocatorArenas() {
    // The process heap is one heap for every thread.
}

Processes::~Processes() = default;

Processes& realProcesses() {
    static RealProcesses processes;
    return processes;
}

std::vector<std::string> commandLine(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);  // the ANSI form is all there is
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(win::narrow(wide[i]));
    }
    LocalFree(wide);
    return args;
}

void rememberArguments(int argc, char** argv) {
    rememberedArguments().assign(argv, argv + argc);
}

const std::vector<std::string>& startArguments() {
    return rememberedArguments();
}

bool underServiceManager() {
    return false;
}

// Nothing to fork: the starter waits on the event, not for this process to end. The variable goes
// before anything else, so no process started from here later finds it.
bool detachFromStarter(std::string* err) {
    wchar_t value[16];
    const DWORD n = GetEnvironmentVariableW(kHandoverVariable, value, 16);
    if (n == 0) {
        return true;  // started by hand
    }
    SetEnvironmentVariableW(kHandoverVariable, nullptr);
    const auto number = n < 16 ? handleNumber(std::wstring_view(value, n)) : std::nullopt;
    if (!number) {
        *err = "WOL_HANDOVER_EVENT: not an event handle";
        return false;
    }
    HANDLE event = win::intToHandle(*number);
    const bool signalled = SetEvent(event) != FALSE;
    if (!signalled) {
        *err = lastError("SetEvent");
    }
    CloseHandle(event);
    return signalled;
}

ProcessWatch::ProcessWatch(int pid, const std::string& file) : file_(file) {
    HANDLE process = OpenProcess(kWatchRights, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        error_ = lastError("OpenProcess", std::to_string(pid));
        return;
    }
    process_ = win::handleToInt(process);
    const std::string dir = parentDirectory(file);
    const auto wideDir = win::widen(dir);
    HANDLE folder = wideDir ? FindFirstChangeNotificationW(wideDir->c_str(), FALSE,
                                                           FILE_NOTIFY_CHANGE_FILE_NAME)
                            : INVALID_HANDLE_VALUE;
    if (folder == INVALID_HANDLE_VALUE) {
        error_ = wideDir ? lastError("FindFirstChangeNotification", dir)
                         : "FindFirstChangeNotification " + dir + ": " +
                               win::systemMessage(ERROR_NO_UNICODE_TRANSLATION);
        return;
    }
    folder_ = win::handleToInt(folder);
}

ProcessWatch::~ProcessWatch() {
    if (process_ != -1) {
        CloseHandle(win::intToHandle(process_));
    }
    if (folder_ != -1) {
        FindCloseChangeNotification(win::intToHandle(folder_));
    }
}

// The watched program's restart is a new process: the watch moves on to it when it has ended.
namespace {

// Moves a watch whose process has ended on to that process's restart, as often as it restarted;
// false when the watched process runs, or ended without a restart.
bool followRestart(int* process) {
    bool moved = false;
    while (WaitForSingleObject(win::intToHandle(*process), 0) == WAIT_OBJECT_0) {
        HANDLE next = openRestartOf(win::intToHandle(*process));
        if (next == nullptr) {
            break;
        }
        CloseHandle(win::intToHandle(*process));
        *process = win::handleToInt(next);
        moved = true;
    }
    return moved;
}

}  // namespace

ProcessWatch::Event ProcessWatch::wait(std::chrono::milliseconds limit) {
    if (process_ == -1) {
        return Event::Ended;  // nothing is watched (ok() says why); -1 would be this process
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looked at after every change in the folder: the notifications name no entry.
        if (!pathExists(file_)) {
            return Event::FileGone;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return Event::TimedOut;
        }
        const HANDLE handles[2] = {win::intToHandle(process_), win::intToHandle(folder_)};
        const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, waitMillis(left));
        if (woke == WAIT_OBJECT_0) {
            if (followRestart(&process_)) {
                continue;
            }
            return pathExists(file_) ? Event::Ended : Event::FileGone;
        }
        if (woke == WAIT_OBJECT_0 + 1 && FindNextChangeNotification(handles[1])) {
            continue;
        }
        if (woke != WAIT_TIMEOUT) {
            return Event::TimedOut;  // the wait itself failed
        }
    }
}

// The restart may come between wait() and these two: they act on the process running now.
bool ProcessWatch::waitForEnd(std::chrono::milliseconds limit) {
    if (process_ == -1) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (WaitForSingleObject(win::intToHandle(process_), waitMillis(left)) != WAIT_OBJECT_0) {
            return false;
        }
        if (!followRestart(&process_)) {
            return true;
        }
    }
}

bool ProcessWatch::kill(std::string* err) {
    if (process_ == -1) {
        *err = error_.empty() ? "no process is watched" : error_;
        return false;
    }
    followRestart(&process_);
    if (!TerminateProcess(win::intToHandle(process_), 1)) {
        *err = lastError("TerminateProcess");
        return false;
    }
    return true;
}

// GetModuleFileNameW cuts a long path short without failing: grow the buffer until it fits.
std::string programPath(std::string* err) {
    static std::once_flag once;
    static std::string path;
    static std::string error;
    std::call_once(once, [] {
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n =
                GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n == 0) {
                error = lastError("GetModuleFileName");
                return;
            }
            if (n < buffer.size()) {
                path = win::narrow(std::wstring_view(buffer.data(), n));
                return;
            }
            buffer.resize(buffer.size() * 2);
        }
    });
    if (path.empty() && err != nullptr) {
        *err = error;
    }
    return path;
}

int currentPid() {
    return static_cast<int>(GetCurrentProcessId());
}

// dbghelp is single-threaded: one trace at a time. Wine's walk goes on past the thread's first
// frame into a null address and leftovers; the trace ends there.
std::string stackTrace() {
    static std::mutex mu;
    void* frames[62];
    const USHORT n = CaptureStackBackTrace(0, 62, frames, nullptr);
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (USHORT i = 0; i < n && frames[i] != nullptr; ++i) {
        out += frameText(frames[i]);
        out += '\n';
    }
    return out;
}

}  // namespace platform
