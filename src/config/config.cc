#include "config/config.h"

#include <cstdlib>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/build_settings.h"

namespace config {
namespace {

using Member = std::variant<std::string Config::*, bool Config::*, std::optional<bool> Config::*>;

// Ties a JSON key to a Config member; the type of the member pointer selects how the value is read
// and written.
struct Field {
    const char* key;
    Member member;
    // Heeded for strings only: a plain bool is always written, an optional one whenever it is set.
    bool omitEmpty;
};

// One row per field, in file order.
const Field kFields[] = {
    {"mqtt_host", &Config::mqttHost, false},
    {"mqtt_wsport", &Config::mqttWsPort, false},
    {"mqtt_wssport", &Config::mqttWssPort, false},
    {"mqtt_Topic", &Config::mqttTopic, false},
    {"mqtt_sign", &Config::mqttSign, false},
    {"mqtt_no_tls", &Config::mqttNoTls, false},
    {"user", &Config::user, false},
    {"jiqima", &Config::machineCode, false},
    {"devicename", &Config::deviceName, false},
    {"terminal_secret", &Config::terminalSecret, true},
    {"mqtt_username", &Config::mqttUsername, true},
    {"mqtt_password", &Config::mqttPassword, true},
    {"api_base", &Config::apiBase, true},
    {"auto_scheme", &Config::autoScheme, true},
    {"api_scheme", &Config::apiScheme, true},
    {"ssh_enabled", &Config::sshEnabled, true},
    {"ssh_port", &Config::sshPort, true},
    {"ssh_host", &Config::sshHost, true},
    {"ssh_host_fingerprint", &Config::sshHostFingerprint, true},
};

// The decoding table for one record: each key assigns into `cfg`.
std::vector<base::JsonField> decodingFields(Config& cfg) {
    // The entries hold pointers into `cfg`, which must therefore outlive the returned table.
    std::vector<base::JsonField> out;
    for (const auto& f : kFields) {
        // get_if returns a pointer to the member pointer, hence the two stars: one reaches the
        // member pointer, the other applies it to `cfg`.
        if (auto text = std::get_if<std::string Config::*>(&f.member)) {
            out.push_back({f.key, base::jsonText(f.key, &(cfg.**text))});
        } else if (auto flag = std::get_if<bool Config::*>(&f.member)) {
            out.push_back({f.key, base::jsonBool(f.key, &(cfg.**flag))});
        } else {
            auto opt = std::get<std::optional<bool> Config::*>(f.member);
            out.push_back({f.key, base::jsonOptionalBool(f.key, &(cfg.*opt))});
        }
    }
    return out;
}

base::Error decodeConfig(const std::string& text, Config* out) {
    auto parsed = base::parseJsonText<nlohmann::ordered_json>(text);
    if (parsed.error) {
        return parsed.error;
    }
    const nlohmann::ordered_json& doc = parsed.value;
    // Decoding into a fresh record keeps *out intact on an error. On success, keys absent from the
    // file take their defaults, not the values *out had before.
    Config cfg;
    // A file holding just null is accepted as a record of defaults, while an array or a number is
    // an error.
    if (!doc.is_null()) {
        if (!doc.is_object()) {
            return base::Error("json: cannot unmarshal " + base::jsonKindName(doc.type()) +
                               " into a configuration object");
        }
        if (auto err = base::decodeJsonFields(doc, decodingFields(cfg))) {
            return err;
        }
    }
    *out = std::move(cfg);
    return {};
}

}  // namespace

std::string serviceHost() {
    if constexpr (base::build::kServiceHostFromEnvironment) {
        const char* host = std::getenv("WOL_TEST_SERVICE_HOST");
        if (host != nullptr && *host != '\0') {
            return host;
        }
    }
    return base::build::kServiceHost;
}

std::string defaultApiBase() {
    return "https://" + serviceHost() + "/index.php/v2/";
}

std::string Config::effectiveApiBase() const {
    if (!apiBase.empty()) {
        return apiBase;
    }
    return resolvedApiBase.empty() ? defaultApiBase() : resolvedApiBase;
}

std::string stateFileIn(const std::string& dir, std::string_view name) {
    return (dir == "/" ? dir : dir + "/") + std::string(name);
}

std::string stateFileBeside(const std::string& configFile, std::string_view name) {
    return stateFileIn(platform::parentDirectory(configFile.empty() ? configPath() : configFile),
                       name);
}

std::string configPath() {
    static const std::string path = [] {
        // The error text is dropped, since an unknown program path falls back to config.json in
        // the working directory.
        std::string err;
        std::string program = platform::programPath(&err);
        return program.empty() ? std::string("config.json")
                               : platform::parentDirectory(program) + "/config.json";
    }();
    return path;
}

base::Error loadConfig(const std::string& path, Config* out) {
    std::string err;
    auto text = platform::readFileUpTo(path, kMaxConfigBytes, &err);
    if (!text) {
        return base::Error(err);
    }
    if (auto decodeErr = decodeConfig(*text, out)) {
        return base::Error::wrap("配置文件解析失败: ", decodeErr);
    }
    return {};
}

std::string encodeConfig(const Config& cfg) {
    // The ordered type keeps insertion order; the plain json type would sort the keys by name.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& f : kFields) {
        if (auto text = std::get_if<std::string Config::*>(&f.member)) {
            // An empty mqtt_host is written as "", an empty terminal_secret is left out.
            if (!f.omitEmpty || !(cfg.**text).empty()) {
                doc[f.key] = cfg.**text;
            }
        } else if (auto flag = std::get_if<bool Config::*>(&f.member)) {
            doc[f.key] = cfg.**flag;
        } else {
            const auto& opt = cfg.*std::get<std::optional<bool> Config::*>(f.member);
            // An unset switch stays out of the file and so is still unset when read back; an
            // explicit false is written.
            if (opt.has_value()) {
                doc[f.key] = *opt;
            }
        }
    }
    return base::jsonIndent(doc);
}

