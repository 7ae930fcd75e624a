/*
 * Replaces, writes and reads files in scratch directories, tries to start a program that does not
 * exist, and checks what is left behind. The fault tests hand in FaultyFileOps, which logs each
 * call as a step name with its paths and fails at a chosen step, so the order of steps and the
 * clean-up can be compared as plain text. Where the system's own wording matters, the real
 * operations run instead. A ReplaceOutcome converts to true on failure, so EXPECT_FALSE on one
 * asserts success.
 */
#include <filesystem>

#include "platform/platform.h"
#include "test_support.h"

using platform::ReplaceStep;
using testing_support::FaultyFileOps;
using testing_support::listDir;
using testing_support::readText;
using testing_support::ScratchDir;

TEST(ReplaceFile, WritesFlushesRenamesThenFlushesTheDirectory) {
    ScratchDir dir;
    const std::string path = dir.file("tasks.json");
    dir.write("tasks.json", "old bytes");
    // The old file starts at 0644, so the 0600 found later can come from nothing but the new file.
    std::filesystem::permissions(testing_support::fsPath(path), std::filesystem::perms(0644));
    FaultyFileOps ops;

    platform::ReplaceOutcome out = platform::replaceFile(path, "new bytes", 0600, ops);

    EXPECT_FALSE(out) << out.error;
    EXPECT_EQ(readText(path), "new bytes");
    // A fresh file took the old one's place: the permission bits are the new ones.
    if (const auto bits = testing_support::permissionBits(path)) {
        EXPECT_EQ(*bits, 0600u);
    }
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"tasks.json"});
    const std::string tmp = path + ".tmp";
    // The temporary is flushed and closed before the rename, so the final name does not come to
    // stand for bytes still on their way to the disk. The directory flush comes last because it is
    // the rename itself that it makes durable.
    EXPECT_EQ(ops.calls, (std::vector<std::string>{
                             "create " + tmp,
                             "write " + tmp,
                             "flush " + tmp,
                             "close " + tmp,
                             "rename " + tmp + " " + path,
                             "flushDirectory " + dir.path(),
                         }));
}

TEST(ReplaceFile, AFailureUpToTheRenameKeepsTheOldFileAndLeavesNoTemporary) {
    struct Case {
        const char* failAt;
        ReplaceStep step;
    } cases[] = {
        {"create", ReplaceStep::Write},  {"write", ReplaceStep::Write},
        {"flush", ReplaceStep::Write},   {"close", ReplaceStep::Write},
        {"rename", ReplaceStep::Rename},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("config.json");
        const std::string tmp = path + ".tmp";
        // The length is given because of the NUL inside: 3 + 1 + 5 = 9 bytes. Without it the
        // string would end at "old".
        dir.write("config.json", std::string("old\0bytes", 9));
        FaultyFileOps ops(c.failAt);

        platform::ReplaceOutcome out = platform::replaceFile(path, "new bytes", 0600, ops);

        ASSERT_TRUE(out) << c.failAt;
        EXPECT_EQ(out.failed, c.step) << c.failAt;
        // A failed rename names both paths in its message, the earlier steps the temporary alone.
        const std::string what = c.step == ReplaceStep::Rename ? tmp + " " + path : tmp;
        EXPECT_EQ(out.error, std::string(c.failAt) + " " + what + ": injected failure");
        EXPECT_EQ(readText(path), std::string("old\0bytes", 9)) << c.failAt;
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"config.json"}) << c.failAt;
        // The removal is tried even when it was the create that failed.
        EXPECT_EQ(ops.calls.back(), "remove " + tmp) << c.failAt;
    }
}

// By the time the directory is flushed the new file already has its name, so the outcome is Done
// without an error and the new content stays.
TEST(ReplaceFile, AFailedDirectoryFlushIsNotAFailure) {
    ScratchDir dir;
    const std::string path = dir.file("config.json");
    FaultyFileOps ops("flushDirectory");

    platform::ReplaceOutcome out = platform::replaceFile(path, "new", 0600, ops);

    EXPECT_FALSE(out) << out.error;
    EXPECT_EQ(out.failed, ReplaceStep::Done);
    EXPECT_EQ(readText(path), "new");
}

