/*
 * Checks the self-update end to end: the marker file, download checks, program swap, restart,
 * self-check after the restart, and the rollbacks that put the old program back. Plain tests call
 * the update functions on a scratch folder, while tests on UpdateFixture drive an Updater built
 * over a fake downloader, fake processes, a fixed clock and a fake gateway. The state under test
 * lives mainly in files beside the program: the backup, the pending marker, the success record and
 * the rollback note. What a test writes before building the Updater or calling the watchdog
 * therefore decides which path is taken. Progress is read back from the recorded API calls, where
 * state 3 precedes a swap, 4 means proven and 5 means failed or rolled back.
 */
#include "update/update.h"

#include <condition_variable>
#include <mutex>

#include "fake_broker.h"
#include "test_support.h"

using testing_support::readText;

// A marker holds the time of the swap and the announced version, separated by white space. It has
// outlived the start window once it is more than 120 seconds old: kNow - 121 counts, kNow - 120
// does not. Either field may be missing, and without a readable time the window is never taken as
// over.
TEST(UpdateMarker, FieldsAndTheStartWindow) {
    constexpr std::int64_t kNow = 1700000000;
    struct Case {
        std::string text;
        std::optional<std::int64_t> replacedAt;
        std::optional<double> version;
        bool outlived;
    } cases[] = {
        {update::markerText(kNow - 121, 9.9), kNow - 121, 9.9, true},
        {update::markerText(kNow - 120, 9.9), kNow - 120, 9.9, false},
        {update::markerText(kNow + 3600, 9.9), kNow + 3600, 9.9, false},  // clock set back
        {"soon\n9.9", std::nullopt, 9.9, false},  // an unreadable time is "just now"
        {std::to_string(kNow - 500), kNow - 500, std::nullopt, true},
        {"  1000   2.5 extra fields  ", 1000, 2.5, true},
        {"", std::nullopt, std::nullopt, false},
        // The extremes of a damaged marker: the earliest time is long past, the latest not yet.
        {"-9223372036854775807\n9.9", -9223372036854775807, 9.9, true},
        {"9223372036854775807", 9223372036854775807, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const update::Marker m = update::parseMarker(c.text);
        EXPECT_EQ(m.replacedAt, c.replacedAt) << c.text;
        EXPECT_EQ(m.version, c.version) << c.text;
        // The two extreme times also guard the arithmetic: kNow minus -9223372036854775807 does
        // not fit in 64 bits, so a plain signed subtraction would overflow before it could be
        // compared with 120.
        EXPECT_EQ(update::markerOutlivedStart(m, kNow), c.outlived) << c.text;
    }
    // A whole version keeps its decimal, so 2 is written as 2.0 and the marker has one form for
    // each version.
    EXPECT_EQ(update::markerText(1700000000, 2), "1700000000\n2.0");
}

// Walks one folder through three attempts: no backup, a backup whose rename fails, and a rollback
// that works. After each failure the program path must still hold a complete program.
TEST(UpdateRollback, PutsTheBackupBackAndKeepsTheFailedProgram) {
    testing_support::ScratchDir dir;
    const update::Files files = update::filesBeside(dir.file("wol-terminal"));
    EXPECT_EQ(files.fresh, dir.file(".wol_update_new"));
    EXPECT_EQ(files.marker, dir.file(".wol_update_pending"));
    EXPECT_EQ(files.success, dir.file(".wol_update_ok"));

    dir.write("wol-terminal", "new program");
    // Without a backup the rollback must stop before it moves the current program aside, or the
    // path would be left with nothing to start.
    EXPECT_EQ(update::rollbackBinary(files).message(),
              "找不到备份文件 " + dir.file("wol-terminal.bak"));
    EXPECT_EQ(readText(files.program), "new program");

    dir.write("wol-terminal.bak", "old program");
    // A copy from an earlier failure already occupies the name the rollback needs. The successful
    // attempt below has to replace it, so the kept file is that of the latest failure.
    dir.write("wol-terminal.new-failed", "an earlier failure");
    testing_support::FaultyFileOps failingRename("rename");
    // The test compares the start of the message, since the rest depends on the paths and the
    // system's error text.
    EXPECT_THAT(update::rollbackBinary(files, failingRename).message(),
                ::testing::StartsWith("恢复备份失败: rename "));
    EXPECT_EQ(readText(files.program), "new program");

    // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(update::rollbackBinary(files));
    EXPECT_EQ(readText(files.program), "old program");
    EXPECT_EQ(readText(files.failed), "new program");
    // The backup is moved back, not copied. Its absence afterwards is what later tests rely on
    // when a second rollback finds nothing to restore.
    EXPECT_FALSE(platform::pathExists(files.backup));
}

namespace {

// The fixed clock's start in milliseconds, 1700000000 in seconds. Marker times below are read
// against it: 1699999990 is 10 s old, 1699999880 is 120 s and 1699999000 is 1000 s.
constexpr std::int64_t kNowMillis = 1700000000000;

std::string upperCase(std::string text) {
    for (char& c : text) {
        // toupper is undefined for negative values other than EOF, and a plain char can be
        // negative, hence the cast to unsigned char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The first bytes of a program of `format`, with the fields the update reads and zeros between:
// ELF's identification, type (a position-independent program), machine and flags; or an MZ stub
// pointing at 0x80, where the PE header names the machine. `elfType` 0 keeps the program type.
std::string programHeader(const platform::ProgramFormat& format, std::uint16_t elfType = 3) {
    // Writes the low byte first, so 0x8664 becomes 0x64 0x86. Bits above the sixteenth are masked
    // off; a 32-bit field takes two calls.
    auto put16 = [](std::string& b, std::size_t at, std::uint32_t v) {
        b[at] = static_cast<char>(v & 0xff);
        b[at + 1] = static_cast<char>((v >> 8) & 0xff);
    };
    if (format.kind == platform::ProgramFormat::Kind::Pe) {
        // 24 bytes after 0x80 hold the four-byte PE signature and the 20-byte COFF header, whose
        // first field is the machine at 0x84.
        std::string b(0x80 + 24, '\0');
        b[0] = 'M';
        b[1] = 'Z';
        // The pointer to the PE header is a 32-bit field. Its upper half stays zero from the
        // string's fill, so writing 16 bits is enough for 0x80.
        put16(b, 0x3c, 0x80);
        // The explicit length 4 keeps the two NUL bytes of the signature; built from the literal
        // alone, the string would end after "PE".
        b.replace(0x80, 4, std::string("PE\0\0", 4));
        put16(b, 0x84, format.machine);
        return b;
    }
    // An ELF header takes 52 bytes in the 32-bit class and 64 in the 64-bit one, so the result
    // ends exactly where the header does.
    std::string b(format.elfClass == 1 ? 52 : 64, '\0');
    b.replace(0, 4, "\x7f\x45\x4c\x46");
    b[4] = static_cast<char>(format.elfClass);
    b[5] = 1;  // little-endian
    b[6] = 1;  // version
    put16(b, 16, elfType);
    put16(b, 18, format.machine);
    // The flags follow the entry address and two table offsets, which start at byte 24. With
    // 4-byte fields that gives 24 + 12 = 36, with 8-byte fields 24 + 24 = 48.
    const std::size_t flagsAt = format.elfClass == 1 ? 36 : 48;
    put16(b, flagsAt, format.elfFlags & 0xffff);
    // The upper half goes two bytes further on: 0x05000400 is stored as 0x0400 and then 0x0500,
    // both low byte first.
    put16(b, flagsAt + 2, format.elfFlags >> 16);
    return b;
}

// A program file of this build's system and processor: its header, the tag, then filler up to
// `size`.
std::string programFile(const std::string& tag, std::size_t size = 4096) {
    std::string bytes = programHeader(platform::buildProgramFormat()) + tag;
    // The first resize pads with dots and does not shrink; the second cuts to the exact size. A
    // size smaller than header and tag therefore gives a truncated program, not a longer file than
    // asked for.
    bytes.resize(std::max(size, bytes.size()), '.');
    bytes.resize(size);
    return bytes;
}

// A processor this build is not for, of its own kind (ELF or PE).
platform::ProgramFormat foreignFormat() {
    // Starting from the build's own format keeps the kind the same, so a check that compared ELF
    // with PE alone would not catch the difference.
    platform::ProgramFormat f = platform::buildProgramFormat();
    if (f.kind == platform::ProgramFormat::Kind::Pe) {
        // A 64-bit x86 build gets the 32-bit machine, and any other Windows build gets the 64-bit
        // x86 one.
        f.machine = f.machine == 0x8664 ? 0x14c : 0x8664;
        return f;
    }
    const bool arm64 = f.machine == 183;
    // Machine 183 (AArch64) is the foreign one unless the build is itself AArch64, which gets 62
    // (x86-64). A 32-bit build is given a 64-bit program and so differs in class as well.
    return {platform::ProgramFormat::Kind::Elf, 2, static_cast<std::uint16_t>(arm64 ? 62 : 183)};
}

// Serves `body` with `status` into the path; `failed`/`error` make it a failed download;
// `gate` holds each download until the test opens it.
class FakeDownloader : public cloud::Downloader {
  public:
    // Plays one download in three stages: it records the request, waits at the gate, then writes
    // the file and fills in the result from the public fields. The calling thread is blocked while
    // the gate is held.
    base::Result<cloud::Download> download(const std::string& url, const std::string& path,
                                           std::int64_t maxBytes) override {
        {
            std::unique_lock<std::mutex> lock(mu);
            // The request is recorded before the wait, so waitStarted and count see a download
            // that is still held at the gate.
            urls.push_back(url);
            limits.push_back(maxBytes);
            started.notify_all();
            // Waiting releases mu, which lets the test thread call count, lastLimit and open while
            // this download is held.
            opened.wait(lock, [this] { return !held; });
        }
        cloud::Download d;
        d.status = status;
        std::string written;
        if (status == 200) {
            // At most one byte past the limit is written. With a limit of 4095 and a body of 4096
            // bytes, all 4096 are written and overLimit is set; with 4096 the same body is within
            // the limit.
            written = body.substr(0, static_cast<std::size_t>(maxBytes) + 1);
            d.overLimit = static_cast<std::int64_t>(body.size()) > maxBytes || pastLimit;
        }
        std::string err;
        // The file is written even for an error status or a failed transfer, if need be empty. The
        // updater then has a leftover to remove, which expectOldProgramAlone looks for.
        platform::writeFile(path, written, 0755, false, &err);
        // The reported length can differ from the written one, so a test can claim a package at
        // the 512 MB limit without producing it.
        d.bytes = reportedBytes.value_or(static_cast<std::int64_t>(written.size()));
        // Digest and head are taken from the bytes written, not from body, so a cut download has
        // the digest of its cut content.
        d.sha256 = base::sha256Hex(written);
        d.head = written.substr(0, cloud::kDownloadHeadBytes);
        d.failed = failed;
        // The result and the error travel together: the failure kind in the result selects the
        // message, and the error supplies its detail.
        return {d, error};
    }
    // Back to a plain 200 answer with `served` and no failure.
    void reset(std::string served) {
        // The recorded addresses and limits are kept, so a caller that wants the downloads of one
        // case must compare count before and after.
        status = 200;
        body = std::move(served);
        reportedBytes.reset();
        pastLimit = false;
        failed = cloud::Download::Failed::Nothing;
        error = base::Error();
    }
    // Call this before the download is triggered; one that has already passed the gate is not
    // stopped.
    void hold() {
        std::lock_guard<std::mutex> lock(mu);
        held = true;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mu);
            held = false;
        }
        // The waiters are woken after the lock is dropped, so a woken download can take mu without
        // first blocking on this thread.
        opened.notify_all();
    }
    void waitStarted(std::size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        // The count runs from the construction of the fake and includes downloads that are still
        // held.
        started.wait(lock, [&] { return urls.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mu);
        return urls.size();
    }
    std::int64_t lastLimit() {
        std::lock_guard<std::mutex> lock(mu);
        // The value -1 means no download was asked for; downloadLimit hands out no negative limit,
        // so the two cannot be confused.
        return limits.empty() ? -1 : limits.back();
    }

    // These fields are read and written without mu. Set them before the download starts, as the
    // tests here do.
    long status = 200;
    std::string body;
    std::optional<std::int64_t> reportedBytes;  // a length other than what was written
    bool pastLimit = false;                     // as if the body had gone on past the limit
    cloud::Download::Failed failed = cloud::Download::Failed::Nothing;
    base::Error error;

  private:
    std::mutex mu;
    std::condition_variable started, opened;
    bool held = false;
    std::vector<std::string> urls;
    std::vector<std::int64_t> limits;
};

// Records each restart; "" means the new image took over (the call then "returns" only because
// this is a stand-in), anything else is the reason it could not.
class FakeProcesses : public platform::Processes {
  public:
    std::string execInPlace(const std::string& program,
                            const std::vector<std::string>& args) override {
        std::lock_guard<std::mutex> lock(mu);
        // The path is recorded whether or not the call is set to fail, so a list of restarts
        // counts attempts, not successes.
        execs.push_back(program);
        lastArgs = args;
        return result;
    }
    std::string startDetached(const std::string& program,
                              const std::vector<std::string>& args) override {
        std::lock_guard<std::mutex> lock(mu);
        watchers.push_back(program);
        watcherArgs = args;
        // The watcher comes before the restart.
        watcherBeforeExec = execs.size() < watchers.size();
        return detachResult;
    }
    std::vector<std::string> watcherPrograms() {
        std::lock_guard<std::mutex> lock(mu);
        // Returns a copy made under the lock, since the updater may be adding entries from its own
        // thread.
        return watchers;
    }
    // Empty means the watcher was started; other text is the reason it was not.
    std::string detachResult;
    std::vector<std::string> watcherArgs;
    // Describes the latest watcher start. On the third update there are three watchers and two
    // restarts at that moment, so it is true; had the restart come first it would be 3 against 3
    // and false.
    bool watcherBeforeExec = false;
    std::vector<std::string> programs() {
        std::lock_guard<std::mutex> lock(mu);
        return execs;
    }
    // Empty by default, so a test that wants the restart to fail has to set a reason.
    std::string result;
    std::vector<std::string> lastArgs;

  private:
    std::mutex mu;
    std::vector<std::string> execs;
    std::vector<std::string> watchers;
};

// One progress report as the server would see it. Versions are compared exactly, which suits
// values such as 9.9 that are passed through without arithmetic.
struct Report {
    int state;
    std::string reason;
    double toVer;
    bool operator==(const Report& o) const {
        return state == o.state && reason == o.reason && toVer == o.toVer;
    }
};
// Lets a failed comparison of report lists print state, reason and version in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "{" << r.state << ", \"" << r.reason << "\", " << r.toVer << "}";
}

// Sets up a folder with a running program, a gateway and an updater registered on its router.
// Tests may call the updater directly or send it a command through the router, and may rebuild it
// with makeUpdater to stand for a new start of the program.
class UpdateFixture : public ::testing::Test, protected testing_support::FakeGatewayParts {
  protected:
    UpdateFixture() : FakeGatewayParts(kNowMillis) {
        // The same secret signs the credentials made in upgrade(); if the two differed, each
        // command would stop at the signature check. It is set before the gateway starts.
        cfg.terminalSecret = "terminal-secret";
        api.answerAll(testing_support::apiAnswer(200));
        startGateway();
        dir.write("wol-terminal", oldProgram);
        makeUpdater();
    }

    // Replaces the updater with one that reads the current window and file operations. A change to
    // window has no effect until this runs, and what is on disk now, above all a marker, counts as
    // found at the program's start.
    void makeUpdater(platform::FileOps* ops = &platform::realFileOps()) {
        // The old updater goes first, so two of them do not work on the same folder and router at
        // once.
        updater.reset();
        update::Seams seams;
        seams.downloader = &downloader;
        seams.processes = &processes;
        seams.files = ops;
        // Points the updater into the scratch folder, so that swaps and rollbacks do not touch the
        // running test program.
        seams.programPath = [this](std::string*) { return dir.file("wol-terminal"); };
        seams.clock = &clock;
        seams.selfCheckWindow = window;
        updater = std::make_unique<update::Updater>(
            gw->router.replier(), gw->config, api, [this] { return subscribed.load(); }, nullptr,
            seams);
        gw->router.forget(update::kUpgradeCommand.spec.code);  // the updater made before
        updater->registerWith(gw->router);
    }
    // The upgrade command `c` with the fields of `b`, through the router.
    void send(gateway::Command c, const update::UpgradeBody& b) {
        // Replaces the whole body of this copy of the command. The signed credential is outside
        // the body, so one command can be sent again with other fields.
        c.body = {{"url", b.url}, {"sha256", b.sha256}, {"size", b.size}, {"version", b.version}};
        testing_support::deliver(*gw, clock, c);
    }

    // Builds a command whose credential was made `age` seconds ago; a negative age puts it ahead
    // of the clock. Another `type` gives a correctly signed credential for a different kind of
    // command. Two calls with the same age and clock give the same credential, which matters
    // because it serves once.
    gateway::Command upgrade(std::int64_t age = 0, const std::string& type = "Terminal_Update") {
        gateway::Command c;
        c.code = update::kUpgradeCommand.spec.code;
        c.type = "终端升级";
        c.server.serverTime = clock.unixSeconds() - age;
        // The signed text joins type, user, machine id and time with bars, so a change to one of
        // them alone breaks the signature.
        c.server.serverTokenV2 = base::hmacSha256Hex(
            type + "|alice|j1|" + std::to_string(c.server.serverTime), "terminal-secret");
        return c;
    }
    update::UpgradeBody body(std::int64_t size = 0, double version = 9.9) const {
        // The digest is that of newProgram whatever the other arguments are, so the download
        // succeeds when the fake serves newProgram. Size 0 means that none was announced.
        return {"http://127.0.0.1:1/pkg/next", base::sha256Hex(newProgram), size, version};
    }

    // Extracts the progress reports from the recorded API calls, in the order they were made, and
    // checks on the way that each carries the right user, machine and running version.
    std::vector<Report> reports() {
        base::MutexLock lock(api.mu);
        std::vector<Report> out;
        for (const auto& c : api.calls) {
            if (c.path == "Api/update_progress") {
                EXPECT_EQ(c.body["app_user"], "alice");
                EXPECT_EQ(c.body["app_jiqima"], "j1");
                EXPECT_EQ(c.body["from_ver"], base::kProgramVersion);
                out.push_back({c.body["state"].get<int>(), c.body["reason"].get<std::string>(),
                               c.body["to_ver"].get<double>()});
            }
        }
        return out;
    }
    // The self-check's window is real time: waits (up to 10 s) for its report.
    void waitForReports(std::size_t n) {
        // The predicate counts the reports since the last clearCalls, so clear before starting the
        // step whose report is awaited.
        api.changes.waitUntil([&] { return reports().size() >= n; });
    }
    void clearCalls() {
        base::MutexLock lock(api.mu);
        api.calls.clear();
    }
    // The state required after a refused update: the old program at its path, no downloaded file,
    // and no marker that a later start could mistake for an update waiting to be proven.
    void expectOldProgramAlone(const std::string& label) {
        EXPECT_EQ(readText(dir.file("wol-terminal")), oldProgram) << label;
        EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_new"))) << label;
        EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_pending"))) << label;
    }

    // Both programs have the same header and the same 4096 bytes of length. They differ in the
    // tag, so size and format checks cannot tell them apart but the digest can.
    const std::string oldProgram = programFile("old");
    const std::string newProgram = programFile("new");
    // Long enough not to end during tests that are about something else; the self-check tests
    // shorten it to one second and call makeUpdater.
    std::chrono::seconds window{60};
    FakeDownloader downloader;
    FakeProcesses processes;
    // Atomic because the updater asks for it through a callback that may run off the test's
    // thread.
    std::atomic<bool> subscribed{false};  // what the connection says of the command topic
    // Declared last so that it is destroyed first, while the downloader and processes its seams
    // point to still exist.
    std::unique_ptr<update::Updater> updater;
};

}  // namespace

// Holds a header against the format a build needs. An empty result means it fits, and other text
// names what was found instead, which later ends up in the refusal shown to the user.
TEST(UpdateProgramHeader, ClassMachineAndFormatOfEachBuild) {
    using Kind = platform::ProgramFormat::Kind;
    // The two extra armhf numbers act as a mask and the value wanted under it. The header flags
    // 0x05000200 masked with 0xff000400 give 0x05000000, not 0x05000400, so a soft-float program
    // is refused although class and machine agree.
    const platform::ProgramFormat x64{Kind::Elf, 2, 62}, x86{Kind::Elf, 1, 3},
        arm64{Kind::Elf, 2, 183}, armhf{Kind::Elf, 1, 40, 0xff000400, 0x05000400},
        pe64{Kind::Pe, 0, 0x8664}, pe32{Kind::Pe, 0, 0x14c};
    // Copies that differ from a real format in one field, so a refusal can come from that field
    // alone.
    platform::ProgramFormat armel = armhf, peArm64 = pe64, peOdd = pe64, elf32Amd64 = x64;
    armel.elfFlags = 0x05000200;  // soft-float
    peArm64.machine = 0xaa64;
    peOdd.machine = 0x1234;
    // The machine stays that of x86-64, which leaves the class byte as the difference. It also
    // makes programHeader use the 52-byte layout.
    elf32Amd64.elfClass = 1;
    auto edited = [](std::string bytes, std::size_t at, std::string_view with) {
        // The text is taken by value, so the caller's header stays as it was. The replacement has
        // the length of what it covers, which keeps later offsets valid.
        return bytes.replace(at, with.size(), with);
    };
    // The same fields written most significant byte first.
    auto bigEndian = [&](const std::string& little) {
        std::string big = edited(little, 5, "\x02");
        // Type and machine are the two-byte fields that are not zero here. The x86-64 flags are
        // zero and read the same in either order.
        for (std::size_t at : {16, 18}) {
            std::swap(big[at], big[at + 1]);
        }
        return big;
    };
    // The truncated heads stop inside the field that is needed: 19 bytes hold half of the machine
    // at 18, 39 bytes miss the last byte of the ARM flags at 36, 0x85 bytes hold half of the PE
    // machine at 0x84, and 0x3e bytes half of the pointer at 0x3c. A check that looked at a
    // field's start alone would read past the end.
    struct Case {
        const char* name;
        std::string head;
        platform::ProgramFormat want;
        std::string mismatch;
    } cases[] = {
        {"x86-64", programHeader(x64), x64, ""},
        {"i686", programHeader(x86), x86, ""},
        {"aarch64", programHeader(arm64), arm64, ""},
        {"armhf", programHeader(armhf), armhf, ""},
        {"win64", programHeader(pe64), pe64, ""},
        {"win32", programHeader(pe32), pe32, ""},
        {"a fixed-address program", programHeader(x64, 2), x64, ""},
        {"aarch64 on armhf", programHeader(arm64), armhf, "ELF 64 位 AArch64"},
        {"armhf on aarch64", programHeader(armhf), arm64, "ELF 32 位 ARM"},
        {"x86-64 on i686: the class", programHeader(x64), x86, "ELF 64 位 x86-64"},
        {"32-bit with the x86-64 machine", programHeader(elf32Amd64), x64, "ELF 32 位 x86-64"},
        {"i686 on x86-64: the machine", programHeader(x86), x64, "ELF 32 位 x86"},
        {"soft-float ARM on armhf", programHeader(armel), armhf,
         "ELF 32 位 ARM，e_flags 0x05000200"},
        {"an object file", programHeader(x64, 1), x64,
         "ELF 64 位 x86-64，不是可执行程序（类型 1）"},
        {"big-endian", bigEndian(programHeader(x64)), x64, "ELF 64 位大端 x86-64"},
        {"no such class", edited(programHeader(x64), 4, "\x03"), x64, "ELF 类别无效（3）"},
        {"no such byte order", edited(programHeader(x64), 5, std::string(1, '\0')), x64,
         "ELF 字节序无效（0）"},
        {"truncated before the machine", programHeader(x64).substr(0, 19), x64, "ELF 头不完整"},
        {"truncated before the ARM flags", programHeader(armhf).substr(0, 39), armhf,
         "ELF 头不完整"},
        {"an ELF head where PE belongs", programHeader(x64), pe64, "PE 头不完整"},
        {"win32 on win64", programHeader(pe32), pe64, "PE x86"},
        {"win64 on win32", programHeader(pe64), pe32, "PE x86-64"},
        {"ARM64 Windows", programHeader(peArm64), pe64, "PE ARM64"},
        {"an unknown PE machine", programHeader(peOdd), pe64, "PE 机器号 0x1234"},
        {"an MZ stub without its PE header", edited(programHeader(pe64), 0x80, "NE"), pe64,
         "缺少 PE 头"},
        {"a PE pointer past the head", edited(programHeader(pe64), 0x3c, "\xff\xff"), pe64,
         "PE 头不完整"},
        {"truncated before the PE machine", programHeader(pe64).substr(0, 0x85), pe64,
         "PE 头不完整"},
        {"truncated MZ stub", programHeader(pe64).substr(0, 0x3e), pe64, "PE 头不完整"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::programHeaderMismatch(c.head, c.want), c.mismatch) << c.name;
    }
    EXPECT_EQ(update::describeFormat(x64), "ELF 64 位 x86-64");
    // A format the build asks for is described with its hard-float demand. The mismatch text for
    // armhf on aarch64 above leaves that out, as the class and machine already settle it.
    EXPECT_EQ(update::describeFormat(armhf), "ELF 32 位 ARM 硬浮点");
    EXPECT_EQ(update::describeFormat(pe32), "PE x86");
    // This build takes its own programs, and the fixtures below are such programs.
    EXPECT_EQ(update::programHeaderMismatch(programHeader(platform::buildProgramFormat()),
                                            platform::buildProgramFormat()),
              "");
}

// Runs selfUpdate directly through its failures. The expected states show how far each got: none
// when the arguments are refused, 1 when the download was tried, 1 and 2 when the downloaded
// content was refused. State 5 is not among them; the command's path adds it, as a later test
// shows.
TEST_F(UpdateFixture, EachFailureHasItsTextAndLeavesTheOldProgramAlone) {
    const std::string digest = base::sha256Hex(newProgram);
    // Header, tag and filler up to 4096 bytes, so this package passes the checks on length, digest
    // and size and is refused for its processor.
    std::string foreign = programHeader(foreignFormat()) + "foreign";
    foreign.resize(4096, '.');
    // `serve` changes the fake after its reset; a null one leaves newProgram as a good answer. The
    // order of checks shows in the texts: the error page and the 1023-byte program also have the
    // wrong digest, yet are refused as not being a program.
    struct Case {
        const char* name;
        std::string url, sha256;
        std::int64_t size;
        std::function<void(FakeDownloader&)> serve;
        std::string want;
        std::vector<int> states;
    } cases[] = {
        {"no digest",
         "http://x/p",
         "",
         0,
         nullptr,
         "服务端未提供 SHA256 校验值，为保证升级安全已拒绝（防下载内容被篡改）",
         {}},
        {"blank address", " \t", digest, 0, nullptr, "下载地址为空", {}},
        {"transport",
         "http://x/p",
         digest,
         0,
         [](FakeDownloader& d) {
             // The kind of failure picks the wording: Request gives a failed download, Body a
             // failed read of the data, File a failed write. The error's own text is appended to
             // it.
             d.error = base::Error("connection refused");
             d.failed = cloud::Download::Failed::Request;
         },
         "下载失败: connection refused",
         {1}},
        {"status",
         "http://x/p",
         digest,
         0,
         [](FakeDownloader& d) { d.status = 404; },
         "下载失败：服务器返回状态码 404",
         {1}},
        {"body cut",
         "http://x/p",
         digest,
         0,
         [](FakeDownloader& d) {
             d.error = base::Error("Transferred a partial file");
             d.failed = cloud::Download::Failed::Body;
         },
         "读取下载数据失败: Transferred a partial file",
         {1}},
        {"disk",
         "http://x/p",
         digest,
         0,
         [](FakeDownloader& d) {
             d.error = base::Error("write x: No space left on device");
             d.failed = cloud::Download::Failed::File;
         },
         "写入更新文件失败: write x: No space left on device",
         {1}},
        {"over the limit",
         "http://x/p",
         digest,
         0,
         [](FakeDownloader& d) {
             // Both the flag and the length say that the body went past the limit, without half a
             // gigabyte having to be made.
             d.pastLimit = true;
             d.reportedBytes = update::kPackageLimit + 1;
         },
         "下载内容超过大小限制(512MB)，已取消更新",
         {1}},
        {"error page",
         "http://x/p",
         digest,
         0,
         [](FakeDownloader& d) { d.body = "<html>" + std::string(2000, ' ') + "</html>"; },
         "下载内容不是有效的程序文件（可能是网络错误页），已取消更新",
         {1, 2}},
        {"1023 bytes",
         "http://x/p",
         digest,
         0,
         [](FakeDownloader& d) { d.body = programFile("short", 1023); },
         "下载内容不是有效的程序文件（可能是网络错误页），已取消更新",
         {1, 2}},
        {"wrong digest",
         "http://x/p",
         "ABCDEF0123456789ffff",
         0,
         nullptr,
         "下载内容校验失败（SHA256 不匹配，期望 ABCDEF0123456789… 实际 " + digest.substr(0, 16) +
             "…），已取消更新",
         {1, 2}},
        {"short digest",
         "http://x/p",
         "abc",
         0,
         nullptr,
         "下载内容校验失败（SHA256 不匹配，期望 abc… 实际 " + digest.substr(0, 16) +
             "…），已取消更新",
         {1, 2}},
        // The announced size bounds the download: the read stops one byte past it.
        {"longer than announced",
         "http://x/p",
         digest,
         4095,
         nullptr,
         "下载内容大小不符（期望 4095 实际超过 4095），已取消更新",
         {1}},
        {"shorter than announced",
         "http://x/p",
         digest,
         4097,
         nullptr,
         "下载内容大小不符（期望 4097 实际 4096），已取消更新",
         {1, 2}},
        {"announced past the package limit",
         "http://x/p",
         digest,
         update::kPackageLimit + 1,
         [](FakeDownloader& d) {
             // The announced size is itself beyond the package limit, so the limit is used as the
             // bound and the message names the limit, not a size mismatch.
             d.pastLimit = true;
             d.reportedBytes = update::kPackageLimit + 1;
         },
         "下载内容超过大小限制(512MB)，已取消更新",
         {1}},
        {"negative size",
         "http://x/p",
         digest,
         -5,
         nullptr,
         "升级包大小无效（-5），已取消更新",
         {}},
        // Every other check passes: the right digest and size of a program for another
        // processor.
        {"another processor",
         "http://x/p",
         base::sha256Hex(foreign),
         static_cast<std::int64_t>(foreign.size()),
         [&](FakeDownloader& d) { d.body = foreign; },
         "下载内容不是本机可运行的程序（" + update::describeFormat(foreignFormat()) + "，本机为 " +
             update::describeFormat(platform::buildProgramFormat()) + "），已取消更新",
         {1, 2}},
    };
    for (const auto& c : cases) {
        // Without the reset, a failure or a false length from the previous case would carry over
        // into this one.
        downloader.reset(newProgram);
        if (c.serve) {
            c.serve(downloader);
        }
        clearCalls();
        // The fake's count covers earlier cases too, so the limit is checked only if this case
        // added a download. Otherwise lastLimit would be that of another case.
        const std::size_t downloads = downloader.count();
        base::Error err = updater->selfUpdate(c.url, c.sha256, c.size, 9.9);
        EXPECT_EQ(err.message(), c.want) << c.name;
        if (downloader.count() > downloads) {
            // An announced size within the package limit bounds the download; no size or one above
            // the limit falls back to it. For 4095 the limit is 4095, for 0 it is 512 MB.
            const std::int64_t limit =
                c.size > 0 && c.size <= update::kPackageLimit ? c.size : update::kPackageLimit;
            EXPECT_EQ(downloader.lastLimit(), limit) << c.name;
        }
        std::vector<int> states;
        for (const auto& r : reports()) {
            states.push_back(r.state);
            EXPECT_EQ(r.toVer, 9.9) << c.name;
        }
        EXPECT_EQ(states, c.states) << c.name;
        expectOldProgramAlone(c.name);
        // A refused package must not lead to a restart, which would interrupt a program that is
        // still good.
        EXPECT_TRUE(processes.programs().empty()) << c.name;
    }
}

// Three updates in a row, each followed by a look at the files. In production the process would be
// replaced by the restart; here selfUpdate returns, so the state it left can be examined.
TEST_F(UpdateFixture, AnAcceptedPackageReplacesTheProgramMarksItAndRestarts) {
    // `bytes` sets the length the downloader claims. The last case claims exactly the limit and is
    // accepted, so the bound itself is still allowed.
    struct Case {
        const char* name;
        std::string sha256;
        std::int64_t size;
        std::optional<std::int64_t> bytes;
    } cases[] = {
        {"exact size", base::sha256Hex(newProgram), 4096, std::nullopt},
        {"size unknown, upper-case digest", upperCase(base::sha256Hex(newProgram)), 0,
         std::nullopt},
        {"exactly the limit", base::sha256Hex(newProgram), 0, update::kPackageLimit},
    };
    for (const auto& c : cases) {
        // The previous case left newProgram at this path, so the old one is put back before the
        // next update.
        dir.write("wol-terminal", oldProgram);
        // The update has to replace an older backup with the program running now; otherwise a
        // rollback would go back two versions.
        dir.write("wol-terminal.bak", "a backup from an earlier update");
        downloader.reset(newProgram);
        downloader.reportedBytes = c.bytes;
        clearCalls();

        // The address has a leading blank, which must not lead to a refusal.
        EXPECT_FALSE(updater->selfUpdate(" http://x/p", c.sha256, c.size, 9.9)) << c.name;
        EXPECT_EQ(reports(), (std::vector<Report>{{1, "", 9.9}, {2, "", 9.9}, {3, "", 9.9}}))
            << c.name;
        EXPECT_EQ(readText(dir.file("wol-terminal")), newProgram) << c.name;
        EXPECT_EQ(readText(dir.file("wol-terminal.bak")), oldProgram) << c.name;
        // The marker holds the clock's seconds and the announced version, which the restarted
        // program needs to time its proof and report on it.
        EXPECT_EQ(readText(dir.file(".wol_update_pending")), "1700000000\n9.9") << c.name;
        EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_new"))) << c.name;
        // Permission bits are checked where the platform has them. The mask leaves 0644, so others
        // may read the marker but not write to it.
        if (const auto bits = testing_support::permissionBits(dir.file(".wol_update_pending"))) {
            EXPECT_EQ(*bits, 0644u & ~0022u) << c.name;
        }
    }
    EXPECT_EQ(processes.programs(), std::vector<std::string>(3, dir.file("wol-terminal")));
    EXPECT_EQ(processes.lastArgs, platform::startArguments());

    // Before each restart, the old program (under its backup name) starts the watcher for the
    // new one; a watcher that cannot be started does not stop the update.
    EXPECT_EQ(processes.watcherPrograms(),
              std::vector<std::string>(3, dir.file("wol-terminal.bak")));
    EXPECT_TRUE(processes.watcherBeforeExec);
    // The watcher is told its mode, the process id to watch and the program's path, followed by
    // the terminal's start arguments.
    std::vector<std::string> watcherArgs{dir.file("wol-terminal.bak"), "--update-watch",
                                         std::to_string(platform::currentPid()),
                                         dir.file("wol-terminal")};
    for (const auto& a : platform::startArguments()) {
        watcherArgs.push_back(a);
    }
    EXPECT_EQ(processes.watcherArgs, watcherArgs);
    processes.detachResult = "spawn: Permission denied";
    // The last case left the new program in place, so the fourth update again starts from the old
    // one.
    dir.write("wol-terminal", oldProgram);
    EXPECT_FALSE(updater->selfUpdate("http://x/p", base::sha256Hex(newProgram), 0, 9.9));
    EXPECT_EQ(processes.programs().size(), 4u);
}

TEST_F(UpdateFixture, AProgramThatCannotStartIsRolledBack) {
    // A non-empty result means that the process was not replaced: selfUpdate gets control back and
    // has to undo the swap it has already made.
    processes.result = "exec " + dir.file("wol-terminal") + ": Exec format error";
    downloader.body = newProgram;
    base::Error err = updater->selfUpdate("http://x/p", base::sha256Hex(newProgram), 0, 9.9);
    EXPECT_EQ(err.message(), "自动重启失败: " + processes.result);
    // The server gets the fact of the rollback, while the returned error keeps the system's reason
    // for whoever called selfUpdate.
    EXPECT_EQ(reports().back(), (Report{5, "新程序无法启动，已回滚到旧版本", 9.9}));
    EXPECT_EQ(readText(dir.file("wol-terminal")), oldProgram);
    EXPECT_EQ(readText(dir.file("wol-terminal.new-failed")), newProgram);
    // A marker left here would make the next start treat the restored old program as an unproven
    // update.
    EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_pending")));
}

// Breaks the swap at three steps: moving the download into place, creating the marker, and
// renaming the marker to its final name. In each case the update must undo the steps already made
// and must not restart.
TEST_F(UpdateFixture, AFailedSwapStepRestoresTheOldProgram) {
    struct Case {
        const char* failAt;
        std::string prefix;
    } cases[] = {
        {"rename .wol_update_new", "替换程序失败: rename "},
        {"create", "写入更新标记失败（无法保证失败可回滚），已恢复旧版本: create "},
        {"rename .wol_update_pending",
         "写入更新标记失败（无法保证失败可回滚），已恢复旧版本: rename "},
    };
    for (const auto& c : cases) {
        testing_support::FaultyFileOps ops(c.failAt);
        // The updater keeps a pointer to these file operations, which live for one pass of the
        // loop.
        makeUpdater(&ops);
        dir.write("wol-terminal", oldProgram);
        downloader.body = newProgram;
        base::Error err = updater->selfUpdate("http://x/p", base::sha256Hex(newProgram), 0, 9.9);
        EXPECT_THAT(err.message(), ::testing::StartsWith(c.prefix)) << c.failAt;
        // The marker must be gone even when the failed step is the move of the new program.
        expectOldProgramAlone(c.failAt);
        EXPECT_TRUE(processes.programs().empty()) << c.failAt;
        // Destroys the updater before `ops` goes out of scope at the end of the pass, so that no
        // dangling pointer remains.
        updater.reset();
    }
}

// Sends commands through the router and follows one credential from its first use to its expiry.
// The refusals come first and must not start a download; then one update is held open while a
// second command arrives.
TEST_F(UpdateFixture, TheCommandIsRefusedInOrderAndItsCredentialServesOnce) {
    auto reply = [&] { return broker->replyTexts().back(); };
    update::UpgradeBody noUrl = body();
    noUrl.url = "";
    update::UpgradeBody blankDigest = body();
    // A digest of white space counts as missing, so it is refused before a download and not later
    // as a mismatch.
    blankDigest.sha256 = " \n";
    send(upgrade(), noUrl);
    EXPECT_EQ(reply(), "升级失败：指令缺少下载地址。");
    send(upgrade(), blankDigest);
    EXPECT_EQ(reply(), "升级失败：服务端未提供校验哈希，为保证安全已拒绝。");
    // The credential is correctly signed, but for another kind of command. Accepting it would let
    // a credential issued for a task sync start an update.
    send(upgrade(0, "Task_Sync"), body());
    EXPECT_EQ(reply(), "指令错误：服务器签名校验未通过，已自动重新同步终端配置，请重试。");
    // One second beyond the window of 300 seconds.
    send(upgrade(301), body());
    EXPECT_EQ(reply(), "指令错误：服务器凭证已过期，请重新发送升级指令。");
    EXPECT_EQ(downloader.count(), 0u);

    // Accepted: the reply goes out before the download, which runs off the command lane.
    downloader.body = newProgram;
    downloader.hold();
    // Kept in a variable because the same credential is sent twice more below.
    const gateway::Command first = upgrade();
    // The version sent is 0, and the reply then names 2.1, the version of the running program.
    send(first, body(0, 0));
    // Without this wait the next command could arrive before the first update had begun, and the
    // refusal below would depend on timing.
    downloader.waitStarted(1);
    EXPECT_EQ(reply(), "开始下载新版本 v2.1 ...");

    // While it runs, a second command is refused at once, not queued.
    send(upgrade(-5), body());
    // The second command's credential lies five seconds ahead and so differs from the first. The
    // refusal is therefore due to the running update, not to a credential used twice.
    EXPECT_EQ(reply(), "升级失败：已有升级任务正在进行，请等待当前升级完成。");
    downloader.open();
    gw->router.drain();
    // Stopping waits for the update's own thread, so the restart is recorded before it is counted.
    updater->stop();
    EXPECT_EQ(processes.programs().size(), 1u);

    // The same credential again, as a copy of the command with other fields.
    makeUpdater();
    update::UpgradeBody other = body();
    // The address differs from the first command's. The refusal shows that what is remembered is
    // the credential, not the content of the command.
    other.url = "http://127.0.0.1:1/pkg/other";
    send(first, other);
    EXPECT_EQ(reply(), "指令错误：服务器凭证已过期，请重新发送升级指令。");
    EXPECT_EQ(downloader.count(), 1u);

    // Also after a restart (an update's own, within the credential's five minutes). The record
    // is on the disk once the old router has stopped.
    updater.reset();
    // The updater, which was built with this router's replier, is already gone when the router
    // stops and is replaced.
    gw->router.stop();
    // The new gateway uses the same folder, which is how it finds the record of used credentials
    // written by the old one.
    gw = testing_support::gatewayOnFake(cfg, clock, broker, api, dir.file("config.json"));
    makeUpdater();
    send(first, other);
    EXPECT_EQ(reply(), "指令错误：服务器凭证已过期，请重新发送升级指令。");
    EXPECT_EQ(downloader.count(), 1u);
    // Once the five minutes have passed the record goes; the time check refuses the command.
    clock.set(kNowMillis + 301'000);
    // This credential is made at the moved clock, so it is fresh and accepted. Taking it also
    // gives the gateway an occasion to drop the expired record.
    send(upgrade(), body());
    EXPECT_EQ(reply(), "开始下载新版本 v9.9 ...");
    updater->stop();
    gw->router.stop();  // the file is written off the command's thread; the stop waits for it
    EXPECT_THAT(readText(dir.file(".wol_used_credentials")),
                ::testing::Not(::testing::HasSubstr(std::to_string(first.server.serverTime))));
}

TEST_F(UpdateFixture, AFailedCommandUpdateIsReportedAndAnswered) {
    downloader.status = 500;
    send(upgrade(), body());
    // The first reply comes with the command and the second from the update's thread, so the test
    // waits for both before comparing.
    broker->changes.waitUntil([&] { return broker->replyTexts().size() >= 2; });
    EXPECT_EQ(broker->replyTexts(),
              (std::vector<std::string>{"开始下载新版本 v9.9 ...",
                                        "升级失败：下载失败：服务器返回状态码 500"}));
    // The report is read right after the second reply has been seen, so the update has to report
    // before it answers. Its reason lacks the prefix that the reply puts in front.
    EXPECT_EQ(reports().back(), (Report{5, "下载失败：服务器返回状态码 500", 9.9}));
}

// Healthy means connected with the command topic subscribed and an upload answered, in either
// order: an answered upload alone (the broker never reached) is no proof. The success record
// carries the version of the program that proved itself, not the announced one.
TEST_F(UpdateFixture, TheSelfCheckNeedsTheCommandTopicSubscribedAndAnAnsweredUpload) {
    window = std::chrono::seconds(1);
    // The text contains the length of the window, so it must be changed together with the line
    // above.
    const std::string rolledBack =
        "新版本启动后 1 秒内未完成自检（可能无法连接服务端），已自动回滚到旧版本";
    // `upload` and `subscription` say which events are delivered, while `connectedNow` is the
    // link's state when the updater asks. In the last case both events arrive but the link is
    // down, so past events alone do not prove the program.
    struct Case {
        const char* name;
        bool upload, subscription, connectedNow, passes;
    } cases[] = {
        {"an answered upload, then the subscription", true, true, true, true},
        {"an answered upload, the broker never reached", true, false, false, false},
        {"subscribed, no upload answered", false, true, true, false},
        {"subscribed, but the link is down again", true, true, false, false},
    };
    for (const auto& c : cases) {
        clearCalls();
        subscribed = false;
        dir.write("wol-terminal", newProgram);
        dir.write("wol-terminal.bak", oldProgram);
        // A record left by the passing case would make the later checks for its absence fail.
        platform::removeFile(dir.file(".wol_update_ok"));
        dir.write(".wol_update_pending", "1699999990\n1.0");  // announced as 1.0
        makeUpdater();  // started with the marker there: this program is proving itself
        updater->startSelfCheck();
        ::testing::internal::CaptureStdout();
        // The connection still says not subscribed at this point in all four cases, so the
        // answered upload cannot complete the check by itself.
        if (c.upload) {
            updater->completeSelfCheck();
        }
        subscribed = c.connectedNow;
        if (c.subscription) {
            updater->commandTopicSubscribed();
        }
        // A passing case reports at once, a failing one when the window of one second has ended;
        // stop then waits for the work to finish before the files are read.
        waitForReports(1);
        updater->stop();
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (c.passes) {
            // The report names 1.0, the announced version taken from the marker, while the record
            // on disk names 2.1, the version actually running.
            EXPECT_EQ(reports(), (std::vector<Report>{{4, "", 1.0}})) << c.name;
            EXPECT_EQ(readText(dir.file(".wol_update_ok")),
                      base::formatLocalDateTime(clock.unixSeconds()) + " v2.1\n")
                << c.name;
            EXPECT_THAT(out, ::testing::HasSubstr("【更新】新版本自检通过（已连接 MQTT、已订阅指令"
                                                  "主题、终端信息上报已获应答），升级完成\n"))
                << c.name;
            EXPECT_EQ(readText(dir.file("wol-terminal")), newProgram) << c.name;
        } else {
            // A rollback is reported with version 0 in place of the announced one.
            EXPECT_EQ(reports(), (std::vector<Report>{{5, rolledBack, 0}})) << c.name;
            EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_ok"))) << c.name;
            EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("自检通过"))) << c.name;
            EXPECT_EQ(readText(dir.file("wol-terminal")), oldProgram) << c.name;
        }
        EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_pending"))) << c.name;
    }

    // A marker this process's own update wrote is for the next program: nothing this one does
    // proves it.
    clearCalls();
    platform::removeFile(dir.file(".wol_update_pending"));
    // The order is the point here: the updater is built while no marker exists, and the marker is
    // written afterwards. In the loop above it was the other way round.
    makeUpdater();
    dir.write("wol-terminal", newProgram);
    dir.write("wol-terminal.bak", oldProgram);
    dir.write(".wol_update_pending", "1699999990\n9.9");
    subscribed = true;
    updater->startSelfCheck();
    updater->completeSelfCheck();
    updater->commandTopicSubscribed();
    waitForReports(1);
    updater->stop();
    // All the conditions for a pass are met, yet the window runs out and the program is rolled
    // back.
    EXPECT_EQ(reports(), (std::vector<Report>{{5, rolledBack, 0}}));
    EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_ok")));
}

