#include "update/update.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <span>

#include <fmt/format.h>

namespace update {
namespace {

using Json = nlohmann::json;

constexpr char kBusyReply[] = "升级失败：已有升级任务正在进行，请等待当前升级完成。";
constexpr char kRestoredText[] = "新程序无法启动，已回滚到旧版本";
constexpr char kStoppingText[] = "终端正在停止";

std::vector<std::string_view> fieldsOf(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        if (i > start) {
            out.push_back(text.substr(start, i - start));
        }
    }
    return out;
}

// The update's files beside the running program; nullopt with *err set when its path is unknown.
std::optional<Files> programFiles(const Seams& seams, std::string* err) {
    const std::string program = seams.programPath(err);
    if (program.empty()) {
        return std::nullopt;
    }
    return filesBeside(program);
}

std::optional<std::string> readMarker(const Files& files) {
    return readMarkerFile(files.marker).value;
}

std::uint16_t readU16(std::string_view bytes, std::size_t at, bool bigEndian) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<std::uint16_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0);
}

std::uint32_t readU32(std::string_view bytes, std::size_t at, bool bigEndian) {
    const std::uint32_t high = readU16(bytes, at + (bigEndian ? 0 : 2), bigEndian);
    const std::uint32_t low = readU16(bytes, at + (bigEndian ? 2 : 0), bigEndian);
    return (high << 16) | low;
}

std::string machineName(platform::ProgramFormat::Kind kind, std::uint16_t machine) {
    struct Name {
        std::uint16_t machine;
        const char* name;
    };
    static constexpr Name kElf[] = {{3, "x86"},        {62, "x86-64"},   {40, "ARM"},
                                    {183, "AArch64"},  {8, "MIPS"},      {20, "PowerPC"},
                                    {21, "PowerPC64"}, {243, "RISC-V"},  {22, "S/390"},
                                    {2, "SPARC"},      {43, "SPARC V9"}, {258, "LoongArch"}};
    static constexpr Name kPe[] = {
        {0x14c, "x86"}, {0x8664, "x86-64"}, {0xaa64, "ARM64"}, {0x1c4, "ARMv7"}, {0x1c0, "ARM"}};
    const bool pe = kind == platform::ProgramFormat::Kind::Pe;
    for (const Name& n : pe ? std::span<const Name>(kPe) : std::span<const Name>(kElf)) {
        if (n.machine == machine) {
            return n.name;
        }
    }
    return fmt::format("机器号 0x{:x}", machine);
}

std::string elfMismatch(std::string_view head, const platform::ProgramFormat& want) {
    constexpr std::size_t kTypeAt = 16, kMachineAt = 18;
    constexpr std::string_view kElfMagic = "\x7f\x45\x4c\x46";  // 7F "ELF"
    if (head.size() < kMachineAt + 2 || head.substr(0, 4) != kElfMagic) {
        return "ELF 头不完整";
    }
    const int elfClass = static_cast<unsigned char>(head[4]);
    const int data = static_cast<unsigned char>(head[5]);
    if (elfClass != 1 && elfClass != 2) {
        return fmt::format("ELF 类别无效（{}）", elfClass);
    }
    if (data != 1 && data != 2) {
        return fmt::format("ELF 字节序无效（{}）", data);
    }
    const bool bigEndian = data == 2;
    const std::uint16_t type = readU16(head, kTypeAt, bigEndian);
    const std::uint16_t machine = readU16(head, kMachineAt, bigEndian);
    const std::string what =
        fmt::format("ELF {} 位{} {}", elfClass == 1 ? 32 : 64, bigEndian ? "大端" : "",
                    machineName(platform::ProgramFormat::Kind::Elf, machine));
    constexpr std::uint16_t kExecutable = 2, kPositionIndependent = 3;
    if (type != kExecutable && type != kPositionIndependent) {
        return fmt::format("{}，不是可执行程序（类型 {}）", what, type);
    }
    if (elfClass != want.elfClass || bigEndian || machine != want.machine) {
        return what;
    }
    if (want.elfFlagsMask != 0) {
        const std::size_t flagsAt = elfClass == 1 ? 36 : 48;
        if (head.size() < flagsAt + 4) {
            return "ELF 头不完整";
        }
        const std::uint32_t flags = readU32(head, flagsAt, bigEndian);
        if ((flags & want.elfFlagsMask) != want.elfFlags) {
            return fmt::format("{}，e_flags 0x{:08x}", what, flags);
        }
    }
    return "";
}

