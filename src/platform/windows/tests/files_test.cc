// The Windows file calls against the real system: the lock file's sharing, bounded reads,
// replacement, second names, renames over a running program, and paths the plain ANSI calls
// cannot take (Chinese names, paths beyond MAX_PATH).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace {

using ::testing::StartsWith;

std::string utf8(const char8_t* text) {
    return reinterpret_cast<const char*>(text);
}

std::wstring wide(const std::string& text) {
    return platform::win::widen(text).value();
}

// The "\\?\" form of an absolute path, so the helpers below reach into folders of any length.
std::wstring extended(const std::string& path) {
    std::wstring w = wide(path);
    for (wchar_t& c : w) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return L"\\\\?\\" + w;
}

void removeTree(const std::wstring& dir) {
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring path = dir + L"\\" + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                removeTree(path);
            } else {
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
  public:
    TempFolder() {
        static std::atomic<unsigned> serial{0};
        wchar_t temp[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
        EXPECT_GT(n, 0u);
        std::wstring base(temp, n);
        if (!base.empty() && base.back() != L'\\') {
            base += L'\\';
        }
        for (;;) {
            const std::wstring name = base + L"wolfiles-" + std::to_wstring(GetCurrentProcessId()) +
                                      L"-" + std::to_wstring(serial++);
            if (CreateDirectoryW(name.c_str(), nullptr)) {
                path_ = platform::win::narrow(name);
                return;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS) {
                ADD_FAILURE() << "no temporary folder: " << GetLastError();
                return;
            }
        }
    }
    ~TempFolder() { removeTree(extended(path_)); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "\\" + rel; }

  private:
    std::string path_;
};

void makeFolder(const std::string& path) {
    ASSERT_TRUE(CreateDirectoryW(extended(path).c_str(), nullptr)) << GetLastError();
}

void writeText(const std::string& path, const std::string& text) {
    std::string err;
    ASSERT_TRUE(platform::writeFile(path, text, 0600, false, &err)) << err;
}

std::string readText(const std::string& path) {
    std::string err;
    return platform::readFile(path, &err).value_or("<" + err + ">");
}

std::string programFile() {
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return platform::win::narrow(buffer);
}

bool inherited(int handle) {
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(platform::win::intToHandle(handle), &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

HANDLE openForWriting(const std::string& path) {
    return CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A copy of this test program, started suspended: its file is then a running program's image,
// which the system will not let anyone replace or delete.
class SuspendedProgram {
  public:
    explicit SuspendedProgram(const std::string& path) {
        std::wstring commandLine = L"\"" + wide(path) + L"\" --gtest_list_tests";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = CreateProcessW(wide(path).c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                  CREATE_SUSPENDED, nullptr, nullptr, &startup, &info_) != 0;
        EXPECT_TRUE(started_) << GetLastError();
    }
    ~SuspendedProgram() { end(); }
    SuspendedProgram(const SuspendedProgram&) = delete;
    SuspendedProgram& operator=(const SuspendedProgram&) = delete;

    void end() {
        if (started_) {
            TerminateProcess(info_.hProcess, 1);
            WaitForSingleObject(info_.hProcess, INFINITE);
            CloseHandle(info_.hThread);
            CloseHandle(info_.hProcess);
            started_ = false;
        }
    }

  private:
    PROCESS_INFORMATION info_{};
    bool started_ = false;
};

}  // namespace

TEST(WindowsFiles, ProgramFilesOfThisSystemStartWithTheSignature) {
    std::string err;
    const auto bytes = platform::readFile(programFile(), &err);
    ASSERT_TRUE(bytes) << err;
    EXPECT_EQ(bytes->substr(0, 2), platform::programFileSignature());
}

TEST(WindowsFiles, ParentDirectoryTakesEitherSeparator) {
    const struct {
        std::string path;
        std::string parent;
    } cases[] = {
        {"C:\\a\\b.exe", "C:\\a"},
        {"C:\\b.exe", "C:\\"},
        {"C:/a/b.exe", "C:/a"},
        {"C:/b.exe", "C:/"},
        {"C:\\a\\", "C:\\a"},
        {"\\\\?\\C:\\b.exe", "\\\\?\\C:\\"},
        {"\\\\server\\share\\b.exe", "\\\\server\\share"},
        {"a/b\\c.exe", "a/b"},
        {"b.exe", "."},
        {"", "."},
        {"/usr/bin/wol-terminal", "/usr/bin"},
        {"/wol-terminal", "/"},
        {"dir/wol-terminal", "dir"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::parentDirectory(c.path), c.parent) << c.path;
    }
}

TEST(WindowsFiles, ALockIsTakenWhileHeldAndFreeAfterTheClose) {
    TempFolder dir;
    const std::string path = dir.file(".wol_single.lock");

    platform::LockAttempt first = platform::lockFileExclusive(path);
    ASSERT_TRUE(first.got) << first.error;
    EXPECT_FALSE(inherited(first.handle));
    platform::overwriteHeldFile(first.handle, "123456789");
    platform::overwriteHeldFile(first.handle, "4242");

    const platform::LockAttempt second = platform::lockFileExclusive(path);
    EXPECT_FALSE(second.got);
    EXPECT_EQ(second.error, "");
    EXPECT_FALSE(second.notWritable);
    // Readers are let in to see who holds it; writers are not.
    EXPECT_EQ(readText(path), "4242");
    HANDLE writer = openForWriting(path);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) {
        CloseHandle(writer);
    }

    platform::closeHandle(first.handle);
    const platform::LockAttempt third = platform::lockFileExclusive(path);
    EXPECT_TRUE(third.got) << third.error;
    platform::closeHandle(third.handle);
    EXPECT_EQ(readText(path), "4242") << "the file keeps the last holder's number";
}

// Whether this account may write a read-only file anyway: Wine run by root may (it leaves the
// attribute to the Unix permission bits, which root passes).
bool readOnlyBinds(const TempFolder& dir) {
    const std::string probe = dir.file("read-only");
    writeText(probe, "x");
    SetFileAttributesW(wide(probe).c_str(), FILE_ATTRIBUTE_READONLY);
    HANDLE h = openForWriting(probe);
    if (h == INVALID_HANDLE_VALUE) {
        return true;
    }
    CloseHandle(h);
    return false;
}

TEST(WindowsFiles, AReadOnlyLockFileIsTakenOnlyWhileSomeoneHoldsIt) {
    TempFolder dir;
    if (!readOnlyBinds(dir)) {
        GTEST_SKIP() << "this account writes read-only files (Wine run by root)";
    }
    const std::string path = dir.file(".wol_single.lock");
    platform::LockAttempt holder = platform::lockFileExclusive(path);
    ASSERT_TRUE(holder.got) << holder.error;
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));

    const platform::LockAttempt whileHeld = platform::lockFileExclusive(path);
    EXPECT_FALSE(whileHeld.got);
    EXPECT_EQ(whileHeld.error, "");

    platform::closeHandle(holder.handle);
    const platform::LockAttempt unheld = platform::lockFileExclusive(path);
    platform::closeHandle(unheld.handle);
    EXPECT_FALSE(unheld.got);
    EXPECT_TRUE(unheld.notWritable);
    EXPECT_THAT(unheld.error, StartsWith("open " + path + ": "));
}