TEST_F(UpdateFixture, ASelfCheckWindowThatEndsRollsBackAndRestarts) {
    window = std::chrono::seconds(1);
    // Built before the marker is written, so this updater cannot prove the update, and the window
    // is bound to run out.
    makeUpdater();
    dir.write("wol-terminal", newProgram);
    dir.write("wol-terminal.bak", oldProgram);
    dir.write(".wol_update_pending", "1699999990\n9.9");
    updater->startSelfCheck();
    waitForReports(1);
    updater->stop();
    EXPECT_EQ(
        reports(),
        (std::vector<Report>{
            {5, "新版本启动后 1 秒内未完成自检（可能无法连接服务端），已自动回滚到旧版本", 0}}));
    EXPECT_EQ(readText(dir.file("wol-terminal")), oldProgram);
    EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_pending")));
    // The restart uses the program's path, which by now holds the old program again.
    EXPECT_EQ(processes.programs(), std::vector<std::string>{dir.file("wol-terminal")});

    // A rollback that fails is reported and leaves the marker.
    clearCalls();
    // The first rollback used up the backup, so this second one has nothing to restore.
    makeUpdater();
    dir.write(".wol_update_pending", "1699999990\n9.9");
    updater->startSelfCheck();
    waitForReports(1);
    updater->stop();
    EXPECT_EQ(reports(),
              (std::vector<Report>{
                  {5, "自检超时且回滚失败：找不到备份文件 " + dir.file("wol-terminal.bak"), 0}}));
    // The marker stays because the unproven program is still in place; a later start can then try
    // again.
    EXPECT_TRUE(platform::pathExists(dir.file(".wol_update_pending")));
}