std::string peMismatch(std::string_view head, const platform::ProgramFormat& want) {
    // The MZ stub's last field points to the PE header: "PE\0\0", then the machine.
    constexpr std::size_t kPointerAt = 0x3c;
    if (head.size() < kPointerAt + 4 || head.substr(0, 2) != "MZ") {
        return "PE 头不完整";
    }
    const std::uint32_t at = readU32(head, kPointerAt, false);
    if (at > head.size() || head.size() - at < 6) {
        return "PE 头不完整";
    }
    if (head.substr(at, 4) != std::string_view("PE\0\0", 4)) {
        return "缺少 PE 头";
    }
    const std::uint16_t machine = readU16(head, at + 4, false);
    if (machine != want.machine) {
        return "PE " + machineName(platform::ProgramFormat::Kind::Pe, machine);
    }
    return "";
}

// Written whole or not at all, and on the disk before the caller goes on.
base::Error writeDurably(const std::string& path, std::string_view text, platform::FileOps& ops) {
    if (auto outcome = platform::replaceFile(path, text, 0644, ops)) {
        return base::Error(outcome.error);
    }
    return {};
}

}  // namespace

Files filesBeside(const std::string& program) {
    const std::string dir = platform::parentDirectory(program);
    return Files{program,
                 program + ".bak",
                 program + ".new-failed",
                 config::stateFileIn(dir, config::kUpdateDownloadFile),
                 config::stateFileIn(dir, config::kUpdateMarkerFile),
                 config::stateFileIn(dir, config::kUpdateSuccessFile),
                 config::stateFileIn(dir, config::kUpdateRollbackFile)};
}

Marker parseMarker(std::string_view text) {
    Marker m;
    const auto fields = fieldsOf(text);
    if (!fields.empty()) {
        if (auto t = base::parseInt64(fields[0]); !t.error) {
            m.replacedAt = t.value;
        }
    }
    if (fields.size() >= 2) {
        if (auto v = base::parseFloat64(fields[1]); !v.error) {
            m.version = v.value;
        }
    }
    return m;
}

std::string markerText(std::int64_t replacedAt, double version) {
    return fmt::format("{}\n{:.1f}", replacedAt, version);
}

bool markerOutlivedStart(const Marker& m, std::int64_t now) {
    // Compared on `now`'s side: the marker's time may be any number, and subtracting a very
    // negative one from `now` would overflow.
    return m.replacedAt && *m.replacedAt < now - kStartWindowSeconds;
}

base::Error rollbackBinary(const Files& files, platform::FileOps& ops) {
    if (!platform::pathExists(files.backup)) {
        return base::Error("找不到备份文件 " + files.backup);
    }
    ops.removeQuietly(files.failed);
    // A second name for the program being rolled back, so the rename below replaces it in one
    // step instead of leaving the path empty in between; whether it works does not matter.
    std::string ignored;
    ops.link(files.program, files.failed, &ignored);
    std::string err;
    if (!ops.rename(files.backup, files.program, &err)) {
        return base::Error("恢复备份失败: " + err);
    }
    ops.flushDirectory(platform::parentDirectory(files.program), &ignored);
    return {};
}

base::Error rollBackUnproven(const Files& files, const std::string& reason,
                             platform::FileOps& ops) {
    const bool resumed = platform::pathExists(files.note);
    const bool backup = platform::pathExists(files.backup);
    if (!backup && !resumed) {
        return base::Error("找不到备份文件 " + files.backup);
    }
    // The note first: a rollback cut short after it is finished by the next one, which then
    // finds the backup already in place.
    if (!resumed) {
        if (auto err = writeDurably(files.note, reason, ops)) {
            return base::Error("写入回滚记录失败: " + err.message());
        }
    }
    if (backup) {
        if (auto err = rollbackBinary(files, ops)) {
            return err;
        }
    }
    ops.removeQuietly(files.marker);
    ops.removeQuietly(files.success);
    return {};
}

