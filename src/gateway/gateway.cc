/*
 * Holds a broker connection open, checks the commands that arrive on it and runs the handler
 * registered for each code, and between them uploads terminal information and refreshes broker
 * settings. run repeats connectAndWatch, whose watch tick drives the periodic duties, while the
 * client's callbacks lead to onConnected and handleMessage. mu_ guards the configuration, the
 * current client and the shared flags and times; network calls work on copies taken under it, with
 * the lock released. On a stop the on-connect duty must finish before the offline status goes out,
 * and the destructor waits for detached tasks.
 */
#include "gateway/gateway.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "cloud/cloud.h"
#include "platform/platform.h"

namespace gateway {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Commands carry their time in milliseconds and server credentials in seconds, so the same five
// minutes is 300000 here and 300 below.
constexpr std::int64_t kCommandWindowMillis = 300000;
constexpr std::int64_t kCredentialWindowSeconds = 300;
constexpr std::int64_t kUploadInterval = 300;
constexpr int kUploadJitter = 30;
constexpr std::int64_t kSecretRetryInterval = 300;
constexpr std::int64_t kConfigSyncInterval = 21600;
constexpr std::int64_t kResubInterval = 300;
// The least number of seconds between two accepted wakes, see acceptWakeNow.
constexpr std::int64_t kWakeInterval = 5;
constexpr std::int32_t kUploadCode = 100002;

// Drops the sign, so the time windows refuse a stamp too far in the future just as one too old.
std::int64_t absDiff(std::int64_t a, std::int64_t b) {
    return a > b ? a - b : b - a;
}

base::Error decodeServerCode(const OJson& v, ServerCode* out) {
    return base::decodeJsonObject(
        v, "servercode", "ServerCode",
        {
            {"code", base::jsonInt32("code", &out->Code)},
            {"msg", base::jsonText("msg", &out->Msg)},
            {"server_token", base::jsonText("server_token", &out->ServerToken)},
            {"server_token_v2", base::jsonText("server_token_v2", &out->ServerTokenV2)},
            {"server_time", base::jsonInt64("server_time", &out->ServerTime)},
        });
}

}  // namespace

std::string brokerURL(const config::Config& cfg) {
    if (cfg.MqttNoTLS) {
        return "ws://" + cfg.MqttHost + ":" + (cfg.MqttWsPort.empty() ? "8083" : cfg.MqttWsPort) +
               "/mqtt";
    }
    return "wss://" + cfg.MqttHost + ":" + (cfg.MqttWssPort.empty() ? "8084" : cfg.MqttWssPort) +
           "/mqtt";
}

