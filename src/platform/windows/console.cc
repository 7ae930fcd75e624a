#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace platform {
namespace {

bool isConsole(HANDLE h) {
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) != 0;
}

// A parent that hands over standard handles without letting them be inherited leaves values
// that name nothing here: the system would give such a value to the next file opened, and the
// console's lines would go into it. So a value the system does not know counts as missing too.
bool isMissing(HANDLE h) {
    DWORD flags = 0;
    return h == nullptr || h == INVALID_HANDLE_VALUE || !GetHandleInformation(h, &flags);
}

// ---- Output ----

// Bytes that are not UTF-8 still reach the console, as U+FFFD.
std::wstring consoleText(std::string_view bytes) {
    const int size = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) {
        return std::wstring();
    }
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, text.data(), n);
    return text;
}

// Older consoles refuse a single write beyond a heap of about 64 KB, so a longer text goes in
// pieces of this many UTF-16 units (never parting a surrogate pair).
constexpr std::size_t kConsolePiece = 16384;

void writeConsole(HANDLE h, std::string_view bytes) {
    // The program's own text goes out as UTF-16 whatever the code page; the code page serves
    // programs sharing this console that write bytes.
    static std::once_flag utf8Page;
    std::call_once(utf8Page, [] { SetConsoleOutputCP(CP_UTF8); });
    const std::wstring text = consoleText(bytes);
    std::wstring_view rest = text;
    while (!rest.empty()) {
        std::size_t piece = std::min(rest.size(), kConsolePiece);
        if (piece < rest.size() && IS_HIGH_SURROGATE(rest[piece - 1])) {
            --piece;
        }
        DWORD written = 0;
        if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(piece), &written, nullptr) ||
            written == 0) {
            return;  // a closed console is not worth failing for
        }
        rest.remove_prefix(written);
    }
}

void writeBytes(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), piece, &written, nullptr) || written == 0) {
            return;  // a closed pipe is not worth failing for
        }
        bytes.remove_prefix(written);
    }
}

// ---- Standard handles ----

void pointAtNullWhenMissing(DWORD which) {
    if (!isMissing(GetStdHandle(which))) {
        return;
    }
    // Inheritable like any standard handle, so a program started with the standard handles
    // gets this one too.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    if (null != INVALID_HANDLE_VALUE) {
        SetStdHandle(which, null);
    }
}

// The C runtime hands out the lowest free number, so opening the null device until a number
// above 2 comes back fills whichever of 0-2 are free (asking the runtime about a closed number
// instead would count as an invalid parameter).
void fillFreeDescriptors() {
    for (;;) {
        const int fd = _open("NUL", _O_RDWR);
        if (fd < 0) {
            return;
        }
        if (fd > 2) {
            _close(fd);
            return;
        }
    }
}

// ---- Input ----

// Standard input is read on a thread of its own, so whoever waits for a byte can be let go at
// once however the read is doing: the interrupt also cancels the read under way, and one that
// cannot be cancelled (or was about to begin) keeps only that thread, which nobody waits for.
// It reads only when asked and, from a pipe or a file, a byte at a time, so nothing beyond what
// was asked for is taken from a program that shares the input (a restarted terminal).
class StdinReader {
  public:
    std::optional<unsigned char> next() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (interrupted_) {
                return std::nullopt;
            }
            if (taken_ < bytes_.size()) {
                return static_cast<unsigned char>(bytes_[taken_++]);
            }
            if (ended_) {
                ended_ = false;  // the next call asks the system again, as a read would
                return std::nullopt;
            }
            if (!wanted_) {
                wanted_ = true;
                startThread();
                changed_.notify_all();
            }
            changed_.wait(lock);
        }
    }

    void interrupt() {
        HANDLE reading = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            interrupted_ = true;
            if (wanted_) {
                reading = thread_;
            }
        }
        changed_.notify_all();
        // Ends a pipe's or (on consoles that allow it) the console's read under way; one not yet
        // begun stays, and the process ends around it.
        if (reading != nullptr) {
            CancelSynchronousIo(reading);
        }
    }

  private:
    void startThread() {
        if (started_) {
            return;
        }
        started_ = true;
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        HANDLE self = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        std::unique_lock<std::mutex> lock(mutex_);
        thread_ = self;
        for (;;) {
            changed_.wait(lock, [this] { return wanted_ && !interrupted_; });
            lock.unlock();
            std::optional<std::string> got = readSome();
            lock.lock();
            if (got) {
                bytes_ = std::move(*got);
            } else {
                bytes_.clear();
                ended_ = true;
            }
            taken_ = 0;
            wanted_ = false;
            changed_.notify_all();
        }
    }

    // The bytes read, or nullopt at the end of the input or on an error.
    std::optional<std::string> readSome() {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        if (isMissing(in)) {
            return std::nullopt;
        }
        return isConsole(in) ? readConsoleLine(in) : readByte(in);
    }

    static std::optional<std::string> readByte(HANDLE in) {
        char c = 0;
        DWORD got = 0;
        if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) {
            return std::nullopt;
        }
        return std::string(1, c);
    }

    // What the user typed, as UTF-8: empty when the read gave nothing (Ctrl+C at the prompt),
    // so the caller asks again unless interrupted. A line that starts with Ctrl+Z is the
    // console's end of input.
    std::optional<std::string> readConsoleLine(HANDLE in) {
        wchar_t buffer[512];
        std::size_t have = 0;
        if (heldSurrogate_ != 0) {
            buffer[have++] = heldSurrogate_;
            heldSurrogate_ = 0;
        }
        DWORD got = 0;
        if (!ReadConsoleW(in, buffer + have, static_cast<DWORD>(std::size(buffer) - have), &got,
                          nullptr)) {
            return std::nullopt;
        }
        have += got;
        if (have > 0 && buffer[0] == L'\x1a') {
            return std::nullopt;
        }
        if (have > 1 && IS_HIGH_SURROGATE(buffer[have - 1])) {
            heldSurrogate_ = buffer[--have];  // its partner comes with the next read
        }
        return win::narrow(std::wstring_view(buffer, have));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    std::size_t taken_ = 0;
    bool wanted_ = false;  // a read is asked for and under way until it is answered
    bool ended_ = false;
    bool interrupted_ = false;
    bool started_ = false;
    HANDLE thread_ = nullptr;
    wchar_t heldSurrogate_ = 0;  // the reading thread's own
};

// Never destroyed: its thread may still be blocked in a read when the process ends.
StdinReader& stdinReader() {
    static StdinReader* reader = new StdinReader;
    return *reader;
}

}  // namespace

void writeAll(Stream stream, std::string_view bytes) {
    // One writer at a time for each stream, so even a text written in pieces stays whole.
    static std::mutex locks[2];
    const bool out = stream == Stream::Out;
    HANDLE h = GetStdHandle(out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (isMissing(h) || bytes.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(locks[out ? 0 : 1]);
    if (isConsole(h)) {
        writeConsole(h, bytes);
    } else {
        writeBytes(h, bytes);  // pipes and files get the UTF-8 bytes as they are
    }
}

void ensureStandardStreams() {
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD stream : which) {
        pointAtNullWhenMissing(stream);
    }
    fillFreeDescriptors();
}

std::optional<unsigned char> readStdinByte() {
    return stdinReader().next();
}

void interruptConsoleInput() {
    stdinReader().interrupt();
}

}  // namespace platform