std::string programHeaderMismatch(std::string_view head, const platform::ProgramFormat& want) {
    return want.kind == platform::ProgramFormat::Kind::Pe ? peMismatch(head, want)
                                                          : elfMismatch(head, want);
}

std::string describeFormat(const platform::ProgramFormat& format) {
    const std::string machine = machineName(format.kind, format.machine);
    if (format.kind == platform::ProgramFormat::Kind::Pe) {
        return "PE " + machine;
    }
    return fmt::format("ELF {} 位 {}{}", format.elfClass == 1 ? 32 : 64, machine,
                       format.elfFlagsMask != 0 ? " 硬浮点" : "");
}

base::Result<std::optional<std::string>> readMarkerFile(const std::string& path) {
    if (!platform::pathExists(path)) {
        return {std::nullopt, {}};
    }
    std::string err;
    auto text = platform::readFileUpTo(path, kMaxMarkerBytes, &err);
    if (!text) {
        // Told once per reader: the start-up check, the self-check and the completion each
        // treat it as no marker.
        base::logf("【更新】升级标记无法读取，按无标记处理: " + err);
        return base::Result<std::optional<std::string>>::failure(base::Error(err));
    }
    return {std::move(text), {}};
}

base::Result<std::int64_t> downloadLimit(std::int64_t announced) {
    if (announced < 0) {
        return base::Result<std::int64_t>::failure(
            base::Error(fmt::format("升级包大小无效（{}），已取消更新", announced)));
    }
    return {announced > 0 ? std::min(announced, kPackageLimit) : kPackageLimit, {}};
}

// The marker is written before the new program takes the program path; while the backup is still
// a second name of the program, that never happened and the marker is left from a cut-short
// update.
bool swapCutShort(const Files& files) {
    return platform::sameFile(files.program, files.backup);
}

// What a process killed during an update leaves: the download, and a state file half written.
void removeLeftovers(const Files& files, platform::FileOps& ops) {
    for (const std::string* path : {&files.fresh, &files.marker, &files.success, &files.note}) {
        ops.removeQuietly(path == &files.fresh ? *path : *path + ".tmp");
    }
}

bool checkUpdateWatchdog(const Seams& seams) {
    std::string err;
    const std::optional<Files> found = programFiles(seams, &err);
    if (found) {
        removeLeftovers(*found, *seams.files);  // this process holds the lock: no update runs
    }
    const auto text = found ? readMarker(*found) : std::nullopt;
    if (!text) {
        return false;
    }
    const Files& files = *found;
    if (swapCutShort(files)) {
        base::logf("【更新】上次升级在替换程序前中断，继续运行当前版本");
        seams.files->removeQuietly(files.marker);
        return false;
    }
    if (platform::pathExists(files.note)) {
        // A rollback begun outside a terminal (the watcher, the service's start step) was cut
        // short: finish it. Without the backup only its last step was missing, and this is the
        // restored program already.
        const bool restore = platform::pathExists(files.backup);
        base::logf("【更新】上次回滚未完成，继续回滚 ...");
        if (auto rollback = rollBackUnproven(files, "", *seams.files)) {
            base::logf("【更新】回滚失败: " + rollback.message());
            return false;
        }
        if (!restore) {
            return false;
        }
        seams.processes->execInPlace(files.program, platform::startArguments());
        return true;
    }
    const Marker marker = parseMarker(*text);
    if (!markerOutlivedStart(marker, seams.clock->unixSeconds())) {
        return false;
    }
    const double nowSeconds = static_cast<double>(seams.clock->unixMillis()) / 1000.0;
    const double age = nowSeconds - static_cast<double>(*marker.replacedAt);
    base::logf(fmt::format(
        "【更新】发现未完成的升级（{:.0f} 秒前），新版本未通过自检，开始回滚 ...", age));
    if (auto rollback = rollBackUnproven(
            files,
            fmt::format("新版本未通过自检（{:.0f} 秒前的升级），已在重新启动时回滚到旧版本", age),
            *seams.files)) {
        base::logf("【更新】回滚失败: " + rollback.message());
        return false;
    }
    seams.processes->execInPlace(files.program, platform::startArguments());
    return true;
}

