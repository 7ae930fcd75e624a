// Enrolment at start: broker settings, version check, account binding and registration.
#include <cmath>

#include <fmt/format.h>

#include "cloud/cloud.h"
#include "platform/platform.h"

namespace cloud {
namespace {

constexpr std::int64_t kBindCodeRequired = -101;

// "服务端返回 code=%d" stands in for an empty or bare "fail" reason.
std::string reasonOrCode(const std::string& reason, std::int64_t code) {
    if (reason.empty() || reason == "fail") {
        return fmt::format("服务端返回 code={}", code);
    }
    return reason;
}

// Later keys win when not empty.
std::string reasonFrom(const Json& resp, std::initializer_list<const char*> dataKeys) {
    // The top-level msg is the starting point and each filled data key replaces it, so the order
    // of the list is a ranking: with {"error", "msg"}, data.msg beats data.error, which beats the
    // outer msg.
    std::string reason = responseMsg(resp);
    const Json* data = responseData(resp);
    for (const char* key : dataKeys) {
        std::string v = textField(data, key);
        if (!v.empty()) {
            reason = v;
        }
    }
    // The fallback looks at the winner only: if that is "fail" and the code is 500, the text
    // becomes "服务端返回 code=500".
    return reasonOrCode(reason, responseCode(resp));
}

}  // namespace

UpdateOffer readUpdateOffer(const Json* data) {
    UpdateOffer offer;
    offer.version = numberField(data, "zhongduanver").value_or(0);
    // The top-level release is the x86 program; another architecture takes only its own package.
    if (topLevelReleaseFits()) {
        offer.url = textField(data, "zhongduandown");
        offer.sha256 = textField(data, "zhongduansha256");
    }
    const std::string key = packageKey();
    auto packages = data != nullptr ? data->find("packages") : Json::const_iterator();
    // The null test must come first: for null `data` the iterator above belongs to no container
    // and can't be compared.
    if (data == nullptr || key.empty() || packages == data->end() || !packages->is_array()) {
        return offer;
    }
    for (const auto& entry : *packages) {
        if (!entry.is_object() || textField(&entry, "platform") != key) {
            continue;
        }
        // An empty or missing field leaves the value read earlier, so an entry without a version
        // keeps the top-level one.
        if (std::string url = textField(&entry, "url"); !url.empty()) {
            offer.url = url;
        }
        if (std::string sha = textField(&entry, "sha256"); !sha.empty()) {
            offer.sha256 = sha;
        }
        // A size beyond int64 (no file has one) counts as absent.
        if (double size = numberField(&entry, "size").value_or(0); size > 0 && size < 9.2e18) {
            offer.size = static_cast<std::int64_t>(std::trunc(size));
        }
        if (double version = numberField(&entry, "version").value_or(0); version > 0) {
            offer.version = version;
        }
        break;
    }
    return offer;
}

namespace {

// One line to the console, written at once as base::println does.
void printLine(const Console& console, std::string_view text) {
    std::string line(text);
    line += '\n';
    console.print(line);
}

void printVersionCheck(const Console& console, const Json* data, UpdateOffer& offer) {
    const double latest = numberField(data, "zhongduanver").value_or(0);
    if (latest > base::kProgramVersion) {
        offer.available = topLevelReleaseFits() || !offer.url.empty();
        console.print(fmt::format(
            "【检查更新】当前版本 {:.1f}，服务器最新版本 {:.1f}，请前往 {} 下载更新。\n",
            base::kProgramVersion, latest, textField(data, "zhongduandown")));
        printLine(console, "【请注意】旧版终端无法执行新签名协议的指令，强烈建议升级。");
    } else {
        console.print(
            fmt::format("【检查更新】当前版本 {:.1f} 已是最新。\n", base::kProgramVersion));
    }
}

void printApiBase(const Console& console, const std::string& base) {
    printLine(console, "云端接口地址： " + base);
    if (base.rfind("http://", 0) == 0) {
        printLine(console, "  ↳ 服务器未提供可用 HTTPS，当前为明文传输（指令签名仍生效）。");
        printLine(
            console,
            "    如需强制 HTTPS，请配置 api_base 为 https:// 开头的地址并在服务器上部署有效证书。");
    }
}

// Registers the terminal, asking for a bind code once when the service demands one.
ApiResult registerDevice(Api& api, const Console& console, Json payload) {
    auto resp = api.post("Api/add_device", payload);
    if (!resp.error && responseCode(resp.value) == kBindCodeRequired) {
        console.print("注册新终端需要绑定码，请到官网【个人中心】生成（10分钟内有效）并在此输入：");
        payload["app_bindcode"] = console.readWord().value_or("");
        resp = api.post("Api/add_device", payload);
    }
    if (resp.error) {
        resp.error = base::Error::wrap("注册终端失败: ", resp.error);
    }
    return resp;
}

void takeIssuedSecret(const Console& console, config::Config& cfg, const Json* data) {
    const std::string secret = issuedSecret(data);
    if (!secret.empty() && secret != cfg.terminalSecret) {
        cfg.terminalSecret = secret;
        printLine(console, "#### 已获取终端独立密钥，指令签名将使用该密钥校验。");
    }
}

// No error when the service accepts the account name; else the service's reason as the text,
// or the exchange's error.
base::Error checkUser(Api& api, const std::string& user) {
    auto resp = api.post("Api/checkuser", {{"user", user}});
    if (resp.error) {
        return resp.error;
    }
    if (responseCode(resp.value) == 200) {
        return {};
    }
    return base::Error(reasonFrom(resp.value, {"msg", "error", "field_error"}));
}

}  // namespace

void takeBrokerSettings(config::Config& cfg, const Json& mqtt) {
    cfg.mqttHost = textField(&mqtt, "mqtt_host");
    cfg.mqttWsPort = textField(&mqtt, "mqtt_wsport");
    cfg.mqttWssPort = textField(&mqtt, "mqtt_wssport");
    cfg.mqttTopic = textField(&mqtt, "mqtt_Topic");
    cfg.mqttSign = textField(&mqtt, "mqtt_sign");
    cfg.mqttUsername = textField(&mqtt, "mqtt_username");
    cfg.mqttPassword = textField(&mqtt, "mqtt_password");
}

std::string issuedSecret(const Json* data) {
    std::string secret = textField(data, "secret");
    return secret.empty() ? textField(data, "terminal_secret") : secret;
}

std::string packageKey() {
    const std::string arch = platform::buildArch();
    if (arch == "amd64") {
        return platform::buildOs() + "_x64";
    }
    if (arch == "386") {
        return platform::buildOs() + "_x86";
    }
    if (arch == "arm64") {
        return platform::buildOs() + "_arm64";
    }
    if (arch == "arm") {
        return platform::buildOs() + "_armhf";
    }
    return "";
}

bool topLevelReleaseFits() {
    const std::string arch = platform::buildArch();
    return arch == "amd64" || arch == "386";
}

Json buildDevicePayload(const config::Config& cfg, const sysinfo::SysInfo& info) {
    return Json{
        {"user", cfg.user},
        {"jiqima", cfg.machineCode},
        {"os", info.os},
        {"os_name", info.platform},
        {"os_structure", info.arch},
        {"cpu", info.cpuUsage},
        {"moneny", info.memSummary},
        {"DeviceMoneny", info.memTotalMb},
        {"DeviceCore", info.cpuLogical},
        {"pcname", cfg.deviceName},
        {"hostID", info.hostId},
        {"other", sysinfo::otherText(info)},
        {"app_ver", base::kProgramVersion},
        {"capabilities", "wake,secret,ssh,tasks"},
    };
}

base::Error bindAccount(Api& api, config::Config& cfg, const EnrolSeams& seams) {
    const Console& console = seams.console;
    if (!cfg.user.empty()) {
        if (auto err = checkUser(api, cfg.user)) {
            if (err.kind() == base::ErrorKind::ServiceAway) {
                // Not the account's fault: the saved one stays, and the advice to edit it is
                // left out.
                return base::Error::wrap(fmt::format("绑定账号校验失败({})：", cfg.user), err);
            }
            return base::Error(
                fmt::format("绑定账号校验失败({})：{}，请编辑 config.json 修正 user 配置项",
                            cfg.user, err.message()));
        }
        printLine(console, "账号： " + cfg.user);
        return {};
    }
    for (;;) {
        console.print("请输入此终端设备要绑定到的账号（若无账号，请先到官网免费注册）：");
        auto word = console.readWord();
        if (!word) {
            if (!api.cancelled()) {
                printLine(console, kNoAccountEntered);
            }
            return base::Error(kNoAccountEntered, base::ErrorKind::NoInput);
        }
        if (auto err = checkUser(api, *word)) {
            if (api.cancelled()) {
                // The terminal is stopping, which is no sign of the service being away.
                return base::Error(err.message());
            }
            printLine(console, "绑定失败，错误原因：" + err.message());
            printLine(console, "请重新输入绑定账号。如无账号，请先到官网注册。");
            continue;
        }
        cfg.user = *word;
        if (auto err = config::saveConfigTo(seams.configFile, cfg)) {
            base::logLine("[Main] 账号保存失败（继续运行）: " + err.message());
        } else {
            printLine(console, "#### 账号已保存到 config.json，下次启动无需重输。");
        }
        return {};
    }
}

base::Result<UpdateOffer> bootstrapFromServer(config::Config& cfg, const sysinfo::SysInfo& info,
                                              Api& api, const EnrolSeams& seams) {
    using R = base::Result<UpdateOffer>;
    const Console& console = seams.console;
    printApiBase(console, cfg.effectiveApiBase());

    auto conf = api.post("Api/get_config_mqtt", Json::object());
    if (conf.error) {
        return R::failure(base::Error::wrap("获取服务器配置失败: ", conf.error));
    }
    if (responseCode(conf.value) != 200) {
        return R::failure(base::Error("获取服务器 MQTT 配置失败: " + responseMsg(conf.value)));
    }
    static const Json kEmptyObject = Json::object();
    const Json* data = responseData(conf.value);
    if (data == nullptr) {
        data = &kEmptyObject;
    }
    UpdateOffer offer = readUpdateOffer(data);
    printVersionCheck(console, data, offer);

    auto mqtt = data->find("mqtt");
    if (mqtt == data->end() || !mqtt->is_object()) {
        return R::failure(base::Error("服务器未返回 MQTT 配置"));
    }
    takeBrokerSettings(cfg, *mqtt);

    if (auto err = bindAccount(api, cfg, seams)) {
        return R::failure(err);
    }

    auto reg = registerDevice(api, console, buildDevicePayload(cfg, info));
    if (reg.error) {
        return R::failure(reg.error);
    }
    if (responseCode(reg.value) != 200) {
        return R::failure(base::Error("注册终端失败: " + reasonFrom(reg.value, {"error", "msg"})));
    }
    const Json* regData = responseData(reg.value);
    takeIssuedSecret(console, cfg, regData);
    if (std::string msg = textField(regData, "msg"); !msg.empty()) {
        console.print(fmt::format("【注册】【账号:{}】{}\n", cfg.user, msg));
    }
    if (auto err = config::saveConfigTo(seams.configFile, cfg)) {
        base::logLine("[Main] 配置保存失败: " + err.message());
    }
    return {offer, {}};
}

}  // namespace cloud