TEST(WindowsFiles, PathsThatAreNoSystemPathAreErrors) {
    TempFolder dir;
    for (const std::string& bad : {dir.file(std::string("a\0b", 3)), dir.file("\xff\xfe")}) {
        const platform::LockAttempt lock = platform::lockFileExclusive(bad);
        EXPECT_FALSE(lock.got);
        EXPECT_THAT(lock.error, StartsWith("open " + bad + ": "));
        std::string err;
        EXPECT_FALSE(platform::writeFile(bad, "x", 0600, false, &err));
        EXPECT_THAT(err, StartsWith("open " + bad + ": "));
        EXPECT_FALSE(platform::readFile(bad, &err));
        EXPECT_THAT(err, StartsWith("open " + bad + ": "));
        EXPECT_FALSE(platform::pathExists(bad));
    }
}

TEST(WindowsFiles, ABoundedReadTakesTheBoundAndRefusesOneByteMore) {
    TempFolder dir;
    const std::string path = dir.file("ten");
    writeText(path, "0123456789");
    std::string err;
    bool tooLarge = false;

    EXPECT_EQ(platform::readFileUpTo(path, 10, &err, &tooLarge).value_or("<" + err + ">"),
              "0123456789");
    EXPECT_FALSE(tooLarge);

    EXPECT_FALSE(platform::readFileUpTo(path, 9, &err, &tooLarge));
    EXPECT_EQ(err, "read " + path + ": file larger than 9 bytes");
    EXPECT_TRUE(tooLarge);
}