// Smaller units are kept even when zero: 59 gives "59s", 60 gives "1m0s", and 3725 gives "1h2m5s"
// (3725 / 3600 = 1, the remaining 125 / 60 = 2, 3725 % 60 = 5).
std::string goDuration(std::chrono::seconds d) {
    long long s = d.count();
    if (s < 60) {
        return std::to_string(s) + "s";
    }
    if (s < 3600) {
        return fmt::format("{}m{}s", s / 60, s % 60);
    }
    return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

// Decodes into a local Command and moves it out only when every field was accepted, so after an
// error *out is as the caller left it.
base::Error decodeCommand(const std::string& payload, Command* out) {
    auto parsed = base::parseJsonText<OJson>(payload);
    if (parsed.error) {
        return parsed.error;
    }
    const OJson& doc = parsed.value;
    Command c;
    // The task is only checked to be an object and kept as JSON; its own fields are not examined
    // here.
    auto task = [&c](const OJson& v) {
        if (!v.is_object()) {
            return base::jsonTypeError(v, "task", "ScheduleTask");
        }
        c.Task = v;
        return base::Error();
    };
    auto server = [&c](const OJson& v) { return decodeServerCode(v, &c.Server); };
    base::Error err =
        base::decodeJsonObject(doc, "", "Command",
                               {
                                   {"code", base::jsonInt32("code", &c.Code)},
                                   {"type", base::jsonText("type", &c.Type)},
                                   {"jiqima", base::jsonText("jiqima", &c.Jiqima)},
                                   {"user", base::jsonText("user", &c.User)},
                                   {"sign", base::jsonText("sign", &c.Sign)},
                                   {"sign_v2", base::jsonText("sign_v2", &c.SignV2)},
                                   {"time", base::jsonInt64("time", &c.Time)},
                                   {"mac", base::jsonText("mac", &c.Mac)},
                                   {"ack_token", base::jsonText("ack_token", &c.AckToken)},
                                   {"task", task},
                                   {"task_id", base::jsonInt32("task_id", &c.TaskID)},
                                   {"sid", base::jsonText("sid", &c.Sid)},
                                   {"ssh_user", base::jsonText("ssh_user", &c.SshUser)},
                                   {"ssh_pass", base::jsonText("ssh_pass", &c.SshPass)},
                                   {"ssh_privkey", base::jsonText("ssh_privkey", &c.SshPrivKey)},
                                   {"ssh_key", base::jsonText("ssh_key", &c.SshKey)},
                                   {"cols", base::jsonInt32("cols", &c.Cols)},
                                   {"rows", base::jsonInt32("rows", &c.Rows)},
                                   {"url", base::jsonText("url", &c.URL)},
                                   {"sha256", base::jsonText("sha256", &c.SHA256)},
                                   {"size", base::jsonInt64("size", &c.PkgSize)},
                                   {"version", base::jsonFloat64("version", &c.ToVer)},
                                   {"servercode", server},
                               });
    if (err) {
        return err;
    }
    *out = std::move(c);
    return {};
}

// The key serves twice, inside the signed text and as the HMAC key: user "u1", key "k" and time
// 1000 sign "u1_k_1000". An empty key or signature fails before anything is hashed, so a terminal
// without a sign accepts no command.
bool verifyUserSignWith(const std::string& key, const std::string& user,
                        const std::string& signature, std::int64_t timeMillis) {
    if (key.empty() || signature.empty()) {
        return false;
    }
    std::string message = user + "_" + key + "_" + std::to_string(timeMillis);
    return base::constantTimeEqual(signature, base::hmacSha256Hex(message, key));
}

// The signed text is joined by bars: type "T", user "u1", jiqima "j1", mac "AA:BB" and time 1700
// give "T|u1|j1|aa:bb|1700". The signing side must build exactly the same text.
bool verifyServerToken(const config::Config& cfg, const std::string& type, const std::string& mac,
                       std::int64_t serverTime, const std::string& token) {
    if (cfg.TerminalSecret.empty() || token.empty()) {
        return false;
    }
    std::string message = type + "|" + cfg.User + "|" + cfg.Jiqima;
    // Without a mac the whole part is left out, not left empty: the text is then "T|u1|j1|1700".
    if (!mac.empty()) {
        message += "|" + base::asciiLower(mac);
    }
    message += "|" + std::to_string(serverTime);
    return base::constantTimeEqual(token, base::hmacSha256Hex(message, cfg.TerminalSecret));
}

// ---- Gateway ----------------------------------------------------------------------------------

Gateway::Gateway(config::Config& cfg, sysinfo::SysInfo sys, Timing timing, const base::Clock& clock)
    : cfg_(cfg), sys_(std::move(sys)), timing_(timing), clock_(clock), factory_(makePahoClient) {
    registerHandler(kUploadCode, [](Gateway& g, const Command& c) { g.handleUpload(c); });
}

// Detached tasks hold a pointer to this object, so it must not go away before the last has counted
// itself out. The wait releases tasksMu_, which they need for that.
Gateway::~Gateway() {
    base::MutexLock lock(tasksMu_);
    tasksDone_.wait(tasksMu_.native(), [this]() REQUIRES(tasksMu_) { return runningTasks_ == 0; });
}

// A code registered again replaces its earlier route. routes_ has no lock and handleMessage reads
// it, so registration belongs before run.
void Gateway::registerHandler(std::int32_t code, Handler handler, bool ownThread) {
    routes_[code] = Route{std::move(handler), ownThread};
}

void Gateway::startDetached(std::function<void()> work) {
    {
        base::MutexLock lock(tasksMu_);
        // Counted before the thread exists; counted inside it, the destructor could see zero while
        // the task was still about to start.
        ++runningTasks_;
    }
    std::thread([this, work = std::move(work)] {
        work();
        base::MutexLock lock(tasksMu_);
        --runningTasks_;
        // Notified under the lock, so the destructor cannot wake, see zero and destroy tasksDone_
        // before this call is over.
        tasksDone_.notify_all();
    }).detach();
}

config::Config Gateway::cfgSnapshot() {
    base::MutexLock lock(mu_);
    return cfg_;
}

void Gateway::releaseClient() {
    // Lives longer than the locked block, so if this is the last reference the client is destroyed
    // with mu_ free. Its callbacks take mu_, and a destructor waiting for them under the lock
    // would never end.
    std::shared_ptr<BrokerClient> last;
    {
        base::MutexLock lock(mu_);
        last.swap(client_);
    }
}

// The returned reference keeps the client alive for the caller even if a reconnect replaces
// client_ meanwhile.
std::shared_ptr<BrokerClient> Gateway::clientSnapshot() {
    base::MutexLock lock(mu_);
    return client_;
}

// Both parts are read under one lock, so a settings refresh cannot give a prefix from one version
// and a user from another.
std::pair<std::string, std::string> Gateway::baseTopic() {
    base::MutexLock lock(mu_);
    return {cfg_.MqttTopic, cfg_.User};
}

// The caller must hold mu_. With topic "t/", user "u1" and jiqima "j1" the result is
// "t/u1/Status/j1"; the separators before the user come from MqttTopic itself.
std::string Gateway::statusTopicLocked() {
    return cfg_.MqttTopic + cfg_.User + "/Status/" + cfg_.Jiqima;
}

std::string Gateway::statusTopic() {
    base::MutexLock lock(mu_);
    return statusTopicLocked();
}

// The caller must hold mu_. The ordered JSON type keeps the keys in the order written here.
std::string Gateway::statusPayloadLocked(int status) {
    OJson msg = {{"jiqima", cfg_.Jiqima},
                 {"pcname", cfg_.Devicename},
                 {"status", status},
                 {"time", clock_.unixSeconds()}};
    return base::jsonCompactOrdered(msg);
}

std::string Gateway::statusPayload(int status) {
    base::MutexLock lock(mu_);
    return statusPayloadLocked(status);
}

void Gateway::publishStatusOn(const std::shared_ptr<BrokerClient>& client, int status) {
    if (!client) {
        return;
    }
    // Published retained, so the broker also hands the latest status to those who subscribe later.
    if (auto err = client->publish(statusTopic(), statusPayload(status), true)) {
        base::logLine("[状态] 发布失败: " + err.message());
    }
}

std::int64_t Gateway::lastUploadAt() {
    base::MutexLock lock(mu_);
    return lastUpload_;
}
std::int64_t Gateway::lastConfigSyncAt() {
    base::MutexLock lock(mu_);
    return lastConfigSync_;
}
std::int64_t Gateway::lastResubAt() {
    base::MutexLock lock(mu_);
    return lastResub_;
}

// ---- Connection loop --------------------------------------------------------------------------

void Gateway::run(std::stop_token stop) {
    std::chrono::seconds delay = timing_.firstRetryDelay;
    for (;;) {
        base::Error err = connectAndWatch(stop);
        // No error means an orderly stop; a lost connection, a failed connect and a settings
        // change all come back as errors and lead to another round.
        if (!err) {
            break;
        }
        base::logLine(
            fmt::format("[MQTT] 连接中断: {}，{} 后重连 ...", err.message(), goDuration(delay)));
        if (!base::sleepFor(stop, delay)) {
            break;
        }
        // Doubles up to the limit: with a first delay of 5 seconds and a limit of 60 the waits are
        // 5, 10, 20, 40, 60, 60.
        delay = std::min(delay * 2, timing_.maxRetryDelay);
    }
    base::logLine("[MQTT] 终端已停止运行。");
}

base::Error Gateway::connectAndWatch(std::stop_token stop) {
    std::string commandTopic;
    BrokerSettings settings;
    {
        base::MutexLock lock(mu_);
        commandTopic = cfg_.MqttTopic + cfg_.User;
        settings.url = brokerURL(cfg_);
        settings.willTopic = statusTopicLocked();
        // The broker publishes this if the connection breaks without a disconnect. Its time is
        // therefore that of the connection attempt, not of the loss.
        settings.willPayload = statusPayloadLocked(0);
        settings.username = cfg_.MqttUsername;
        settings.password = cfg_.MqttPassword;
        // Cleared under the same lock that reads the settings. A refresh changes both together, so
        // it is either already in these settings or sets the flag again for the watch loop.
        needReconnect_ = false;
    }
    // An MQTT broker drops a client when another connects under the same ID; the random tail keeps
    // terminals from pushing each other off.
    settings.clientId =
        "tarmo_wol_" + base::randomString(10 + static_cast<std::size_t>(base::randInt(6)));
    base::logLine(fmt::format("[MQTT] 客户端[{}] 连接服务器[{}]", settings.clientId, settings.url));

    // The topic is captured by value, so this connection subscribes to the topic it was set up
    // with even if a refresh changes the configuration meanwhile.
    auto client = factory_(
        settings, [this, commandTopic] { onConnected(commandTopic); },
        [this](const std::string&, const std::string& payload) { handleMessage(payload); });
    {
        base::MutexLock lock(mu_);
        // Must be stored before connect: the on-connect duty takes its client from client_ and
        // could otherwise find none, or the previous one.
        client_ = client;
    }
    if (auto err = client->connect()) {
        return base::Error::wrap("连接失败: ", err);
    }

    while (base::sleepFor(stop, timing_.watchTick)) {
        if (!client->isConnected()) {
            client->disconnect(std::chrono::milliseconds(100));
            return base::Error("连接已丢失");
        }
        bool reconnect = false;
        {
            base::MutexLock lock(mu_);
            // Copied out so that the disconnect below runs without mu_, which the client's
            // callbacks need.
            reconnect = needReconnect_;
        }
        if (reconnect) {
            client->disconnect(std::chrono::milliseconds(100));
            return base::Error("服务端 MQTT 配置已变更，触发重连");
        }
        runPeriodicDuties(client, commandTopic);
    }
    finishConnectDuties();
    // A client that is not connected cannot deliver the offline status; the broker's copy of
    // the will says it instead.
    if (client->isConnected()) {
        // An orderly disconnect makes the broker discard the will, so the offline status has to be
        // published before it.
        publishStatusOn(client, 0);
    }
    client->disconnect(std::chrono::milliseconds(250));
    return {};
}

void Gateway::onConnected(const std::string& commandTopic) {
    {
        base::MutexLock lock(mu_);
        // The test and the count share one lock with finishConnectDuties: a duty is either counted
        // in time and waited for, or sees stopping_ and does nothing.
        if (stopping_) {
            return;  // the offline status is about to go out; "online" must not follow it
        }
        ++connectDuties_;
    }
    subscribeAndAnnounce(commandTopic);
    base::MutexLock lock(mu_);
    --connectDuties_;
    connectDutiesDone_.notify_all();
}

// A stop signal can arrive while the on-connect duty of a connection just made is still
// subscribing or announcing "online"; the stop path waits for it, so its offline status comes
// last and nothing is logged after the final line.
void Gateway::finishConnectDuties() {
    base::MutexLock lock(mu_);
    // Set before the wait, which releases mu_: a connection reported during the wait then turns
    // back and does not raise the count again.
    stopping_ = true;
    connectDutiesDone_.wait(mu_.native(), [this]() REQUIRES(mu_) { return connectDuties_ == 0; });
}

void Gateway::subscribeAndAnnounce(const std::string& commandTopic) {
    base::logLine("[MQTT] 连接成功，订阅主题：" + commandTopic);
    auto client = clientSnapshot();
    if (!client) {
        return;
    }
    // A failure is only logged here; the periodic resubscribe asks for the same topic again.
    if (auto err = client->subscribe(commandTopic)) {
        base::logLine("[MQTT] 订阅失败: " + err.message());
    }
    publishStatusOn(client, 1);
}

void Gateway::runPeriodicDuties(const std::shared_ptr<BrokerClient>& client,
                                const std::string& commandTopic) {
    // One reading serves all the duties of this tick, however long an upload among them takes.
    const std::int64_t now = clock_.unixSeconds();
    bool secretMissing = false;
    {
        base::MutexLock lock(mu_);
        secretMissing = cfg_.TerminalSecret.empty();
    }
    if (secretMissing) {
        bool due = false;
        {
            base::MutexLock lock(uploadMu_);
            due = now - lastSecretRetry_ >= kSecretRetryInterval;
            if (due) {
                // Noted before the upload and whatever its outcome, so a server that gives no
                // secret is asked for this reason at most once in 300 seconds.
                lastSecretRetry_ = now;
            }
        }
        if (due) {
            uploadSysInfo();
        }
    }
    const int jitter = base::randInt(kUploadJitter);
    // A last upload at 1000 with a jitter of 12 is due once now reaches 1312. A failed upload does
    // not move lastUpload_, so it is due again on a later tick.
    if (now - lastUploadAt() >= kUploadInterval + jitter) {
        uploadSysInfo();
    }
    if (now - lastConfigSyncAt() >= kConfigSyncInterval) {
        refreshMqttConfig();
    }
    if (now - lastResubAt() >= kResubInterval) {
        resubscribe(client, commandTopic);
    }
}

// ---- Broker settings refresh ------------------------------------------------------------------

void Gateway::refreshMqttConfig() {
    base::logLine("[MQTT] 定时同步 MQTT 服务器配置 ...");
    // The request works on a copy, so mu_ is free while the server is awaited.
    const config::Config snapshot = cfgSnapshot();
    Json body = Json::object();
    auto resp = cloud::ApiClient(snapshot, clock_).post("Api/get_config_mqtt", body);
    if (resp.error) {
        base::logLine("[MQTT] 同步配置失败: " + resp.error.message());
        return;
    }
    if (cloud::responseCode(resp.value) != 200) {
        base::logLine("[MQTT] 同步配置失败: " + cloud::responseMsg(resp.value));
        return;
    }
    const Json* data = cloud::responseData(resp.value);
    auto mqtt = data != nullptr ? data->find("mqtt") : Json::const_iterator();
    // The order of the tests matters: data is checked for null before end() is called on it, and
    // the iterator is used only once it is known to point at something.
    if (data == nullptr || mqtt == data->end() || !mqtt->is_object()) {
        return;
    }
    const Json& m = *mqtt;
    const std::string host = cloud::textField(&m, "mqtt_host");
    if (host.empty()) {
        {
            base::MutexLock lock(mu_);
            // Reaching the server without getting a host counts as done for this interval. The
            // earlier returns leave the time unchanged and lead to a retry on the next tick.
            lastConfigSync_ = clock_.unixSeconds();
        }
        base::logLine("[MQTT] 同步配置失败：服务端未返回 mqtt_host，保留现有配置。");
        return;
    }
    config::Config copy;
    {
        base::MutexLock lock(mu_);
        const std::string sign = cloud::textField(&m, "mqtt_sign");
        const std::string user = cloud::textField(&m, "mqtt_username");
        const std::string pass = cloud::textField(&m, "mqtt_password");
        // Compares with the old values, so it must stand before the assignments. An empty sign
        // from the server is not treated as a change here.
        if (host != cfg_.MqttHost || (!sign.empty() && sign != cfg_.MqttSign) ||
            user != cfg_.MqttUsername || pass != cfg_.MqttPassword) {
            needReconnect_ = true;
        }
        cfg_.MqttHost = host;
        cfg_.MqttWsPort = cloud::textField(&m, "mqtt_wsport");
        cfg_.MqttWssPort = cloud::textField(&m, "mqtt_wssport");
        cfg_.MqttTopic = cloud::textField(&m, "mqtt_Topic");
        cfg_.MqttSign = sign;
        cfg_.MqttUsername = user;
        cfg_.MqttPassword = pass;
        lastConfigSync_ = clock_.unixSeconds();
        // Taken while the lock is held and saved after it is released, so a slow disk holds up
        // nobody who needs mu_.
        copy = cfg_;
    }
    config::saveConfig(copy);
}

void Gateway::resubscribe(const std::shared_ptr<BrokerClient>& client, const std::string& topic) {
    {
        base::MutexLock lock(mu_);
        // Set before the attempt, so a failed subscription is repeated after the interval and not
        // on each tick.
        lastResub_ = clock_.unixSeconds();
    }
    if (auto err = client->subscribe(topic)) {
        base::logLine("[MQTT] 周期重订阅失败（下一轮重试）: " + err.message());
    }
}

// ---- Commands ---------------------------------------------------------------------------------

void Gateway::handleMessage(const std::string& payload) {
    Command cmd;
    if (auto err = decodeCommand(payload, &cmd)) {
        base::logLine("[MQTT] 忽略无法解析的指令: " + err.message());
        return;
    }
    base::logLine(fmt::format("[MQTT] 收到指令 code={} type={} user={} jiqima={}", cmd.Code,
                              cmd.Type, cmd.User, cmd.Jiqima));
    std::string jiqima, user, sign;
    {
        base::MutexLock lock(mu_);
        jiqima = cfg_.Jiqima;
        user = cfg_.User;
        sign = cfg_.MqttSign;
    }
    // The command topic names only the account, so its terminals share it and commands for the
    // others arrive here too. Those are dropped without a reply; from the time check on, a refusal
    // is answered.
    if (cmd.Jiqima != jiqima) {
        base::logLine("[MQTT] 拒绝：指令目标非当前终端");
        return;
    }
    if (cmd.User != user) {
        base::logLine("[MQTT] 拒绝：指令发送者非当前绑定账号");
        return;
    }
    // Both sides are in milliseconds: a difference of 300000 still passes, 300001 does not, in
    // either direction.
    if (absDiff(clock_.unixMillis(), cmd.Time) > kCommandWindowMillis) {
        reply(cmd, "指令错误：时间戳校验失败或已过期，请重新发送指令。");
        return;
    }
    // The older signature counts only when sign_v2 is empty; a wrong sign_v2 is not rescued by a
    // correct sign.
    const std::string& signature = cmd.SignV2.empty() ? cmd.Sign : cmd.SignV2;
    if (!verifyUserSignWith(sign, user, signature, cmd.Time)) {
        reply(cmd, "指令错误：签名校验未通过，请通过合法渠道下发。");
        return;
    }
    // Looked up only after target, account, time and signature have passed, so a handler can rely
    // on those checks. Server credentials are its own matter.
    auto route = routes_.find(cmd.Code);
    if (route == routes_.end()) {
        base::logLine(fmt::format("[MQTT] 忽略未知指令代码: {}", cmd.Code));
        return;
    }
    if (route->second.ownThread) {
        Handler handler = route->second.handler;
        // Handler and command are copied into the task because both may be gone when it runs: cmd
        // ends with this call. A handler on the other branch finishes before handleMessage
        // returns.
        startDetached([this, handler, cmd] { handler(*this, cmd); });
    } else {
        route->second.handler(*this, cmd);
    }
}

void Gateway::reply(const Command& cmd, const std::string& msg) {
    const config::Config c = cfgSnapshot();
    OJson r = {
        {"jiqima", c.Jiqima}, {"user", c.User}, {"name", c.Devicename},           {"code", 0},
        {"type", cmd.Type},   {"msg", msg},     {"appver", base::kProgramVersion}};
    const std::string payload = base::jsonCompactOrdered(r);
    auto [prefix, user] = baseTopic();
    auto client = clientSnapshot();
    if (!client) {
        return;
    }
    // Sent to the account's reply topic, "t/u1/Re" for topic "t/" and user "u1". It is not
    // retained, since an answer concerns only those listening now.
    if (auto err = client->publish(prefix + user + "/Re", payload, false)) {
        base::logLine("[MQTT] 回执发布失败: " + err.message());
    }
}

// Sends the refusal itself, so on false the caller only has to return. The token is checked before
// its time, so the expiry answer goes only to a credential made with the right secret.
bool Gateway::checkServerCredential(const Command& cmd, const std::string& type,
                                    const std::string& mac, const std::string& failureReply,
                                    const std::string& expiryReply) {
    const config::Config c = cfgSnapshot();
    if (!verifyServerToken(c, type, mac, cmd.Server.ServerTime, cmd.Server.token())) {
        // A mismatch can mean that the secret held here is missing or out of date; a successful
        // upload brings the current one through syncTerminalSecret. An expired credential needs
        // none, because its token has already matched.
        uploadInBackground();
        reply(cmd, failureReply);
        return false;
    }
    if (absDiff(clock_.unixSeconds(), cmd.Server.ServerTime) > kCredentialWindowSeconds) {
        reply(cmd, expiryReply);
        return false;
    }
    return true;
}

// Testing and marking happen under one lock, so of two wakes at the same moment one passes. After
// one accepted at 100, a wake at 104 is refused and one at 105 accepted; a refusal does not move
// the mark.
bool Gateway::acceptWakeNow() {
    const std::int64_t now = clock_.unixSeconds();
    base::MutexLock lock(uploadMu_);
    if (now - lastWakeAt_ < kWakeInterval) {
        return false;
    }
    lastWakeAt_ = now;
    return true;
}

// ---- Terminal information upload --------------------------------------------------------------

void Gateway::uploadInBackground() {
    // Collecting and posting take time, so the caller can send its reply without waiting. Extra
    // uploads started meanwhile return at the uploading_ check.
    startDetached([this] { uploadSysInfo(); });
}

void Gateway::uploadSysInfo() {
    {
        base::MutexLock lock(mu_);
        if (uploading_) {
            return;
        }
        uploading_ = true;
    }
    // Clears the flag on each way out of the function, early returns included; otherwise one
    // failed upload would block all that follow.
    struct ClearFlag {
        Gateway* g;
        ~ClearFlag() {
            base::MutexLock lock(g->mu_);
            g->uploading_ = false;
        }
    } clear{this};

    sysinfo::SysInfo fresh = sysinfo::collectSysInfo();
    {
        // sys_ has its own lock, so storing the fresh information does not contend with users of
        // mu_.
        base::MutexLock lock(sysMu_);
        sys_ = fresh;
    }
    const config::Config c = cfgSnapshot();
    Json payload = cloud::buildDevicePayload(c, fresh);
    auto resp = cloud::ApiClient(c, clock_).post("Api/update_device", payload);
    if (resp.error) {
        base::logLine("[同步] 上报终端信息失败: " + resp.error.message());
        return;
    }
    const Json* data = cloud::responseData(resp.value);
    const std::int64_t code = cloud::responseCode(resp.value);
    if (code == 200) {
        {
            base::MutexLock lock(mu_);
            // Only a success moves the time the periodic duty looks at.
            lastUpload_ = clock_.unixSeconds();
        }
        base::logLine("[同步] 终端信息已同步。");
        syncTerminalSecret(data);
        return;
    }
    base::logLine(fmt::format("[同步] 终端信息同步失败: code={} msg={}", code,
                              cloud::responseMsg(resp.value)));
    // The answer carries a second code inside its data: the outer one reports the failed upload,
    // and -1 inside means the terminal is no longer bound, which ends the process with status 1.
    if (data != nullptr && cloud::responseCode(*data) == -1) {
        base::logLine("[同步] 该终端已与账号失去绑定关系（可能已被解绑/封禁），终端退出运行。");
        base::println("######## 终端已解绑，停止运行。如需重新绑定，请编辑 config.json 后重启。");
        platform::exitNow(1);
    }
}

void Gateway::syncTerminalSecret(const Json* data) {
    std::string secret = cloud::textField(data, "secret");
    // The server may name the field either way; "secret" wins when both are filled. With neither,
    // the secret already held is kept.
    if (secret.empty()) {
        secret = cloud::textField(data, "terminal_secret");
    }
    if (secret.empty()) {
        return;
    }
    config::Config copy;
    {
        base::MutexLock lock(mu_);
        // An unchanged secret returns before the save, so regular uploads do not rewrite
        // config.json each time.
        if (secret == cfg_.TerminalSecret) {
            return;
        }
        cfg_.TerminalSecret = secret;
        copy = cfg_;
    }
    if (auto err = config::saveConfig(copy)) {
        base::logLine("[配置] 终端密钥写入 config.json 失败: " + err.message());
    } else {
        base::logLine("[配置] 已获取并保存终端独立密钥。");
    }
}

void Gateway::handleUpload(const Command& cmd) {
    // This command concerns no mac, so an empty one is passed and verifyServerToken leaves that
    // part out of the signed text.
    if (!checkServerCredential(cmd, "Upload_Device_Msg", "", kCredentialFailureReply,
                               kCredentialExpiredReply)) {
        return;
    }
    uploadSysInfo();
    reply(cmd, "指令正确：设备信息已同步。");
}

}  // namespace gateway
