// Self-update: the upgrade command, the download and swap of the program file, the restart in
// place, and the self-check that puts the old program back when the new one cannot reach the
// service.
//
// Files beside the program (Files): the download goes to ".wol_update_new"; the program file
// stays whole under its path at every moment (the backup is a second link to it, the new file
// replaces it by one rename); ".wol_update_pending" marks an update whose new program has not yet
// proved itself by an answered upload; ".wol_update_ok" records the last one that did.
//
// Threads: handleUpgrade runs on the router's update lane and hands an accepted update to a worker
// of its own, so a second command finds the update busy at once. The self-check waits on its own
// thread. Both belong to the Updater, whose stop ends and joins them.
#pragma once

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
#include "gateway/gateway.h"
#include "platform/platform.h"

namespace update {

inline constexpr std::int64_t kPackageLimit = 536870912;  // 512 MB, accepted
inline constexpr std::int64_t kMinPackageSize = 1024;
inline constexpr std::int64_t kStartWindowSeconds = 120;

// The update's files, named from the program path.
struct Files {
    std::string program;
    std::string backup;   // program + ".bak"
    std::string failed;   // program + ".new-failed"
    std::string fresh;    // the download, ".wol_update_new"
    std::string marker;   // ".wol_update_pending"
    std::string success;  // ".wol_update_ok"
};
Files filesBeside(const std::string& program);

// A decimal number at the start of the text (sign allowed); whatever follows is ignored. An error
// when the text does not begin with one.
base::Result<std::int64_t> parseInt64(std::string_view text);
base::Result<double> parseFloat64(std::string_view text);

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
    std::string Url;
    std::string Sha256;
    std::int64_t Size = 0;
    double Version = 0;
};
base::Error decodeUpgradeBody(const nlohmann::ordered_json& body, UpgradeBody* out);

class Updater {
  public:
    Updater(gateway::Router& router, gateway::LiveConfig& cfg, cloud::Api& api, Seams seams = {});
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The upgrade command (100040), on the router's update lane: the refusals, then the update
    // on the worker; at most one update at a time, a second command is refused at once.
    void handleUpgrade(const gateway::Command& cmd, const UpgradeBody& body) EXCLUDES(mu_);
    // Downloads, checks, swaps and restarts. Returns only on failure; on success this process
    // has become the new program.
    base::Error selfUpdate(const std::string& url, const std::string& sha256, std::int64_t size,
                           double version);
    // The progress report; a failure is only printed.
    void reportUpdateState(int state, const std::string& reason, double toVersion);

    // After start-up's first upload: gives a new program that has not yet proved itself the
    // self-check window, on a thread of its own, if the marker is still there.
    void startSelfCheck() EXCLUDES(mu_);
    // After each upload the service answered with 200: completes a pending self-check.
    void completeSelfCheck() EXCLUDES(mu_);

    // Ends the update under way (its download is cut short by the process-wide stop) and the
    // self-check wait, and joins both. No rollback: the marker decides at the next start.
    void stop() EXCLUDES(mu_);

  private:
    void runUpdate(const gateway::Command& cmd, const UpgradeBody& body, double target);
    void runSelfCheck(const Files& files) EXCLUDES(mu_);
    // Starts the program file in this process's place; returns the reason when it cannot.
    std::string restart(const Files& files);
    base::Error replaceProgram(const Files& files, double version);

    gateway::Router& router_;
    gateway::LiveConfig& cfg_;
    cloud::Api& api_;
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
    bool checked_ GUARDED_BY(mu_) = false;  // a completion has removed the marker
    std::thread selfCheck_;
    base::Lane worker_;
};

}  // namespace update
