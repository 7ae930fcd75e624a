// Files through the system's wide calls. Paths arrive in UTF-8 with either separator and reach the
// system in UTF-16; one too long for the plain calls gets the "\\?\" form. Handles cross the seam
// as int, and none is inherited by a program this one starts.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Longest path the plain calls take for a folder (MAX_PATH less room for an 8.3 file name);
// CreateFileW takes 259 characters, so one limit serves both.
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

bool hasPrefix(std::wstring_view text, std::wstring_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The "\\?\" form of a path too long for the plain calls; nullopt for one they take. That form
// turns off what the system does to a path before using it, so the full path is formed first:
// absolute, '\' between names, "." and ".." folded. A relative path that is short as written may
// still be long against the current folder, so the full path decides.
std::optional<std::wstring> longForm(const std::wstring& path) {
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring full(size, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size) {
        return std::nullopt;
    }
    full.resize(n);
    if (full.size() < kPlainPathLimit || hasPrefix(full, L"\\\\.\\")) {
        return std::nullopt;  // short, or a device's name
    }
    if (hasPrefix(full, L"\\\\")) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

// The path as the system takes it; nullopt when it cannot be one (not UTF-8, or holding a NUL).
std::optional<std::wstring> systemPath(const std::string& path) {
    std::optional<std::wstring> wide = win::widen(path);
    if (!wide || wide->empty() || hasPrefix(*wide, L"\\\\?\\")) {
        return wide;
    }
    if (std::optional<std::wstring> prefixed = longForm(*wide)) {
        return prefixed;
    }
    return wide;
}

std::string sysError(const std::string& op, const std::string& path, DWORD code) {
    return op + " " + path + ": " + win::systemMessage(code);
}

std::string pairError(const std::string& op, const std::string& from, const std::string& to,
                      DWORD code) {
    return op + " " + from + " " + to + ": " + win::systemMessage(code);
}

// An open for the file's facts only: no data access, so it conflicts with no other open and
// works on a running program and on a folder alike.
HANDLE openForFacts(const std::wstring& path) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What a running program file looks like to a refused rename: a plain file, not a folder, and
// not read-only (which is refused for its own reason, and whose aside name could never go).
bool mayBeRunningProgram(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// A name beside `to` for moving it aside: TARGET.old when that is free or can be freed, else
// TARGET.old.PID.N. The first may still be held: after an update the backup is a second name of
// the old program, and the watcher runs from it, so TARGET.old (a third name) is in use too.
std::wstring freeAsideName(const std::wstring& to) {
    const std::wstring first = to + L".old";
    if (DeleteFileW(first.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) {
        return first;
    }
    const std::wstring stem = first + L"." + std::to_wstring(GetCurrentProcessId()) + L".";
    for (unsigned n = 1;; ++n) {
        std::wstring name = stem + std::to_wstring(n);
        if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return name;
        }
    }
}

bool moveReplacing(const std::wstring& from, const std::wstring& to) {
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// The system refuses to replace or delete a program file while it runs, but lets it be renamed.
// A self-update renames the new program over the running one, and a rollback renames the backup
// over a new program that may still run, so the running file is moved aside to TARGET.old (or
// another free name) first and the rename made again. `to` is empty only between those two
// renames, and gets its old file back when the second one fails. The aside name stays while its
// program runs; the next such rename deletes TARGET.old once it is free. Returns 0 or the error
// of the step that failed.
DWORD replaceRunning(const std::wstring& from, const std::wstring& to) {
    const std::wstring aside = freeAsideName(to);
    if (!moveReplacing(to, aside)) {
        return ERROR_ACCESS_DENIED;  // the first attempt's answer is the one that explains
    }
    if (!moveReplacing(from, to)) {
        const DWORD code = GetLastError();
        MoveFileExW(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
        return code;
    }
    DeleteFileW(aside.c_str());
    return 0;
}

class RealFileOps : public FileOps {
  public:
    // `mode` has no counterpart worth having: the read-only attribute is the only one near, and
    // a read-only file could neither be replaced by a rename nor deleted, which every later save
    // of the same file does. Every mode in use lets the owner write anyway.
    std::optional<File> create(const std::string& path, unsigned, std::string* err) override {
        const auto wide = systemPath(path);
        if (!wide) {
            *err = sysError("open", path, ERROR_INVALID_NAME);
            return std::nullopt;
        }
        HANDLE h = CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            *err = sysError("open", path, GetLastError());
            return std::nullopt;
        }
        return File{win::handleToInt(h), path};
    }

    bool write(const File& file, std::string_view bytes, std::string* err) override {
        constexpr std::size_t kMaxChunk = 1u << 30;
        while (!bytes.empty()) {
            const DWORD chunk =
                static_cast<DWORD>(bytes.size() < kMaxChunk ? bytes.size() : kMaxChunk);
            DWORD written = 0;
            if (!WriteFile(win::intToHandle(file.handle), bytes.data(), chunk, &written, nullptr)) {
                *err = sysError("write", file.path, GetLastError());
                return false;
            }
            if (written == 0) {  // a disk file never does this; a loop that cannot end must not
                *err = sysError("write", file.path, ERROR_WRITE_FAULT);
                return false;
            }
            bytes.remove_prefix(written);
        }
        return true;
    }

    bool flush(const File& file, std::string* err) override {
        if (!FlushFileBuffers(win::intToHandle(file.handle))) {
            *err = sysError("sync", file.path, GetLastError());
            return false;
        }
        return true;
    }

    bool close(const File& file, std::string* err) override {
        if (!CloseHandle(win::intToHandle(file.handle))) {
            *err = sysError("close", file.path, GetLastError());
            return false;
        }
        return true;
    }

    bool rename(const std::string& from, const std::string& to, std::string* err) override {
        const auto wideFrom = systemPath(from);
        const auto wideTo = systemPath(to);
        if (!wideFrom || !wideTo) {
            *err = pairError("rename", from, to, ERROR_INVALID_NAME);
            return false;
        }
        if (moveReplacing(*wideFrom, *wideTo)) {
            return true;
        }
        DWORD code = GetLastError();
        // A folder in the way is refused the same way; it must stay where it is.
        if (code == ERROR_ACCESS_DENIED && mayBeRunningProgram(*wideTo)) {
            code = replaceRunning(*wideFrom, *wideTo);
            if (code == 0) {
                return true;
            }
        }
        *err = pairError("rename", from, to, code);
        return false;
    }

    // MOVEFILE_WRITE_THROUGH has already put every rename on the disk; flushing the folder as
    // well is only possible where the account may write to it, so this tries and never fails.
    bool flushDirectory(const std::string& dir, std::string*) override {
        const auto wide = systemPath(dir);
        if (!wide) {
            return true;
        }
        HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            FlushFileBuffers(h);
            CloseHandle(h);
        }
        return true;
    }

    void removeQuietly(const std::string& path) override {
        if (const auto wide = systemPath(path)) {
            DeleteFileW(wide->c_str());
        }
    }

    bool remove(const std::string& path, std::string* err) override {
        const auto wide = systemPath(path);
        if (!wide) {
            *err = sysError("remove", path, ERROR_INVALID_NAME);
            return false;
        }
        if (!DeleteFileW(wide->c_str())) {
            *err = sysError("remove", path, GetLastError());
            return false;
        }
        return true;
    }

    bool link(const std::string& existing, const std::string& to, std::string* err) override {
        const auto wideExisting = systemPath(existing);
        const auto wideTo = systemPath(to);
        if (!wideExisting || !wideTo) {
            *err = pairError("link", existing, to, ERROR_INVALID_NAME);
            return false;
        }
        if (!CreateHardLinkW(wideTo->c_str(), wideExisting->c_str(), nullptr)) {
            *err = pairError("link", existing, to, GetLastError());
            return false;
        }
        return true;
    }
};

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// "C:" or "\\?\C:": the separator after it is the root of a drive and stays.
bool isDrive(std::string_view head) {
    if (head.size() == 6 && head.substr(0, 4) == "\\\\?\\") {
        head.remove_prefix(4);
    }
    const auto letter = static_cast<unsigned char>(head.empty() ? 0 : head[0]);
    return head.size() == 2 && head[1] == ':' &&
           ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'));
}

// "\\?\C:\..." and "\\?\UNC\server\..." as the plain forms that users know.
std::string withoutLongPrefix(std::wstring path) {
    if (hasPrefix(path, L"\\\\?\\UNC\\")) {
        path.replace(0, 8, L"\\\\");
    } else if (hasPrefix(path, L"\\\\?\\")) {
        path.erase(0, 4);
    }
    return win::narrow(path);
}

std::optional<std::wstring> finalPath(HANDLE h) {
    constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD size = GetFinalPathNameByHandleW(h, nullptr, 0, kFlags);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring path(size, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, path.data(), size, kFlags);
    if (n == 0 || n >= size) {
        return std::nullopt;
    }
    path.resize(n);
    return path;
}

std::optional<BY_HANDLE_FILE_INFORMATION> fileIdentity(const std::string& path) {
    const auto wide = systemPath(path);
    if (!wide) {
        return std::nullopt;
    }
    HANDLE h = openForFacts(*wide);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok ? std::optional(info) : std::nullopt;
}

// Whether another process holds the lock file: an open that lets nobody write fails while a
// holder has it open for writing. A missing file is held by nobody.
bool lockHeldElsewhere(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool writeAll(HANDLE h, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

FileOps& realFileOps() {
    static RealFileOps ops;
    return ops;
}

std::string_view programFileSignature() {
    return "MZ";
}

ProgramFormat buildProgramFormat() {
    ProgramFormat f;
    f.kind = ProgramFormat::Kind::Pe;
#if defined(_WIN64) && (defined(__x86_64__) || defined(_M_AMD64))
    f.machine = 0x8664;  // IMAGE_FILE_MACHINE_AMD64
#elif defined(__i386__) || defined(_M_IX86)
    f.machine = 0x14c;  // IMAGE_FILE_MACHINE_I386
#else
#error "unsupported architecture"
#endif
    return f;
}

// Either separator counts, so a path written the POSIX way gets the POSIX answer.
std::string parentDirectory(const std::string& path) {
    std::size_t at = path.size();
    while (at > 0 && !isSeparator(path[at - 1])) {
        --at;
    }
    if (at == 0) {
        return ".";
    }
    const std::size_t sep = at - 1;
    if (sep == 0 || isDrive(std::string_view(path).substr(0, sep))) {
        return path.substr(0, sep + 1);
    }
    return path.substr(0, sep);
}

std::string resolveLinks(const std::string& path) {
    const auto wide = systemPath(path);
    if (!wide) {
        return path;
    }
    HANDLE h = openForFacts(*wide);
    if (h == INVALID_HANDLE_VALUE) {
        return path;
    }
    const std::optional<std::wstring> final = finalPath(h);
    CloseHandle(h);
    return final ? withoutLongPrefix(*final) : path;
}

bool readFileInPieces(const std::string& path, std::uint64_t maxBytes,
                      const std::function<void(std::string_view)>& take, std::string* err,
                      bool* tooLarge) {
    const auto wide = systemPath(path);
    if (!wide) {
        *err = sysError("open", path, ERROR_INVALID_NAME);
        return false;
    }
    // Shared with writers too: the lock file is read while its holder has it open. A folder
    // opens only with backup semantics, and is then refused like a device or a pipe.
    HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = sysError("open", path, GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *err = "open " + path + ": not a regular file";
        CloseHandle(h);
        return false;
    }
    auto refuseTooLarge = [&] {
        *err = "read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes";
        if (tooLarge != nullptr) {
            *tooLarge = true;
        }
        CloseHandle(h);
        return false;
    };
    // The size is only a first test: a file may grow while it is read.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes) {
        return refuseTooLarge();
    }
    std::uint64_t done = 0;
    char buf[65536];
    for (;;) {
        if (done > maxBytes) {
            return refuseTooLarge();
        }
        const std::uint64_t room = maxBytes - done;  // one byte past it tells a longer file
        const DWORD want = static_cast<DWORD>(room < sizeof buf ? room + 1 : sizeof buf);
        DWORD n = 0;
        if (!ReadFile(h, buf, want, &n, nullptr)) {
            *err = sysError("read", path, GetLastError());
            CloseHandle(h);
            return false;
        }
        if (n == 0) {
            break;
        }
        done += n;
        if (done > maxBytes) {
            return refuseTooLarge();
        }
        take(std::string_view(buf, n));
    }
    CloseHandle(h);
    return true;
}

bool pathExists(const std::string& path) {
    const auto wide = systemPath(path);
    return wide && GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool sameFile(const std::string& a, const std::string& b) {
    const auto ia = fileIdentity(a);
    const auto ib = fileIdentity(b);
    return ia && ib && ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
           ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

// Writers are shut out while the file is held; readers are let in, so a second copy can tell
// whose it is.
LockAttempt lockFileExclusive(const std::string& path) {
    LockAttempt out;
    const auto wide = systemPath(path);
    if (!wide) {
        out.error = sysError("open", path, ERROR_INVALID_NAME);
        return out;
    }
    HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        out.handle = win::handleToInt(h);
        out.got = true;
        return out;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION) {
        return out;
    }
    if (code != ERROR_ACCESS_DENIED && code != ERROR_WRITE_PROTECT) {
        out.error = sysError("open", path, code);
        return out;
    }
    // Access is also denied to a lock file that nobody holds in a folder (or on a file) that
    // this account may not write: only a lock that is really held counts as taken.
    if (!lockHeldElsewhere(*wide)) {
        out.error = sysError("open", path, code);
        out.notWritable = true;
    }
    return out;
}

void overwriteHeldFile(int handle, std::string_view text) {
    HANDLE h = win::intToHandle(handle);
    LARGE_INTEGER start{};
    if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && SetEndOfFile(h) && writeAll(h, text)) {
        FlushFileBuffers(h);
    }
}

void closeHandle(int handle) {
    if (handle >= 0) {
        CloseHandle(win::intToHandle(handle));
    }
}

}  // namespace platform