TEST(WindowsFiles, OnlyRegularFilesAreRead) {
    TempFolder dir;
    for (const std::string& path : {dir.path(), std::string("NUL")}) {
        std::string err;
        EXPECT_FALSE(platform::readFile(path, &err));
        EXPECT_EQ(err, "open " + path + ": not a regular file");
    }
    const std::string missing = dir.file("missing");
    std::string err;
    EXPECT_FALSE(platform::readFile(missing, &err));
    EXPECT_THAT(err, StartsWith("open " + missing + ": "));
    EXPECT_GT(err.size(), ("open " + missing + ": ").size());
}

TEST(WindowsFiles, ReplaceLeavesTheNewBytesAndNoTemporaryFile) {
    TempFolder dir;
    const std::string path = dir.file("config.json");
    writeText(path, "old bytes, longer than the new ones");

    const platform::ReplaceOutcome out = platform::replaceFile(path, "new bytes", 0600);

    EXPECT_FALSE(out) << out.error;
    EXPECT_EQ(readText(path), "new bytes");
    EXPECT_FALSE(platform::pathExists(path + ".tmp"));
}

TEST(WindowsFiles, ARenameOntoAFolderFailsAndLeavesItAlone) {
    TempFolder dir;
    const std::string folder = dir.file("blocked");
    makeFolder(folder);
    writeText(folder + "\\keep", "old");
    writeText(dir.file("new"), "new");

    const platform::ReplaceOutcome out = platform::replaceFile(folder, "x", 0600);

    EXPECT_EQ(out.failed, platform::ReplaceStep::Rename);
    EXPECT_THAT(out.error, StartsWith("rename " + folder + ".tmp " + folder + ": "));
    EXPECT_EQ(readText(folder + "\\keep"), "old");
    EXPECT_FALSE(platform::pathExists(folder + ".old"));
    EXPECT_FALSE(platform::pathExists(folder + ".tmp"));
}

TEST(WindowsFiles, FileStepsReportTheirFailures) {
    TempFolder dir;
    platform::FileOps& ops = platform::realFileOps();
    const std::string missing = dir.file("missing");
    std::string err;

    EXPECT_FALSE(ops.remove(missing, &err));
    EXPECT_THAT(err, StartsWith("remove " + missing + ": "));
    ops.removeQuietly(missing);

    EXPECT_FALSE(ops.create(dir.file("no-folder\\f"), 0600, &err));
    EXPECT_THAT(err, StartsWith("open " + dir.file("no-folder\\f") + ": "));

    EXPECT_FALSE(ops.rename(missing, dir.file("to"), &err));
    EXPECT_THAT(err, StartsWith("rename " + missing + " " + dir.file("to") + ": "));

    writeText(dir.file("a"), "a");
    writeText(dir.file("b"), "b");
    EXPECT_FALSE(ops.link(dir.file("a"), dir.file("b"), &err));
    EXPECT_THAT(err, StartsWith("link " + dir.file("a") + " " + dir.file("b") + ": "));
    EXPECT_EQ(readText(dir.file("b")), "b");
}

