// The terminal's configuration and identity record, its file config.json beside the program,
// the defaults completed at start, the machine code and the binding notice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"
#include "sysinfo/sysinfo.h"

namespace config {

// The local SSH server the console sessions go to when config.json names none.
inline constexpr char kDefaultSshPort[] = "22";
inline constexpr char kDefaultSshHost[] = "127.0.0.1";

// Field order is the file's key order. Optional switches are unset, true or false.
struct Config {
    std::string mqttHost;
    std::string mqttWsPort;
    std::string mqttWssPort;
    std::string mqttTopic;
    std::string mqttSign;
    bool mqttNoTls = false;
    std::string user;
    std::string machineCode;
    std::string deviceName;
    std::string terminalSecret;
    std::string mqttUsername;
    std::string mqttPassword;
    std::string apiBase;
    std::optional<bool> autoScheme;
    // "https" once the protocol probe has found the API over HTTPS: later probes never fall
    // back to plain HTTP.
    std::string apiScheme;
    std::optional<bool> sshEnabled;
    std::string sshPort;
    std::string sshHost;
    std::string sshHostFingerprint;
    // Not in the file: the base the protocol probe found in this run (cloud::resolveApiBase).
    std::string resolvedApiBase;

    // apiBase when set; else resolvedApiBase when set; else the default base.
    std::string effectiveApiBase() const;
    bool autoSchemeEnabled() const { return autoScheme.value_or(true); }
    bool sshOn() const { return sshEnabled.value_or(true); }
    std::string sshPortOrDefault() const { return sshPort.empty() ? kDefaultSshPort : sshPort; }
    std::string sshHostOrDefault() const { return sshHost.empty() ? kDefaultSshHost : sshHost; }

    bool operator==(const Config&) const = default;
};

// The build's service host (WOL_SERVICE_HOST); in builds with the tests, WOL_TEST_SERVICE_HOST
// from the environment when set.
std::string serviceHost();
// "https://" + serviceHost() + "/index.php/v2/".
std::string defaultApiBase();

// The program file's directory joined with "config.json" ("config.json" when the program path
// is unknown). Worked out once.
std::string configPath();

// The other state files, each named here and kept beside config.json: the program's folder.
inline constexpr char kTasksFile[] = "tasks_local.json";
inline constexpr char kUsedCredentialsFile[] = ".wol_used_credentials";
inline constexpr char kInstanceLockFile[] = ".wol_single.lock";
inline constexpr char kUpdateDownloadFile[] = ".wol_update_new";
inline constexpr char kUpdateMarkerFile[] = ".wol_update_pending";
inline constexpr char kUpdateSuccessFile[] = ".wol_update_ok";
inline constexpr char kUpdateRollbackFile[] = ".wol_update_rollback";
// The path of the state file `name` in the folder `dir`.
std::string stateFileIn(const std::string& dir, std::string_view name);
// The path of the state file `name` beside `configFile` (empty: configPath()).
std::string stateFileBeside(const std::string& configFile, std::string_view name);

// The longest config.json read: far above any real one (under a kilobyte), and little enough
// memory for a start-up to spend on a damaged one.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// Reads and decodes the file. Keys match exactly, else ignoring letter case; null leaves a field
// unset; a value of the wrong JSON type fails the whole file; a file larger than
// kMaxConfigBytes is not read. On error *out is left untouched.
base::Error loadConfig(const std::string& path, Config* out);

// The file's bytes: two-space indented, keys in field order, empty optional keys left out.
std::string encodeConfig(const Config& cfg);

// Replaces the file whole through path + ".tmp" (owner-only, flushed to disk); when the rename
// fails, writes `path` directly, so a system that refuses renames there still gets its save.
// One save at a time per file (config::LiveConfig::save takes turns). Text longer than
// kMaxConfigBytes (values the service sent of that size) is not written: a start would not
// read it. `ops` is replaceable so tests can make a step fail.
base::Error saveConfigTo(const std::string& path, const Config& cfg,
                         platform::FileOps& ops = platform::realFileOps());
// saveConfigTo(configPath(), cfg).
base::Error saveConfig(const Config& cfg);

// The first interface that is up, not loopback, with at least 6 address bytes that are not all
// zero, as lower-case hex pairs joined by ":".
base::Error primaryMacFrom(const std::vector<platform::NetInterface>& interfaces, std::string* mac);
base::Error primaryMacAddress(std::string* mac);

// MD5 of the MAC text followed by the host identifier.
std::string machineCode(const std::string& mac, const std::string& hostId);

// Fills what is missing: machine code, display name, SSH defaults, probing. `mac` supplies the
// primary MAC address (primaryMacAddress when not given); `hostName` the computer's name.
struct IdentitySources {
    std::function<base::Error(std::string*)> mac = primaryMacAddress;
    std::function<std::optional<std::string>()> hostName = platform::hostName;
};
base::Error ensureDefaults(Config& cfg, const sysinfo::SysInfo& info,
                           const IdentitySources& sources = {});

// The seven-line notice about config.json's keys and the current binding.
std::string bindNoticeText(const Config& cfg);
void printBindNotice(const Config& cfg);

}  // namespace config