TEST(UpdateWatchdog, RollsBackOnlyAMarkerOlderThanTheStartWindow) {
    testing_support::ScratchDir dir;
    testing_support::FixedClock clock(kNowMillis);
    FakeProcesses processes;
    // With a failing restart the watchdog returns to its caller, so the result of the rollback can
    // be checked separately from the restart.
    processes.result = "exec: Permission denied";
    update::Seams seams;
    seams.processes = &processes;
    seams.clock = &clock;
    seams.programPath = [&](std::string*) { return dir.file("wol-terminal"); };
    dir.write("wol-terminal", "new");

    EXPECT_FALSE(update::checkUpdateWatchdog(seams)) << "no marker";
    // Exactly at the window, 1700000000 - 1699999880 = 120, which still gives the new program its
    // chance.
    dir.write(".wol_update_pending", "1699999880\n9.9");  // 120 s
    EXPECT_FALSE(update::checkUpdateWatchdog(seams));
    dir.write(".wol_update_pending", "1699999879\n9.9");  // 121 s, no backup
    EXPECT_FALSE(update::checkUpdateWatchdog(seams));
    // The marker has outlived the window, but without a backup nothing can be restored, so it is
    // kept and no restart is tried.
    EXPECT_TRUE(platform::pathExists(dir.file(".wol_update_pending")));
    EXPECT_TRUE(processes.programs().empty());

    dir.write("wol-terminal.bak", "old");
    dir.write(".wol_update_ok", "2023-11-14 22:13:20 v9.9\n");
    // The result is true because the old program was put back, even though starting it failed.
    EXPECT_TRUE(update::checkUpdateWatchdog(seams)) << "restored, but the restart failed";
    EXPECT_EQ(readText(dir.file("wol-terminal")), "old");
    EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_pending")));
    // A success record must not survive the rollback, or it would vouch for a program that is no
    // longer there.
    EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_ok")));
    EXPECT_EQ(processes.programs(), std::vector<std::string>{dir.file("wol-terminal")});
}