TEST(ReplaceFile, ReportsTheSystemsMessages) {
    ScratchDir dir;
    const std::string missing = dir.file("no-such-dir/config.json");
    platform::ReplaceOutcome noDir = platform::replaceFile(missing, "x", 0600);
    EXPECT_EQ(noDir.failed, ReplaceStep::Write);
    EXPECT_THAT(noDir.error, testing_support::systemMessage("open " + missing + ".tmp: ",
                                                            "No such file or directory"));

    // A directory that is not empty cannot be renamed over.
    const std::string blocked = dir.file("blocked");
    // The file inside is what makes the rename fail. The later listing, with "blocked" alone in
    // it, shows that blocked.tmp was removed again.
    dir.write("blocked/keep", "old");
    platform::ReplaceOutcome onDir = platform::replaceFile(blocked, "x", 0600);
    EXPECT_EQ(onDir.failed, ReplaceStep::Rename);
    EXPECT_THAT(onDir.error, ::testing::StartsWith("rename " + blocked + ".tmp " + blocked + ": "));
    EXPECT_EQ(readText(blocked + "/keep"), "old");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"blocked"});
}

// A directory where a state file belongs is refused at once.
TEST(StateFiles, ADirectoryIsNotReadAsAFile) {
    ScratchDir dir;
    std::string err;
    EXPECT_FALSE(platform::readFile(dir.path(), &err));
    EXPECT_EQ(err, "open " + dir.path() + ": not a regular file");
}

// The bool argument asks for a flush: with true the "flush" failure can be reached, with false the
// log goes from write straight to close. After a failure the close still comes, as the last call,
// so the handle does not leak.
TEST(WriteFile, ReportsTheFirstFailureAndReleasesTheHandle) {
    ScratchDir dir;
    const std::string path = dir.file("f");
    for (const char* failAt : {"write", "flush"}) {
        FaultyFileOps ops(failAt);
        std::string err;
        EXPECT_FALSE(platform::writeFile(path, "bytes", 0600, true, &err, ops));
        EXPECT_EQ(err, std::string(failAt) + " " + path + ": injected failure");
        EXPECT_EQ(ops.calls.back(), "close " + path);
    }
    FaultyFileOps ops;
    std::string err;
    EXPECT_TRUE(platform::writeFile(path, "bytes", 0600, false, &err, ops)) << err;
    EXPECT_EQ(ops.calls,
              (std::vector<std::string>{"create " + path, "write " + path, "close " + path}));
    EXPECT_EQ(readText(path), "bytes");
}

TEST(ExecInPlace, AProgramThatCannotStartLeavesThisProcessAsItWas) {
    ScratchDir dir;
    platform::FileOps& ops = platform::realFileOps();
    std::string err;
    const auto before = ops.create(dir.file("opened-before"), 0600, &err);
    ASSERT_TRUE(before) << err;
    const std::string missing = dir.file("no-such-dir/wol-terminal");

    err = platform::realProcesses().execInPlace(missing, {missing, "-b", "127.0.0.1"});

    // The system's name for the step: exec on Linux, CreateProcess on Windows.
    const std::string step = platform::buildOs() == "windows" ? "CreateProcess " : "exec ";
    EXPECT_THAT(err,
                testing_support::systemMessage(step + missing + ": ", "No such file or directory"));
    // Handles opened before the attempt still work.
    EXPECT_TRUE(ops.write(*before, "x", &err)) << err;
    EXPECT_TRUE(ops.close(*before, &err)) << err;
    EXPECT_EQ(readText(dir.file("opened-before")), "x");
}

TEST(StartArguments, KeepTheCommandLineInOrder) {
    char prog[] = "/opt/wol/wol-terminal", flag[] = "-p", port[] = "40009";
    // The closing null is not counted in the 3, so it must not turn up as an argument.
    char* argv[] = {prog, flag, port, nullptr};
    platform::rememberArguments(3, argv);
    EXPECT_EQ(platform::startArguments(),
              (std::vector<std::string>{"/opt/wol/wol-terminal", "-p", "40009"}));
}