TEST(WindowsFiles, CreateTruncatesAndHandsOutAHandleNoChildInherits) {
    TempFolder dir;
    const std::string path = dir.file("f");
    writeText(path, "a longer first content");
    platform::FileOps& ops = platform::realFileOps();
    std::string err;

    const auto file = ops.create(path, 0644, &err);
    ASSERT_TRUE(file) << err;
    EXPECT_FALSE(inherited(file->handle));
    EXPECT_TRUE(ops.write(*file, "x", &err)) << err;
    EXPECT_TRUE(ops.flush(*file, &err)) << err;
    EXPECT_TRUE(ops.close(*file, &err)) << err;
    EXPECT_EQ(readText(path), "x");
    EXPECT_TRUE(ops.flushDirectory(dir.path(), &err));
    EXPECT_TRUE(ops.flushDirectory(dir.file("missing"), &err));
}

TEST(WindowsFiles, SameFileTellsSecondNamesFromCopies) {
    TempFolder dir;
    const std::string original = dir.file("wol-terminal.exe");
    writeText(original, "program");
    std::string err;
    ASSERT_TRUE(platform::realFileOps().link(original, dir.file("backup.exe"), &err)) << err;
    writeText(dir.file("copy.exe"), "program");

    EXPECT_TRUE(platform::sameFile(original, dir.file("backup.exe")));
    EXPECT_TRUE(platform::sameFile(original, dir.path() + "/wol-terminal.exe"));
    EXPECT_FALSE(platform::sameFile(original, dir.file("copy.exe")));
    EXPECT_FALSE(platform::sameFile(original, dir.file("missing")));
    EXPECT_FALSE(platform::sameFile(dir.file("missing"), dir.file("missing")));
}

TEST(WindowsFiles, ResolvedPathsHaveThePlainForm) {
    TempFolder dir;
    const std::string path = dir.path() + "/f.txt";
    writeText(path, "x");

    const std::string resolved = platform::resolveLinks(path);

    EXPECT_THAT(resolved, ::testing::Not(StartsWith("\\\\?\\")));
    EXPECT_THAT(resolved, ::testing::EndsWith("\\f.txt"));
    EXPECT_TRUE(platform::sameFile(resolved, path));
    EXPECT_EQ(platform::resolveLinks(dir.file("missing")), dir.file("missing"));
}

// The update renames the new program over the running one, and a rollback the backup over a new
// program that may still run; each time the path must end up holding the renamed file.
TEST(WindowsFiles, ARenameReplacesARunningProgram) {
    TempFolder dir;
    platform::FileOps& ops = platform::realFileOps();
    const std::string program = dir.file("wol-terminal.exe");
    const std::string fresh = dir.file("fresh.exe");
    std::string err;
    for (const std::string& copy : {program, fresh}) {
        ASSERT_TRUE(CopyFileW(wide(programFile()).c_str(), wide(copy).c_str(), TRUE));
    }
    // Second names that keep telling the two files apart, whatever the renames do.
    ASSERT_TRUE(ops.link(program, dir.file("old-id"), &err)) << err;
    ASSERT_TRUE(ops.link(fresh, dir.file("fresh-id"), &err)) << err;
    ASSERT_TRUE(ops.link(program, dir.file("backup.exe"), &err)) << err;
    SuspendedProgram oldRunning(program);
    ASSERT_FALSE(DeleteFileW(wide(program).c_str())) << "a running program's file was deleted";

    EXPECT_TRUE(platform::renameFile(fresh, program, &err)) << err;
    EXPECT_TRUE(platform::sameFile(program, dir.file("fresh-id")));
    EXPECT_FALSE(platform::pathExists(fresh));

    // The rollback, once the old program has ended and while the new one runs.
    oldRunning.end();
    SuspendedProgram freshRunning(program);
    EXPECT_TRUE(platform::renameFile(dir.file("backup.exe"), program, &err)) << err;
    EXPECT_TRUE(platform::sameFile(program, dir.file("old-id")));
    EXPECT_FALSE(platform::pathExists(dir.file("backup.exe")));

    // A program that no longer runs is replaced like any file.
    freshRunning.end();
    writeText(dir.file("again.exe"), "again");
    EXPECT_TRUE(platform::renameFile(dir.file("again.exe"), program, &err)) << err;
    EXPECT_EQ(readText(program), "again");
}