// A rollback cut short (its note there, the marker still there) is finished at the next start,
// whatever the marker's age: the restored program does not take the marker for its own proof.
TEST(UpdateWatchdog, FinishesARollbackCutShort) {
    testing_support::ScratchDir dir;
    testing_support::FixedClock clock(kNowMillis);
    FakeProcesses processes;
    update::Seams seams;
    seams.processes = &processes;
    seams.clock = &clock;
    seams.programPath = [&](std::string*) { return dir.file("wol-terminal"); };
    struct Case {
        const char* name;
        bool backup;  // still there: cut short before it went back
        bool restarts;
    } cases[] = {
        {"after the backup went back", false, false},
        {"before the backup went back", true, true},
    };
    for (const auto& c : cases) {
        dir.write("wol-terminal", c.backup ? "new" : "old");
        if (c.backup) {
            dir.write("wol-terminal.bak", "old");
        }
        // Well inside the window of 120 s, so the age gives no reason to roll back; the note
        // beside the marker has to be what decides.
        dir.write(".wol_update_pending", "1699999990\n9.9");  // 10 s old
        dir.write(".wol_update_rollback", "the reason");
        // If the backup already went back, the program at the path is the old one and no restart
        // is needed. If not, the rollback is completed first and a restart follows.
        EXPECT_EQ(update::checkUpdateWatchdog(seams), c.restarts) << c.name;
        EXPECT_EQ(readText(dir.file("wol-terminal")), "old") << c.name;
        EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_pending"))) << c.name;
        // The note stays for the restored program to report and must keep its original text.
        EXPECT_EQ(readText(dir.file(".wol_update_rollback")), "the reason") << c.name;
        // The list of restarts adds up over the cases, so this holds while the one that restarts
        // comes last.
        EXPECT_EQ(processes.programs().size(), c.restarts ? 1u : 0u) << c.name;
    }
}

