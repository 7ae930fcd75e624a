#include <fmt/format.h>

#include "gateway/device_sync.h"

namespace gateway {
namespace {

using Json = nlohmann::json;

constexpr std::int64_t kUploadInterval = 300;
constexpr int kUploadJitter = 30;
constexpr std::int64_t kSecretRetryInterval = 300;
// In seconds, like the other intervals here: 21600 is six hours.
constexpr std::int64_t kConfigSyncInterval = 21600;
constexpr std::int64_t kResubInterval = 300;

}  // namespace

DeviceSync::DeviceSync(config::LiveConfig& cfg, Connection& conn, cloud::Api& api,
                       const base::Clock& clock, EndProcess endProcess, Collector collect)
    : cfg_(cfg),
      conn_(conn),
      api_(api),
      clock_(clock),
      endProcess_(std::move(endProcess)),
      collect_(collect ? std::move(collect) : [] { return sysinfo::collectSysInfo(); }) {}

DeviceSync::~DeviceSync() {
    stop();
}

// Called by Gateway's destructor and then again by this class's own, so stopping must stay
// repeatable.
void DeviceSync::stop() {
    background_.stop();
}

std::int64_t DeviceSync::lastUploadAt() {
    base::MutexLock lock(mu_);
    return lastUpload_;
}

std::int64_t DeviceSync::lastConfigSyncAt() {
    base::MutexLock lock(mu_);
    return lastConfigSync_;
}

// ---- Terminal information upload --------------------------------------------------------------

void DeviceSync::uploadInBackground() {
    {
        // One waiting upload serves every refusal until it starts: it fetches the same secret.
        base::MutexLock lock(mu_);
        if (backgroundQueued_) {
            return;
        }
        backgroundQueued_ = true;
    }
    background_.post([this] {
        {
            base::MutexLock lock(mu_);
            // Cleared before the upload, not after it: a refusal that comes while this upload runs
            // queues one more, which the lane runs next.
            backgroundQueued_ = false;
        }
        uploadSysInfo();
    });
}

// Runs on the watch loop, the background lane or a command handler, with no lock held while it
// collects and posts. lastUpload_ moves only on code 200, so after a failure the periodic upload
// stays due.
void DeviceSync::uploadSysInfo() {
    {
        base::MutexLock lock(mu_);
        if (uploading_) {
            return;
        }
        uploading_ = true;
    }
    // Covers every return below. A flag left set would turn all later uploads away at the check
    // above.
    base::AtScopeExit clear([this] {
        base::MutexLock lock(mu_);
        uploading_ = false;
    });

    const sysinfo::SysInfo fresh = collect_();
    auto resp = api_.post("Api/update_device", cloud::buildDevicePayload(cfg_.snapshot(), fresh));
    if (resp.error) {
        if (!api_.cancelled()) {  // a stop cut it short: nothing to tell
            base::logLine("[同步] 上报终端信息失败: " + resp.error.message());
        }
        return;
    }
    const Json* data = cloud::responseData(resp.value);
    const std::int64_t code = cloud::responseCode(resp.value);
    if (code == 200) {
        {
            base::MutexLock lock(mu_);
            lastUpload_ = clock_.unixSeconds();
        }
        base::logLine("[同步] 终端信息已同步。");
        syncTerminalSecret(data);
        if (afterUpload_) {
            afterUpload_();
        }
        return;
    }
    base::logLine(fmt::format("[同步] 终端信息同步失败: code={} msg={}", code,
                              cloud::responseMsg(resp.value)));
    // The code is read a second time, on the data part: the outer one says the upload failed, an
    // inner -1 that the account binding is gone.
    if (data != nullptr && cloud::responseCode(*data) == -1) {
        {
            base::MutexLock lock(mu_);
            // Set before the end is asked for, so handleUpload finds it once this call returns and
            // sends no answer.
            unbound_ = true;
        }
        endProcess_(1, [] {
            base::logLine("[同步] 该终端已与账号失去绑定关系（可能已被解绑/封禁），终端退出运行。");
            base::println(
                "######## 终端已解绑，停止运行。如需重新绑定，请编辑 config.json 后重启。");
        });
    }
}

void DeviceSync::syncTerminalSecret(const Json* data) {
    const std::string secret = cloud::issuedSecret(data);
    if (secret.empty()) {
        return;
    }
    bool changed = false;
    cfg_.change([&](config::Config& c) {
        changed = secret != c.terminalSecret;
        c.terminalSecret = secret;
    });
    if (!changed) {
        return;
    }
    if (auto err = cfg_.save()) {
        base::logLine("[配置] 终端密钥写入 config.json 失败: " + err.message());
    } else {
        base::logLine("[配置] 已获取并保存终端独立密钥。");
    }
}

void DeviceSync::registerWith(Router& router) {
    router.handle(kUploadCommand, [this](const Command&) { return handleUpload(); });
}

Answer DeviceSync::handleUpload() {
    uploadSysInfo();
    {
        base::MutexLock lock(mu_);
        if (unbound_) {
            return std::nullopt;  // the terminal is ending: nothing more goes out
        }
    }
    return "指令正确：设备信息已同步。";
}

// ---- Periodic duties --------------------------------------------------------------------------

void DeviceSync::runPeriodicDuties(BrokerClient& client, const std::string& commandTopic,
                                   std::stop_token stop) {
    const std::int64_t now = clock_.unixSeconds();
    if (cfg_.snapshot().terminalSecret.empty()) {
        bool due = false;
        {
            base::MutexLock lock(retryMu_);
            due = now - lastSecretRetry_ >= kSecretRetryInterval;
            if (due) {
                lastSecretRetry_ = now;
            }
        }
        if (due) {
            uploadSysInfo();
        }
    }
    const int jitter = base::randInt(kUploadJitter);
    if (!stop.stop_requested() && now - lastUploadAt() >= kUploadInterval + jitter) {
        uploadSysInfo();
    }
    if (!stop.stop_requested() && now - lastConfigSyncAt() >= kConfigSyncInterval) {
        refreshMqttConfig();
    }
    if (!stop.stop_requested() && now - conn_.lastResubAt() >= kResubInterval) {
        conn_.resubscribe(client, commandTopic, stop);
    }
}

// ---- Broker settings refresh ------------------------------------------------------------------

void DeviceSync::refreshMqttConfig() {
    base::logLine("[MQTT] 定时同步 MQTT 服务器配置 ...");
    auto resp = api_.post("Api/get_config_mqtt", Json::object());
    if (resp.error) {
        if (!api_.cancelled()) {
            base::logLine("[MQTT] 同步配置失败: " + resp.error.message());
        }
        return;
    }
    if (cloud::responseCode(resp.value) != 200) {
        base::logLine("[MQTT] 同步配置失败: " + cloud::responseMsg(resp.value));
        return;
    }
    const Json* data = cloud::responseData(resp.value);
    auto mqtt = data != nullptr ? data->find("mqtt") : Json::const_iterator();
    if (data == nullptr || mqtt == data->end() || !mqtt->is_object()) {
        return;
    }
    const Json& m = *mqtt;
    const std::string host = cloud::textField(&m, "mqtt_host");
    if (host.empty()) {
        {
            base::MutexLock lock(mu_);
            lastConfigSync_ = clock_.unixSeconds();
        }
        base::logLine("[MQTT] 同步配置失败：服务端未返回 mqtt_host，保留现有配置。");
        return;
    }
    bool reconnect = false;
    cfg_.change([&](config::Config& c) {
        const config::Config before = c;
        cloud::takeBrokerSettings(c, m);
        reconnect = c.mqttHost != before.mqttHost ||
                    (!c.mqttSign.empty() && c.mqttSign != before.mqttSign) ||
                    c.mqttUsername != before.mqttUsername || c.mqttPassword != before.mqttPassword;
    });
    {
        base::MutexLock lock(mu_);
        lastConfigSync_ = clock_.unixSeconds();
    }
    if (reconnect) {
        conn_.requestReconnect();
    }
    if (auto err = cfg_.save()) {
        base::logLine("[配置] MQTT 服务器配置写入 config.json 失败: " + err.message());
    }
}

}  // namespace gateway