// A rollback while the watcher (the old program under its backup name) still runs: the old
// file's aside name from the swap is in use then as well, so the new program goes aside under
// another name.
TEST(WindowsFiles, ARollbackWhileTheBackupRunsReplacesTheNewProgram) {
    TempFolder dir;
    platform::FileOps& ops = platform::realFileOps();
    const std::string program = dir.file("wol-terminal.exe");
    const std::string fresh = dir.file("fresh.exe");
    const std::string backup = dir.file("wol-terminal.exe.bak");
    std::string err;
    for (const std::string& copy : {program, fresh}) {
        ASSERT_TRUE(CopyFileW(wide(programFile()).c_str(), wide(copy).c_str(), TRUE));
    }
    ASSERT_TRUE(ops.link(program, dir.file("old-id"), &err)) << err;
    ASSERT_TRUE(ops.link(fresh, dir.file("fresh-id"), &err)) << err;
    ASSERT_TRUE(ops.link(program, backup, &err)) << err;
    SuspendedProgram oldRunning(program);
    ASSERT_TRUE(platform::renameFile(fresh, program, &err)) << err;
    SuspendedProgram watcher(backup);
    SuspendedProgram freshRunning(program);

    EXPECT_TRUE(platform::renameFile(backup, program, &err)) << err;
    EXPECT_TRUE(platform::sameFile(program, dir.file("old-id")));
    EXPECT_FALSE(platform::pathExists(backup));
}

TEST(WindowsFiles, ChineseNamesReachTheSystemIntact) {
    TempFolder dir;
    const std::string folder = dir.file(utf8(u8"唤醒终端"));
    makeFolder(folder);
    const std::string file = folder + "\\" + utf8(u8"配置.json");
    const std::string renamed = folder + "\\" + utf8(u8"新配置.json");

    writeText(file, utf8(u8"内容"));
    EXPECT_EQ(readText(file), utf8(u8"内容"));
    std::string err;
    EXPECT_TRUE(platform::renameFile(file, renamed, &err)) << err;
    const std::wstring wideName = wide(dir.path()) + L"\\唤醒终端\\新配置.json";
    EXPECT_NE(GetFileAttributesW(wideName.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(platform::pathExists(file));
    EXPECT_FALSE(platform::replaceFile(renamed, "v2", 0600));
    EXPECT_EQ(readText(renamed), "v2");

    const std::string resolved = platform::resolveLinks(renamed);
    EXPECT_TRUE(platform::sameFile(resolved, renamed)) << resolved;
    const std::string lockPath = platform::parentDirectory(resolved) + "/.wol_single.lock";
    platform::LockAttempt lock = platform::lockFileExclusive(lockPath);
    ASSERT_TRUE(lock.got) << lock.error;
    EXPECT_FALSE(platform::lockFileExclusive(lockPath).got);
    platform::closeHandle(lock.handle);
    EXPECT_NE(GetFileAttributesW((wide(dir.path()) + L"\\唤醒终端\\.wol_single.lock").c_str()),
              INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsFiles, PathsLongerThanMaxPathWork) {
    TempFolder dir;
    std::string folder = dir.path();
    while (folder.size() < 2 * MAX_PATH) {
        folder += "/" + std::string(60, 'd');
        makeFolder(folder);
    }
    const std::string path = folder + "/config.json";
    ASSERT_GT(path.size(), static_cast<std::size_t>(MAX_PATH));

    writeText(path, "first");
    EXPECT_EQ(readText(path), "first");
    EXPECT_FALSE(platform::replaceFile(path, "second", 0600));
    EXPECT_EQ(readText(path), "second");
    std::string err;
    ASSERT_TRUE(platform::realFileOps().link(path, path + ".bak", &err)) << err;
    EXPECT_TRUE(platform::sameFile(path, path + ".bak"));
    EXPECT_TRUE(platform::renameFile(path + ".bak", path + ".moved", &err)) << err;
    EXPECT_TRUE(platform::pathExists(path + ".moved"));
    EXPECT_TRUE(platform::sameFile(platform::resolveLinks(path), path));
    platform::LockAttempt lock = platform::lockFileExclusive(folder + "/.wol_single.lock");
    ASSERT_TRUE(lock.got) << lock.error;
    platform::closeHandle(lock.handle);
}