// An update killed after its marker but before the new program took the path leaves the backup
// as a second name of the program that still runs: that program neither rolls back nor proves
// the update, and the marker goes.
TEST_F(UpdateFixture, AMarkerOfASwapCutShortIsDropped) {
    dir.write("wol-terminal", oldProgram);
    std::string err;
    // A hard link gives one file two names, the state between making the backup and moving the new
    // program in. Equal content in two files would not show the same thing.
    ASSERT_TRUE(
        platform::realFileOps().link(dir.file("wol-terminal"), dir.file("wol-terminal.bak"), &err))
        << err;
    for (const char* age : {"1699999990", "1699999000"}) {  // inside and past the start window
        dir.write(".wol_update_pending", std::string(age) + "\n9.9");
        update::Seams seams;
        seams.processes = &processes;
        seams.clock = &clock;
        seams.programPath = [this](std::string*) { return dir.file("wol-terminal"); };
        // For the second marker, 1000 s old, age alone would call for a rollback. The check for
        // two names of one file has to come before the check of the age.
        EXPECT_FALSE(update::checkUpdateWatchdog(seams)) << age;
        EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_pending"))) << age;
    }
    EXPECT_TRUE(processes.programs().empty());
    EXPECT_EQ(readText(dir.file("wol-terminal")), oldProgram);

    dir.write(".wol_update_pending", "1699999990\n9.9");
    makeUpdater();
    updater->startSelfCheck();
    updater->completeSelfCheck();
    // With the marker dropped as no proof is due, the self-check has nothing to report and writes
    // no success record.
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_ok")));
}