base::Error saveConfigTo(const std::string& path, const Config& cfg, platform::FileOps& ops) {
    const std::string bytes = encodeConfig(cfg);
    if (bytes.size() > kMaxConfigBytes) {
        return base::Error(fmt::format("配置文件将超过 {} 字节，未写入", kMaxConfigBytes));
    }
    platform::ReplaceOutcome replaced = platform::replaceFile(path, bytes, 0600, ops);
    if (replaced.failed != platform::ReplaceStep::Rename) {
        return replaced ? base::Error(replaced.error) : base::Error();
    }
    // The temporary file is gone already; the rename's error is the one worth telling.
    std::string directErr;
    bool direct = platform::writeFile(path, bytes, 0600, true, &directErr, ops);
    return direct ? base::Error() : base::Error(replaced.error);
}

base::Error saveConfig(const Config& cfg) {
    return saveConfigTo(configPath(), cfg);
}

base::Error primaryMacFrom(const std::vector<platform::NetInterface>& interfaces,
                           std::string* mac) {
    // The first match wins, so the order of the list decides the address and, through machineCode,
    // the identity of a terminal that has none yet.
    for (const auto& ni : interfaces) {
        if (!ni.up || ni.loopback || ni.hardwareAddr.size() < 6) {
            continue;
        }
        std::string text;
        for (auto b : ni.hardwareAddr) {
            // The separator goes before each byte but the first: "0a", then "0a:1b".
            text += text.empty() ? "" : ":";
            text += fmt::format("{:02x}", b);
        }
        // An all-zero six-byte address tells no machine apart, so the search goes on.
        if (text != "00:00:00:00:00:00") {
            *mac = text;
            return {};
        }
    }
    return base::Error("未找到可用网卡（已跳过环回与虚拟网卡）");
}

base::Error primaryMacAddress(std::string* mac) {
    std::string err;
    auto interfaces = platform::listInterfaces(&err);
    if (!interfaces) {
        return base::Error(err);
    }
    return primaryMacFrom(*interfaces, mac);
}

std::string machineCode(const std::string& mac, const std::string& hostId) {
    return base::md5Hex(mac + hostId);
}

base::Error ensureDefaults(Config& cfg, const sysinfo::SysInfo& info,
                           const IdentitySources& sources) {
    if (cfg.machineCode.empty()) {
        std::string mac;
        if (auto err = sources.mac(&mac)) {
            return base::Error::wrap("生成机器码失败: ", err);
        }
        cfg.machineCode = machineCode(mac, info.hostId);
    }
    if (cfg.deviceName.empty()) {
        auto name = sources.hostName();
        cfg.deviceName = name && !name->empty() ? *name : "unknown-device";
    }
    if (!cfg.sshEnabled.has_value()) {
        cfg.sshEnabled = true;
    }
    cfg.sshPort = cfg.sshPortOrDefault();
    cfg.sshHost = cfg.sshHostOrDefault();
    if (!cfg.autoScheme.has_value()) {
        cfg.autoScheme = true;
    }
    return {};
}

std::string bindNoticeText(const Config& cfg) {
    return "####  config.json 说明：\n"
           "####  1、user        绑定账号：修改后原账号将无法进行唤醒操作。\n"
           "####  2、jiqima      机器码\u3000：终端唯一标识，修改后原终端将无法进行唤醒操作。\n"
           "####  3、devicename  显示名称：修改后将同步更新到 Web 页面。\n"
           "####  4、terminal_secret 终端密钥：用于指令签名校验，请勿泄露。\n"
           "####  5、ssh_enabled SSH控制台：默认开启，关闭后 Web 端将无法建立 SSH 隧道。\n"
           "####  当前绑定账号：" +
           cfg.user + "  机器码：" + cfg.machineCode + "\n";
}

void printBindNotice(const Config& cfg) {
    base::print(bindNoticeText(cfg));
}

}  // namespace config