// ---- Helper modes -----------------------------------------------------------------------------

namespace {

// The watcher: started by the old program just before it becomes the new one, in the same
// console and process group. It hands over to a child of its own (so it is no one's child to
// wait for), then waits for the marker to go (the new program proved itself, or rolled back by
// itself), for the new program to end, or for the watch window to pass. In the last two cases it
// rolls back, ends a new program still running, and starts the old program in its place (under
// a service manager, which starts the unit again, it leaves that start to it).
int watchNewProgram(int pid, const std::string& program, std::vector<std::string> restartArgs,
                    std::chrono::seconds window) {
    const Files files = filesBeside(program);
    platform::ProcessWatch watch(pid, files.marker);
    std::string err;
    if (!watch.ok(&err) || !platform::detachFromStarter(&err)) {
        base::logf("【更新】无法看护新版本: " + err);
        return 1;
    }
    const platform::ProcessWatch::Event event = watch.wait(window);
    if (event == platform::ProcessWatch::Event::FileGone || !platform::pathExists(files.marker)) {
        return 0;  // proved, or rolled back by itself
    }
    const bool ended = event == platform::ProcessWatch::Event::Ended;
    const long long seconds = window.count();
    base::logf(ended ? std::string("【更新】新版本未通过自检即已退出，开始回滚 ...")
                     : fmt::format("【更新】新版本 {} 秒内未完成自检，开始回滚 ...", seconds));
    const std::string reason =
        ended ? std::string("新版本启动后未通过自检即已退出（可能崩溃），已自动回滚到旧版本")
              : fmt::format(
                    "新版本启动后 {} 秒内未完成自检（可能卡死或无法连接服务端），"
                    "已自动回滚到旧版本",
                    seconds);
    if (auto rollback = rollBackUnproven(files, reason)) {
        base::logf("【更新】回滚失败: " + rollback.message());
        return 1;
    }
    if (!ended) {
        if (!watch.kill(&err)) {
            base::logf("【更新】无法结束新版本: " + err);
        }
        watch.waitForEnd(std::chrono::seconds(10));  // the lock is free once it has gone
    }
    if (platform::underServiceManager()) {
        base::logf("【更新】已恢复旧版本，由服务重新启动");
        return 0;
    }
    base::logf("【更新】已恢复旧版本，正在启动 ...");
    if (restartArgs.empty()) {
        restartArgs.push_back(program);
    }
    const std::string startError = platform::realProcesses().execInPlace(program, restartArgs);
    base::logf("【更新】启动旧版本失败: " + startError);
    return 1;
}

// The service's start step: a marker at a start means the new program has run (or was about
// to) and ended without proving itself.
int recoverAtServiceStart(const std::string& program) {
    const Files files = filesBeside(program);
    if (!platform::pathExists(files.marker)) {
        return 0;
    }
    if (swapCutShort(files)) {
        platform::removeFile(files.marker);
        return 0;
    }
    base::logf("【更新】新版本未通过自检即已结束，启动前回滚到旧版本 ...");
    if (auto rollback = rollBackUnproven(
            files, "新版本启动后未通过自检即已结束（可能崩溃），已在服务重启时回滚到旧版本")) {
        base::logf("【更新】回滚失败: " + rollback.message());
        return 1;
    }
    return 0;
}

}  // namespace