// The rollback made without a gateway (watcher, service start step, start-up check) leaves its
// reason for the restored program and can be run again after being cut short at any step.
TEST(UpdateRollback, AnUnprovenUpdateIsRolledBackWithItsReasonAndCanBeFinishedLater) {
    // Tries the four combinations of backup and note. The note is written before anything moves,
    // so its presence without a backup means that the old program is already back and just the
    // cleaning up remains.
    testing_support::ScratchDir dir;
    const update::Files files = update::filesBeside(dir.file("wol-terminal"));
    EXPECT_EQ(files.note, dir.file(".wol_update_rollback"));
    struct Case {
        const char* name;
        bool backup, note;  // present before
        std::string want;   // the error, or "" for a rollback made
    } cases[] = {
        {"fresh rollback", true, false, ""},
        {"cut short after the note, before the backup went back", true, true, ""},
        {"cut short after the backup went back", false, true, ""},
        {"no backup and no rollback begun", false, false,
         "找不到备份文件 " + dir.file("wol-terminal.bak")},
    };
    for (const auto& c : cases) {
        // Removes what the previous case left; the marker and the success record are written anew
        // below.
        for (const auto& f : {files.backup, files.note, files.failed}) {
            platform::removeFile(f);
        }
        dir.write("wol-terminal", c.backup ? "new" : "old");
        if (c.backup) {
            dir.write("wol-terminal.bak", "old");
        }
        if (c.note) {
            dir.write(".wol_update_rollback", "the first reason");
        }
        dir.write(".wol_update_pending", "1699999990\n9.9");
        dir.write(".wol_update_ok", "2023-11-14 22:13:20 v9.9\n");
        EXPECT_EQ(update::rollBackUnproven(files, "the reason").message(), c.want) << c.name;
        // With neither backup nor note there is no sign of a rollback begun. The marker must stay,
        // and no note may be left, since the next run would take it as proof that the backup had
        // gone back.
        if (!c.want.empty()) {
            EXPECT_TRUE(platform::pathExists(files.marker)) << c.name;
            EXPECT_FALSE(platform::pathExists(files.note)) << c.name;
            continue;
        }
        EXPECT_EQ(readText(files.program), "old") << c.name;
        // When a rollback is finished later, the reason from its first attempt is kept and the new
        // one dropped.
        EXPECT_EQ(readText(files.note), c.note ? "the first reason" : "the reason") << c.name;
        for (const auto& f : {files.backup, files.marker, files.success}) {
            EXPECT_FALSE(platform::pathExists(f)) << c.name << ": " << f;
        }
    }

    // A note that cannot be written stops the rollback before anything moved.
    for (const auto& f : {files.note}) {
        platform::removeFile(f);
    }
    dir.write("wol-terminal", "new");
    dir.write("wol-terminal.bak", "old");
    dir.write(".wol_update_pending", "1699999990\n9.9");
    testing_support::FaultyFileOps failingCreate("create");
    EXPECT_THAT(update::rollBackUnproven(files, "r", failingCreate).message(),
                ::testing::StartsWith("写入回滚记录失败: "));
    // Program and marker are both untouched, so a later start finds the same situation and can try
    // the rollback again.
    EXPECT_EQ(readText(files.program), "new");
    EXPECT_TRUE(platform::pathExists(files.marker));
}

