// Self-update: the upgrade command, the download and swap of the program file, the restart in
// place, and the self-check that puts the old program back when the new one cannot reach the
// service.
//
// Files beside the program (Files): the download goes to ".wol_update_new"; the program file
// stays whole under its path at every moment (the backup is a second link to it, the new file
// replaces it by one rename); ".wol_update_pending" marks an update whose new program has not yet
// proved itself (connected to the broker, subscribed to its command topic, an upload answered);
// ".wol_update_ok" records the last one that did; ".wol_update_rollback" holds the reason of a
// rollback made where no report could be sent, for the restored program to report.
//
// Rollback without the new program's code: before the restart the old program starts a watcher
// (itself, under its backup name, `--update-watch`) that outlives the restart and rolls back when
// the new program ends or has not proved itself within the watch window. Under the service unit a
// start step runs the backup with `--update-recover` before each start, rolling back an update
// whose new program ended without proving itself.
//
// Threads: handleUpgrade runs on the router's update lane and hands an accepted update to a worker
// of its own, so a second command finds the update busy at once. The self-check waits on its own
// thread. Both belong to the Updater, whose stop ends and joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "cloud/cloud.h"
#include "config/live_config.h"
#include "gateway/router.h"
#include "platform/platform.h"

namespace update {

inline constexpr std::int64_t kPackageLimit = 536870912;  // 512 MB, accepted
inline constexpr std::int64_t kMinPackageSize = 1024;
inline constexpr std::int64_t kStartWindowSeconds = 120;
// The marker holds about 14 bytes, the rollback note one reason: anything far larger is damaged
// and is not read into memory (it counts as unreadable).
inline constexpr std::size_t kMaxMarkerBytes = 4096;
inline constexpr std::size_t kMaxNoteBytes = 64 * 1024;
// How long the watcher gives a new program to prove itself.
inline constexpr std::chrono::seconds kWatchWindow{70};

// The update's files, named from the program path.
struct Files {
    std::string program;
    std::string backup;   // program + ".bak"
    std::string failed;   // program + ".new-failed"
    std::string fresh;    // the download, ".wol_update_new"
    std::string marker;   // ".wol_update_pending"
    std::string success;  // ".wol_update_ok"
    std::string note;     // ".wol_update_rollback": the reason of a rollback not yet reported
};
Files filesBeside(const std::string& program);

// The marker's fields, split at white space: the replacement time and the installed version,
// each absent when missing or not a number.
struct Marker {
    std::optional<std::int64_t> replacedAt;
    std::optional<double> version;
};
Marker parseMarker(std::string_view text);
// "<unix seconds>\n<version with one decimal>".
std::string markerText(std::int64_t replacedAt, double version);
// True when a marker written at `replacedAt` is older than the start window at `now`; a marker
// without a readable time counts as written just now.
bool markerOutlivedStart(const Marker& m, std::int64_t now);

// Puts the backup back under the program path; the program it replaces is kept as
// program + ".new-failed". The program path holds a whole program throughout.
base::Error rollbackBinary(const Files& files, platform::FileOps& ops = platform::realFileOps());

// Rolls back the update the marker stands for, without a gateway: leaves `reason` in the note
// for the restored program to report, puts the backup back, removes the marker and the success
// record. Cut short at any step and run again, it finishes the same rollback (a note without a
// backup means the backup is already back).
base::Error rollBackUnproven(const Files& files, const std::string& reason,
                             platform::FileOps& ops = platform::realFileOps());

// What a program file's first bytes say it is, when that is not what `want` names (""
// when it is): "ELF 64 位 AArch64", "PE x86", "ELF 头不完整" for too few bytes. Checks the ELF
// class, byte order, type (a program, not an object file) and machine, and the flags `want` asks
// for; for PE, the header the MZ stub points to and its machine.
std::string programHeaderMismatch(std::string_view head, const platform::ProgramFormat& want);
// A format as the messages name it: "ELF 64 位 x86-64", "ELF 32 位 ARM 硬浮点", "PE x86-64".
std::string describeFormat(const platform::ProgramFormat& format);

// The marker's text, or nullopt when there is none. A damaged one (too large, not a regular
// file, unreadable) is logged and comes back as an error, with nullopt as its value: callers
// take it as no marker.
base::Result<std::optional<std::string>> readMarkerFile(const std::string& path);

// The download limit for an announced size: the size itself when given (the read stops one byte
// past it), the package limit when 0 or past it; an error for a negative size.
base::Result<std::int64_t> downloadLimit(std::int64_t announced);

// The helper modes, chosen by the first argument: `--update-watch PID PROGRAM ARGS...` (the
// watcher) and `--update-recover PROGRAM` (the service's start step). nullopt for any other
// command line; otherwise the exit status.
std::optional<int> runHelperMode(int argc, char** argv);

// What tests replace; the defaults are the real ones.
struct Seams {
    cloud::Downloader* downloader = &cloud::curlDownloader();
    platform::Processes* processes = &platform::realProcesses();
    platform::FileOps* files = &platform::realFileOps();
    // The running program's path; empty with *err set when it cannot be had.
    std::function<std::string(std::string* err)> programPath = [](std::string* err) {
        return platform::programPath(err);
    };
    const base::Clock* clock = &base::systemClock();
    std::chrono::seconds selfCheckWindow{60};
};

// At start, before the configuration is read: rolls back an update whose new program did not
// prove itself within the start window, and starts the restored program in this process's place.
// True only when the rollback was made but the restored program could not be started; start-up
// must then go no further.
bool checkUpdateWatchdog(const Seams& seams = {});

// The upgrade command's own fields.
struct UpgradeBody {
    std::string url;
    std::string sha256;
    std::int64_t size = 0;
    double version = 0;
};
base::Error decodeUpgradeBody(const nlohmann::ordered_json& body, UpgradeBody* out);
// The upgrade command: its row (a credential used once) and its fields' decoder.
inline constexpr gateway::CommandDef<UpgradeBody> kUpgradeCommand{
    .spec = {.code = 100040,
             .credentialType = "Terminal_Update",
             .covers = gateway::Covers::Nothing,
             .credentialFailureReply = gateway::kCredentialFailure,
             .expiryReply = "指令错误：服务器凭证已过期，请重新发送升级指令。",
             .lane = gateway::LaneId::Update,
             .singleUse = true},
    .decode = decodeUpgradeBody};

class Updater {
  public:
    // `reply` answers the upgrade command (it answers more than once, the last time from the
    // worker); `commandTopicSubscribed` says whether the broker connection is up with the
    // command topic subscribed (Connection::commandTopicSubscribed). A self-check that ends on
    // a fault calls `stopAfterFault` (when set): the new program could no longer be rolled back.
    Updater(gateway::Replier reply, config::LiveConfig& cfg, cloud::Api& api,
            std::function<bool()> commandTopicSubscribed, std::function<void()> stopAfterFault = {},
            Seams seams = {});
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Registers the upgrade command's screen and handler.
    void registerWith(gateway::Router& router);
    // The upgrade command, on the router's update lane. Its screen, before the credential: the
    // refusals of a command without a package or with one under way (at most one
    // update at a time, a second command is refused at once). Then, once the credential holds,
    // the answer that the download begins, and the update on the worker.
    gateway::Answer screenUpgrade(const gateway::Command& cmd, const UpgradeBody& body)
        EXCLUDES(mu_);
    gateway::Answer handleUpgrade(const gateway::Command& cmd, const UpgradeBody& body)
        EXCLUDES(mu_);
    // Downloads, checks, swaps and restarts. Returns only on failure; on success this process
    // has become the new program.
    base::Error selfUpdate(const std::string& url, const std::string& sha256, std::int64_t size,
                           double version);
    // The progress report; a failure is only printed.
    void reportUpdateState(int state, const std::string& reason, double toVersion);
    // Why start-up lets a newer release's offer go without a download: this build's package is
    // not newer than the running program, or it is the running program itself (by its digest);
    // nullopt when the offer may be taken. Either would install the program that runs already,
    // whose next start would be offered the same package again.
    std::optional<std::string> offerNotTaken(const cloud::UpdateOffer& offer);