std::optional<int> runHelperMode(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "--update-recover" && argc == 3) {
        return recoverAtServiceStart(argv[2]);
    }
    if (mode == "--update-watch" && argc >= 4) {
        auto pid = base::parseInt64(argv[2]);
        if (pid.error || pid.value <= 0 || pid.value > INT32_MAX) {
            return 2;
        }
        return watchNewProgram(static_cast<int>(pid.value), argv[3],
                               std::vector<std::string>(argv + 4, argv + argc), kWatchWindow);
    }
    return std::nullopt;
}

base::Error decodeUpgradeBody(const nlohmann::ordered_json& body, UpgradeBody* out) {
    return base::decodeJsonFields(body,
                                  {
                                      {"url", base::jsonText("url", &out->url)},
                                      {"sha256", base::jsonText("sha256", &out->sha256)},
                                      {"size", base::jsonInt64("size", &out->size)},
                                      {"version", base::jsonFloat64("version", &out->version)},
                                  });
}

// ---- Updater ----------------------------------------------------------------------------------

Updater::Updater(gateway::Replier reply, config::LiveConfig& cfg, cloud::Api& api,
                 std::function<bool()> commandTopicSubscribed, std::function<void()> stopAfterFault,
                 Seams seams)
    : reply_(std::move(reply)),
      cfg_(cfg),
      api_(api),
      subscribed_(std::move(commandTopicSubscribed)),
      stopAfterFault_(std::move(stopAfterFault)),
      seams_(std::move(seams)),
      files_(programFiles(seams_, &programError_)),
      provingAtStart_(files_ && platform::pathExists(files_->marker) && !swapCutShort(*files_)) {}

Updater::~Updater() {
    stop();
}