// No announced size gives the package limit, a positive size is capped at it and a negative one is
// an error. The cap also leaves room for reading one byte past the limit, which INT64_MAX itself
// would not.
TEST(UpdateDownload, TheAnnouncedSizeBoundsTheDownload) {
    struct Case {
        std::int64_t announced;
        std::optional<std::int64_t> limit;
    } cases[] = {
        {0, update::kPackageLimit},
        {1, 1},
        {4096, 4096},
        {update::kPackageLimit, update::kPackageLimit},
        {update::kPackageLimit + 1, update::kPackageLimit},
        {INT64_MAX, update::kPackageLimit},
        {-1, std::nullopt},
        {INT64_MIN, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = update::downloadLimit(c.announced);
        // The error is checked before the value, so a refused size appears as nullopt and not as
        // whatever value came with it.
        EXPECT_EQ(got.error ? std::nullopt : std::optional<std::int64_t>(got.value), c.limit)
            << c.announced;
    }
    EXPECT_EQ(update::downloadLimit(-5).error.message(), "升级包大小无效（-5），已取消更新");
}

// A start removes what a kill during an update left (the download, half-written state files);
// a start-up rollback leaves its reason, which the restored program reports once it runs.
TEST_F(UpdateFixture, AStartRemovesLeftoversAndTheRestoredProgramReportsTheRollback) {
    update::Seams seams;
    seams.processes = &processes;
    seams.clock = &clock;
    seams.programPath = [this](std::string*) { return dir.file("wol-terminal"); };
    const std::vector<std::string> leftovers{".wol_update_new", ".wol_update_pending.tmp",
                                             ".wol_update_ok.tmp", ".wol_update_rollback.tmp"};
    for (const auto& name : leftovers) {
        dir.write(name, std::string(4096, 'x'));
    }
    // None of the leftovers is a marker, not even the unfinished marker file, so the watchdog
    // cleans up and reports no rollback.
    EXPECT_FALSE(update::checkUpdateWatchdog(seams));
    for (const auto& name : leftovers) {
        EXPECT_FALSE(platform::pathExists(dir.file(name))) << name;
    }
    EXPECT_EQ(readText(dir.file("wol-terminal")), oldProgram);

    dir.write("wol-terminal", newProgram);
    dir.write("wol-terminal.bak", oldProgram);
    dir.write(".wol_update_pending", "1699999000\n9.9");  // 1000 s old
    EXPECT_TRUE(update::checkUpdateWatchdog(seams));      // the stand-in restart returns
    EXPECT_EQ(readText(dir.file("wol-terminal")), oldProgram);
    // The age in the reason is worked out from the marker: 1700000000 - 1699999000 = 1000 seconds.
    EXPECT_EQ(readText(dir.file(".wol_update_rollback")),
              "新版本未通过自检（1000 秒前的升级），已在重新启动时回滚到旧版本");

    makeUpdater();
    updater->startSelfCheck();
    // The report comes from the note, not from a window that ran out, which is why the default of
    // 60 s does not hold up the test.
    waitForReports(1);
    updater->stop();
    EXPECT_EQ(reports(),
              (std::vector<Report>{
                  {5, "新版本未通过自检（1000 秒前的升级），已在重新启动时回滚到旧版本", 0}}));
    // Removed once reported, so the next start does not report the same rollback again.
    EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_rollback")));
}

// The service's start step, run from the backup: a marker at a start means the new program ended
// without proving itself; a marker of a swap cut short is only dropped.
TEST(UpdateHelperModes, TheServiceStartStepRollsBackAnUnprovenUpdate) {
    testing_support::ScratchDir dir;
    const std::string program = dir.file("wol-terminal");
    auto recover = [&] {
        std::vector<std::string> args{dir.file("wol-terminal.bak"), "--update-recover", program};
        // argv needs writable char pointers. They point into `args`, which therefore has to live
        // until the helper returns.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        return update::runHelperMode(static_cast<int>(argv.size()), argv.data());
    };
    dir.write("wol-terminal", "new");
    // A result of 0 lets the service go on to start the program; it is also the answer when there
    // is nothing to do.
    EXPECT_EQ(recover(), 0) << "no marker";
    EXPECT_EQ(readText(program), "new");

    dir.write("wol-terminal.bak", "old");
    dir.write(".wol_update_pending", "1699999990\n9.9");
    EXPECT_EQ(recover(), 0);
    EXPECT_EQ(readText(program), "old");
    EXPECT_EQ(readText(dir.file("wol-terminal.new-failed")), "new");
    EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_pending")));
    EXPECT_EQ(readText(dir.file(".wol_update_rollback")),
              "新版本启动后未通过自检即已结束（可能崩溃），已在服务重启时回滚到旧版本");

    // The old note has to go first. With a marker and no backup, a remaining note would read as a
    // rollback cut short after the backup went back, and the step would finish it with 0.
    platform::removeFile(dir.file(".wol_update_rollback"));
    dir.write(".wol_update_pending", "1699999990\n9.9");  // no backup: nothing to go back to
    // The result 1 says that the unproven program is still in place. The marker stays with it.
    EXPECT_EQ(recover(), 1);
    EXPECT_TRUE(platform::pathExists(dir.file(".wol_update_pending")));

    std::string err;
    // The earlier rollback moved the backup away, so its name is free for the link.
    ASSERT_TRUE(platform::realFileOps().link(program, dir.file("wol-terminal.bak"), &err)) << err;
    EXPECT_EQ(recover(), 0) << "a swap cut short";
    EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_pending")));
    // No note is written, because nothing was rolled back and the program has nothing to report.
    EXPECT_FALSE(platform::pathExists(dir.file(".wol_update_rollback")));

    // Other command lines are the terminal's.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"wol-terminal"},
                                               {"wol-terminal", "-n"},
                                               {"wol-terminal", "--update-recover"},
                                               {"wol-terminal", "--update-watch", "1"}}) {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        // nullopt tells the caller to start as the terminal. That includes the helper options with
        // missing arguments: no program path after --update-recover, or just a process id after
        // --update-watch.
        EXPECT_EQ(update::runHelperMode(static_cast<int>(argv.size()), argv.data()), std::nullopt)
            << args.size();
    }
}