    // After start-up's first upload: gives a new program that has not yet proved itself the
    // self-check window, on a thread of its own, if the marker is still there; and reports a
    // rollback that was made before this start.
    void startSelfCheck() EXCLUDES(mu_);
    // After each upload the service answered with 200, and after each successful subscription
    // of the command topic: the self-check passes once both have happened while the command
    // topic is subscribed.
    void completeSelfCheck() EXCLUDES(mu_);
    void commandTopicSubscribed() EXCLUDES(mu_);

    // Ends the update under way (its download is cut short by the terminal's stop) and the
    // self-check wait, and joins both. No rollback: the marker decides at the next start.
    void stop() EXCLUDES(mu_);

  private:
    void runUpdate(const gateway::Command& cmd, const UpgradeBody& body, double target);
    void runSelfCheck(const Files& files) EXCLUDES(mu_);
    // The proof is complete: marker gone, success recorded and reported.
    void passSelfCheck(const Files& files);
    void reportEarlierRollback(const Files& files);
    void startWatcher(const Files& files);
    // Starts the program file in this process's place; returns the reason when it cannot.
    std::string restart(const Files& files);
    base::Error replaceProgram(const Files& files, double version);

    gateway::Replier reply_;
    config::LiveConfig& cfg_;
    cloud::Api& api_;
    std::function<bool()> subscribed_;
    const std::function<void()> stopAfterFault_;
    Seams seams_;
    // Beside the program path, found once (it is read once at start anyway); the error why not.
    std::string programError_;
    const std::optional<Files> files_;
    // The marker was there when this process started: this program is the one proving itself.
    const bool provingAtStart_;

    base::Mutex mu_;
    std::condition_variable_any changed_;
    bool updating_ GUARDED_BY(mu_) = false;
    bool stopping_ GUARDED_BY(mu_) = false;
    bool checked_ GUARDED_BY(mu_) = false;         // a completion has removed the marker
    bool uploadAnswered_ GUARDED_BY(mu_) = false;  // since this start
    bool linkUp_ GUARDED_BY(mu_) = false;          // the command topic was subscribed since
    std::thread selfCheck_;
    base::Lane worker_;
};

}  // namespace update