void Updater::stop() {
    {
        base::MutexLock lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.stop();
    if (selfCheck_.joinable()) {
        selfCheck_.join();
    }
}

void Updater::registerWith(gateway::Router& router) {
    router.handle(
        kUpgradeCommand,
        gateway::Handler<UpgradeBody>([this](const gateway::Command& cmd, const UpgradeBody& body) {
            return handleUpgrade(cmd, body);
        }).screenedBy([this](const gateway::Command& cmd, const UpgradeBody& body) {
            return screenUpgrade(cmd, body);
        }));
}

gateway::Answer Updater::screenUpgrade(const gateway::Command&, const UpgradeBody& body) {
    if (body.url.empty()) {
        return "升级失败：指令缺少下载地址。";
    }
    if (base::trimSpace(body.sha256).empty()) {
        return "升级失败：服务端未提供校验哈希，为保证安全已拒绝。";
    }
    base::MutexLock lock(mu_);
    if (updating_) {
        base::logLine("[更新] 已有升级正在进行，忽略重复的升级指令");
        return kBusyReply;
    }
    return std::nullopt;
}

gateway::Answer Updater::handleUpgrade(const gateway::Command& cmd, const UpgradeBody& body) {
    {
        // Only this lane starts an update: none has begun since the screen.
        base::MutexLock lock(mu_);
        updating_ = true;
    }
    const double target = body.version > 0 ? body.version : base::kProgramVersion;
    base::logLine(fmt::format("[更新] 收到升级指令：v{:.1f} → v{:.1f}，{} 字节",
                              base::kProgramVersion, target, body.size));
    // Answered before the worker starts: its failure is the second answer.
    reply_(cmd, fmt::format("开始下载新版本 v{:.1f} ...", target));
    worker_.post([this, cmd, body, target] { runUpdate(cmd, body, target); });
    return std::nullopt;
}

void Updater::runUpdate(const gateway::Command& cmd, const UpgradeBody& body, double target) {
    // The update stays busy until its failure has been told, however this ends.
    base::AtScopeExit done([this] {
        base::MutexLock lock(mu_);
        updating_ = false;
    });
    base::Error err = selfUpdate(body.url, body.sha256, body.size, target);
    if (!err || api_.cancelled()) {
        // Done (only a stand-in for the restart returns then), or the terminal is stopping and
        // the update was cut short: nothing to tell.
        return;
    }
    base::logLine("[更新] 升级失败: " + err.message());
    reportUpdateState(5, err.message(), target);
    reply_(cmd, "升级失败：" + err.message());
}

void Updater::reportUpdateState(int state, const std::string& reason, double toVersion) {
    const config::Config c = cfg_.snapshot();
    Json body = {{"app_user", c.user}, {"app_jiqima", c.machineCode},       {"state", state},
                 {"reason", reason},   {"from_ver", base::kProgramVersion}, {"to_ver", toVersion}};
    auto resp = api_.post("Api/update_progress", std::move(body));
    if (resp.error) {
        base::logf(fmt::format("【更新】进度上报失败(state={}): {}", state, resp.error.message()));
    }
}

std::optional<std::string> Updater::offerNotTaken(const cloud::UpdateOffer& offer) {
    if (!(offer.version > base::kProgramVersion)) {
        return fmt::format("服务器为本机（{}）提供的程序版本为 {:.1f}，不高于当前版本 {:.1f}",
                           cloud::packageKey(), offer.version, base::kProgramVersion);
    }
    if (base::trimSpace(offer.sha256).empty() || !files_) {
        return std::nullopt;  // the update's own checks refuse what needs refusing
    }
    base::Sha256 hash;
    std::string err;
    if (!platform::readFileInPieces(
            files_->program, static_cast<std::uint64_t>(kPackageLimit),
            [&hash](std::string_view piece) { hash.update(piece); }, &err)) {
        return std::nullopt;  // without the running program's digest, the offer decides
    }
    const std::string running = hash.finishHex();
    if (base::asciiLower(offer.sha256) == running) {
        return fmt::format("服务器提供的程序与正在运行的程序相同（SHA256 {}…）",
                           std::string_view(running).substr(0, 16));
    }
    return std::nullopt;
}

base::Error Updater::selfUpdate(const std::string& url, const std::string& sha256,
                                std::int64_t size, double version) {
    if (sha256.empty()) {
        return base::Error("服务端未提供 SHA256 校验值，为保证升级安全已拒绝（防下载内容被篡改）");
    }
    if (base::trimSpace(url).empty()) {
        return base::Error("下载地址为空");
    }
    const auto limit = downloadLimit(size);
    if (limit.error) {
        return limit.error;
    }
    if (!files_) {
        return base::Error("获取可执行文件路径失败: " + programError_);
    }
    const Files& files = *files_;
    platform::FileOps& ops = *seams_.files;

    reportUpdateState(1, "", version);
    base::logf("【更新】正在下载新版本： " + url);
    // Every way out leaves no download behind (after the swap there is none to remove).
    base::AtScopeExit drop([&] { ops.removeQuietly(files.fresh); });
    auto got = seams_.downloader->download(url, files.fresh, limit.value);
    const cloud::Download& d = got.value;
    if (got.error) {
        switch (d.failed) {
            case cloud::Download::Failed::Body:
                return base::Error("读取下载数据失败: " + got.error.message());
            case cloud::Download::Failed::File:
                return base::Error("写入更新文件失败: " + got.error.message());
            default:
                return base::Error("下载失败: " + got.error.message());
        }
    }
    if (d.status != 200) {
        return base::Error(fmt::format("下载失败：服务器返回状态码 {}", d.status));
    }
    if (d.overLimit && limit.value < kPackageLimit) {
        return base::Error(
            fmt::format("下载内容大小不符（期望 {} 实际超过 {}），已取消更新", size, size));
    }
    if (d.overLimit) {
        return base::Error(
            fmt::format("下载内容超过大小限制({}MB)，已取消更新", kPackageLimit / (1024 * 1024)));
    }
    reportUpdateState(2, "", version);
    const std::string_view signature = platform::programFileSignature();
    if (d.bytes < kMinPackageSize || d.head.substr(0, signature.size()) != signature) {
        return base::Error("下载内容不是有效的程序文件（可能是网络错误页），已取消更新");
    }
    if (base::asciiLower(sha256) != d.sha256) {
        return base::Error(fmt::format(
            "下载内容校验失败（SHA256 不匹配，期望 {}… 实际 {}…），已取消更新",
            std::string_view(sha256).substr(0, 16), std::string_view(d.sha256).substr(0, 16)));
    }
    if (size > 0 && size != d.bytes) {
        return base::Error(
            fmt::format("下载内容大小不符（期望 {} 实际 {}），已取消更新", size, d.bytes));
    }
    // The signature says only that it is a program: one for another processor would pass it,
    // take the program's place and fail only at the restart.
    const platform::ProgramFormat here = platform::buildProgramFormat();
    if (const std::string other = programHeaderMismatch(d.head, here); !other.empty()) {
        return base::Error(fmt::format("下载内容不是本机可运行的程序（{}，本机为 {}），已取消更新",
                                       other, describeFormat(here)));
    }
    // A stop asked for meanwhile wins: the terminal ends as the old program, untouched.
    if (api_.cancelled()) {
        return base::Error(kStoppingText);
    }
    if (auto swap = replaceProgram(files, version)) {
        return swap;
    }

    reportUpdateState(3, "", version);
    base::println("【更新】更新完成，正在重启终端 ...");
    if (api_.cancelled()) {
        // Stopping now: the next start runs the new program, whose self-check decides.
        return base::Error(kStoppingText);
    }
    startWatcher(files);
    const std::string startError = restart(files);
    if (startError.empty()) {
        return {};  // only a stand-in for the restart comes back without a reason
    }
    if (auto rollback = rollbackBinary(files, ops)) {
        reportUpdateState(5, "新程序无法启动且回滚失败：" + rollback.message(), version);
    } else {
        ops.removeQuietly(files.marker);
        reportUpdateState(5, kRestoredText, version);
    }
    return base::Error("自动重启失败: " + startError);
}

// The swap: the backup becomes a second name of the running program, the marker is written, and
// the download replaces the program path in one rename. At every moment the program path holds a
// whole program, each step is on the disk before the next, and a new program in the path always
// has its marker (one cut short before the rename is told by the backup: see swapCutShort).
base::Error Updater::replaceProgram(const Files& files, double version) {
    platform::FileOps& ops = *seams_.files;
    const std::string dir = platform::parentDirectory(files.program);
    std::string err;
    std::string ignored;
    ops.removeQuietly(files.backup);
    // Where the file system has no second names, the backup is made by moving the program, and
    // the path is empty until the next rename.
    const bool linked = ops.link(files.program, files.backup, &err);
    if (!linked && !ops.rename(files.program, files.backup, &err)) {
        return base::Error("备份旧程序失败: " + err);
    }
    auto restoreOld = [&] {
        if (linked) {
            ops.removeQuietly(files.backup);
        } else {
            ops.rename(files.backup, files.program, &ignored);
        }
    };
    if (auto marker =
            writeDurably(files.marker, markerText(seams_.clock->unixSeconds(), version), ops)) {
        restoreOld();
        return base::Error("写入更新标记失败（无法保证失败可回滚），已恢复旧版本: " +
                           marker.message());
    }
    if (!ops.rename(files.fresh, files.program, &err)) {
        ops.removeQuietly(files.marker);
        restoreOld();
        return base::Error("替换程序失败: " + err);
    }
    ops.flushDirectory(dir, &ignored);
    return {};
}

std::string Updater::restart(const Files& files) {
    return seams_.processes->execInPlace(files.program, platform::startArguments());
}

// The old program, under its backup name, watches the new one from outside it. Without a watcher
// the update goes on: the new program's own self-check and the next start still decide.
void Updater::startWatcher(const Files& files) {
    std::vector<std::string> args{files.backup, "--update-watch",
                                  std::to_string(platform::currentPid()), files.program};
    const auto& restartArgs = platform::startArguments();
    args.insert(args.end(), restartArgs.begin(), restartArgs.end());
    const std::string err = seams_.processes->startDetached(files.backup, args);
    if (!err.empty()) {
        base::logLine("[更新] 无法启动升级看护进程: " + err);
    }
}

// ---- Self-check -------------------------------------------------------------------------------

void Updater::startSelfCheck() {
    if (!files_) {
        return;
    }
    if (platform::pathExists(files_->note)) {
        worker_.post([this] { reportEarlierRollback(*files_); });
    }
    if (!platform::pathExists(files_->marker)) {
        return;
    }
    base::MutexLock lock(mu_);
    if (stopping_ || selfCheck_.joinable()) {
        return;
    }
    selfCheck_ = std::thread([this] {
        // Without its watch the new program could never be rolled back: the terminal stops, and
        // the next start decides.
        if (!base::catchFaults("更新", "（自检已中止，终端将停止运行，退出状态 1）",
                               [this] { runSelfCheck(*files_); }) &&
            stopAfterFault_) {
            stopAfterFault_();
        }
    });
}

// A rollback made before this start (by the watcher, the service's start step or the start-up
// check) left its reason for this program to report, once.
void Updater::reportEarlierRollback(const Files& files) {
    std::string err;
    const auto reason = platform::readFileUpTo(files.note, kMaxNoteBytes, &err);
    seams_.files->removeQuietly(files.note);
    if (reason) {
        reportUpdateState(5, *reason, 0);
    }
}

// Waits for the proof (an answered upload and the command topic subscribed; both arrive as
// notifications) or the end of the window; the marker is looked at once more when the window
// ends, in case something else removed it.
void Updater::runSelfCheck(const Files& files) {
    const auto deadline = std::chrono::steady_clock::now() + seams_.selfCheckWindow;
    for (;;) {
        {
            base::MutexLock lock(mu_);
            const bool proved = changed_.wait_until(mu_.native(), deadline, [this]() REQUIRES(mu_) {
                return stopping_ || checked_ || (uploadAnswered_ && linkUp_);
            });
            if (stopping_ || checked_) {
                return;
            }
            if (!proved) {
                break;
            }
            linkUp_ = false;  // until the next subscription, should the link be down again
        }
        if (subscribed_()) {
            passSelfCheck(files);
            return;
        }
    }
    if (!platform::pathExists(files.marker) || api_.cancelled()) {
        return;  // completed elsewhere, or the terminal is stopping: the next start decides
    }
    const long long window = seams_.selfCheckWindow.count();
    base::logf(fmt::format("【更新】新版本 {} 秒内未完成自检，开始回滚 ...", window));
    if (auto rollback = rollbackBinary(files, *seams_.files)) {
        reportUpdateState(5, "自检超时且回滚失败：" + rollback.message(), 0);
        return;
    }
    seams_.files->removeQuietly(files.marker);
    reportUpdateState(
        5,
        fmt::format("新版本启动后 {} 秒内未完成自检（可能无法连接服务端），已自动回滚到旧版本",
                    window),
        0);
    restart(files);
}

void Updater::completeSelfCheck() {
    if (!provingAtStart_) {
        // A marker written by this process's own update is for the program it starts next;
        // an upload that this one makes meanwhile proves nothing about that program.
        return;
    }
    {
        base::MutexLock lock(mu_);
        uploadAnswered_ = true;
    }
    changed_.notify_all();
}

void Updater::commandTopicSubscribed() {
    {
        base::MutexLock lock(mu_);
        linkUp_ = true;
    }
    changed_.notify_all();
}

void Updater::passSelfCheck(const Files& files) {
    const auto text = readMarker(files);
    if (!text) {
        return;
    }
    const double version = parseMarker(*text).version.value_or(0);
    std::string removeError;
    if (!seams_.files->remove(files.marker, &removeError)) {
        base::logf("【更新】清除自检标记失败: " + removeError);
    }
    // The version this program is, whatever the command announced.
    writeDurably(files.success,
                 fmt::format("{} v{:.1f}\n", base::formatLocalDateTime(seams_.clock->unixSeconds()),
                             base::kProgramVersion),
                 *seams_.files);
    {
        base::MutexLock lock(mu_);
        checked_ = true;
    }
    base::logf(
        "【更新】新版本自检通过（已连接 MQTT、已订阅指令主题、终端信息上报已获应答），升级完成");
    reportUpdateState(4, "", version);
}

}  // namespace update