// An offer is declined when its version is not above the running one or when its digest is that of
// the running program. The second rule prevents a loop in which the same program, announced as
// 9.9, is installed again after each start.
TEST_F(UpdateFixture, AnOfferOfTheRunningProgramIsNotTaken) {
    const std::string running = base::sha256Hex(oldProgram);
    const std::string notNewer = "服务器为本机（" + cloud::packageKey() + "）提供的程序版本为 ";
    // `why` is the reason for declining, and nullopt means that the offer may be taken. The
    // running digest is given in upper case to show that the comparison ignores case.
    struct Case {
        const char* name;
        double version;
        std::string sha256;
        std::optional<std::string> why;
    } cases[] = {
        {"this build's package still at the running version", 2.1, base::sha256Hex(newProgram),
         notNewer + "2.1，不高于当前版本 2.1"},
        {"an older one", 2.0, base::sha256Hex(newProgram), notNewer + "2.0，不高于当前版本 2.1"},
        {"announced as newer, yet the running program", 9.9, upperCase(running),
         "服务器提供的程序与正在运行的程序相同（SHA256 " + running.substr(0, 16) + "…）"},
        {"newer and another program", 9.9, base::sha256Hex(newProgram), std::nullopt},
        // Refused by the update itself, with its own text.
        {"newer without a digest", 9.9, "", std::nullopt},
    };
    for (const auto& c : cases) {
        cloud::UpdateOffer offer;
        offer.available = true;
        offer.version = c.version;
        offer.url = "http://127.0.0.1:1/pkg/next";
        offer.sha256 = c.sha256;
        EXPECT_EQ(updater->offerNotTaken(offer), c.why) << c.name;
    }
    // Asking about an offer has no side effects: it neither downloads nor reports.
    EXPECT_EQ(downloader.count(), 0u);
    EXPECT_TRUE(reports().empty());
}

// A marker far larger than any update writes (a damaged file system, a stray write) is not read
// into memory: start-up counts it as unreadable and goes on, as it does for any marker it cannot
// read, and leaves it where it is.
TEST(UpdateWatchdog, AMarkerTooLargeOrNotAFileCountsAsUnreadable) {
    testing_support::ScratchDir dir;
    testing_support::FixedClock clock(kNowMillis);
    FakeProcesses processes;
    update::Seams seams;
    seams.processes = &processes;
    seams.clock = &clock;
    seams.programPath = [&](std::string*) { return dir.file("wol-terminal"); };
    dir.write("wol-terminal", "new");
    dir.write("wol-terminal.bak", "old");
    const std::string marker = dir.file(".wol_update_pending");

    struct Case {
        const char* name;
        std::function<void()> make;
        std::string why;
    } cases[] = {
        {"3 GiB, sparse",
         [&] {
             // The content is a valid marker 1000 s old with a backup beside it. If it were read,
             // a rollback would follow, so the false result below must come from the size.
             dir.write(".wol_update_pending", "1699999000\n9.9");  // old enough to roll back
             // Extending the file leaves a hole that takes up hardly any disk space where the file
             // system supports it. The wide type is needed because 3 << 30 does not fit in a
             // 32-bit int.
             std::filesystem::resize_file(testing_support::fsPath(marker), std::uintmax_t{3} << 30);
         },
         "read " + marker + ": file larger than 4096 bytes"},
        {"one byte past the bound",
         [&] { dir.write(".wol_update_pending", "1699999000\n9.9" + std::string(4083, ' ')); },
         "read " + marker + ": file larger than 4096 bytes"},
        {"a folder", [&] { dir.mkdir(".wol_update_pending"); },
         "open " + marker + ": not a regular file"},
    };
    for (const auto& c : cases) {
        c.make();
        ::testing::internal::CaptureStdout();
        const auto read = update::readMarkerFile(marker);
        EXPECT_EQ(read.value, std::nullopt) << c.name;
        // The error and the missing value together mean unreadable. An absent marker also gives no
        // value but no error either, as the end of this test shows.
        EXPECT_EQ(read.error.message(), c.why) << c.name;
        EXPECT_FALSE(update::checkUpdateWatchdog(seams)) << c.name;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, ::testing::HasSubstr("【更新】升级标记无法读取，按无标记处理: " + c.why))
            << c.name;
        EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("回滚"))) << c.name;
        EXPECT_EQ(readText(dir.file("wol-terminal")), "new") << c.name;
        EXPECT_TRUE(platform::pathExists(marker)) << c.name;
        EXPECT_TRUE(processes.programs().empty()) << c.name;
        // The marker is a folder in one case, and remove_all handles both a file and a folder, so
        // the next case finds the name free.
        std::filesystem::remove_all(testing_support::fsPath(marker));
    }

    // At the bound it is read as it is.
    dir.write(".wol_update_pending", "1699999000\n9.9" + std::string(4082, ' '));
    const auto atBound = update::readMarkerFile(marker);
    EXPECT_FALSE(atBound.error);
    // The text before the padding is 10 digits, a line break and 3 characters, 14 bytes. With 4082
    // spaces that makes exactly 4096, with the 4083 above 4097.
    EXPECT_EQ(atBound.value->size(), 4096u);
    const auto absent = update::readMarkerFile(dir.file("absent"));
    EXPECT_EQ(absent.value, std::nullopt);
    EXPECT_FALSE(absent.error) << "a missing marker is the usual case, not damage";
}
