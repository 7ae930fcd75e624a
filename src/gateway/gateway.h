// The gateway: the live configuration, the broker connection and its upkeep, presence status,
// command decoding, authentication and dispatch, replies, and the terminal-information upload.
//
// Threads: `run` owns the main task (connection loop and periodic duties). Each broker client
// has a delivery thread that hands commands to `handleMessage` one at a time in arrival order,
// and an on-connect thread that subscribes and announces the terminal online; neither ever runs
// inside the MQTT library's own callback thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "config/config.h"
#include "sysinfo/sysinfo.h"

namespace gateway {

// ---- Broker client seam -----------------------------------------------------------------------

struct BrokerSettings {
    std::string url;
    std::string clientId;
    std::string username;  // credentials are sent only when the user name is not empty
    std::string password;
    std::string willTopic;
    std::string willPayload;
};

// One MQTT 3.1.1 client over ws/wss. Every operation blocks until the broker answered or the
// client's own time-outs ran out. Safe to call from any thread.
class BrokerClient {
  public:
    virtual ~BrokerClient() = default;
    virtual base::Error connect() = 0;
    virtual base::Error subscribe(const std::string& topic) = 0;
    virtual base::Error publish(const std::string& topic, const std::string& payload,
                                bool retained) = 0;
    virtual bool isConnected() const = 0;
    virtual void disconnect(std::chrono::milliseconds grace) = 0;
};

// `onConnect` runs on a thread of its own after every successful connection (automatic
// reconnections included); `onMessage` runs on the client's delivery thread.
using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;
std::shared_ptr<BrokerClient> makePahoClient(const BrokerSettings& settings,
                                             std::function<void()> onConnect,
                                             MessageHandler onMessage);

// "ws://host:port/mqtt" when MqttNoTLS (port default 8083), else "wss://…" (default 8084).
std::string brokerURL(const config::Config& cfg);

// Whole seconds in Go's duration form: "1s", "32s", "1m0s", "1h0m0s".
std::string goDuration(std::chrono::seconds d);

// ---- Commands ---------------------------------------------------------------------------------

struct ServerCode {
    std::int32_t Code = 0;
    std::string Msg;
    std::string ServerToken;
    std::string ServerTokenV2;
    std::int64_t ServerTime = 0;
    // ServerTokenV2 when set, else ServerToken.
    const std::string& token() const { return ServerTokenV2.empty() ? ServerToken : ServerTokenV2; }
};

struct Command {
    std::int32_t Code = 0;
    std::string Type;
    std::string Jiqima;
    std::string User;
    std::string Sign;
    std::string SignV2;
    std::int64_t Time = 0;
    std::string Mac;
    std::string AckToken;
    std::optional<nlohmann::ordered_json> Task;  // decoded by the schedule module
    std::int32_t TaskID = 0;
    std::string Sid;
    std::string SshUser;
    std::string SshPass;
    std::string SshPrivKey;
    std::string SshKey;
    std::int32_t Cols = 0;
    std::int32_t Rows = 0;
    std::string URL;
    std::string SHA256;
    std::int64_t PkgSize = 0;
    double ToVer = 0;
    ServerCode Server;
};

// A value of the wrong type or an integer out of range fails the whole message.
base::Error decodeCommand(const std::string& payload, Command* out);

// HMAC-SHA256 over "user_key_time" keyed with `key`, compared in constant time.
bool verifyUserSignWith(const std::string& key, const std::string& user,
                        const std::string& signature, std::int64_t timeMillis);
// HMAC-SHA256 over "type|user|jiqima[|mac lower-cased]|serverTime" keyed with the terminal
// secret, compared in constant time. False without a secret or token.
bool verifyServerToken(const config::Config& cfg, const std::string& type, const std::string& mac,
                       std::int64_t serverTime, const std::string& token);

// Credential refusals shared by the handlers of the terminal's own commands.
inline constexpr char kCredentialFailureReply[] =
    "指令错误：服务器签名校验未通过，已自动重新同步终端配置，请重试。";
inline constexpr char kCredentialExpiredReply[] = "指令错误：服务器凭证已过期，请重新发送指令。";

// ---- The gateway ------------------------------------------------------------------------------

// Loop intervals; the program always uses the defaults, tests may shorten them.
struct Timing {
    std::chrono::seconds watchTick{60};
    std::chrono::seconds firstRetryDelay{1};
    std::chrono::seconds maxRetryDelay{60};
};

class Gateway {
  public:
    using Handler = std::function<void(Gateway&, const Command&)>;

    // `cfg` is start-up's record; after start-up it is read and changed only under the lock.
    Gateway(config::Config& cfg, sysinfo::SysInfo sys, Timing timing = {},
            const base::Clock& clock = base::systemClock());
    ~Gateway();

    // Adds the handler for a command code; `ownThread` runs it off the delivery thread.
    void registerHandler(std::int32_t code, Handler handler, bool ownThread = false);

    // The connection loop; returns when `stop` is requested.
    void run(std::stop_token stop);
    // One connection's life; no error means `stop` was requested.
    base::Error connectAndWatch(std::stop_token stop);
    // Drops the broker client after the loop ended, so its threads are joined before the
    // process ends.
    void releaseClient() EXCLUDES(mu_);

    config::Config cfgSnapshot() EXCLUDES(mu_);
    std::shared_ptr<BrokerClient> clientSnapshot() EXCLUDES(mu_);
    // (MqttTopic, User): the command topic's two parts.
    std::pair<std::string, std::string> baseTopic() EXCLUDES(mu_);
    std::string statusTopic() EXCLUDES(mu_);
    std::string statusPayload(int status) EXCLUDES(mu_);
    void publishStatusOn(const std::shared_ptr<BrokerClient>& client, int status);

    // Decodes, checks target, sender, time and user signature, then dispatches.
    void handleMessage(const std::string& payload);
    // Publishes the Reply for `cmd` on the reply topic.
    void reply(const Command& cmd, const std::string& msg);
    // The handlers' common credential step: true when the server credential holds and is at
    // most 300 s old or new; otherwise the refusal has been answered (and, for a bad
    // credential, an upload started in the background).
    bool checkServerCredential(const Command& cmd, const std::string& type, const std::string& mac,
                               const std::string& failureReply, const std::string& expiryReply);

    // Single-flight upload of the host facts; also takes over the secret the answer carries.
    void uploadSysInfo() EXCLUDES(mu_);
    void syncTerminalSecret(const nlohmann::json* data) EXCLUDES(mu_);
    void handleUpload(const Command& cmd);
    // Starts uploadSysInfo on a short-lived thread of its own.
    void uploadInBackground();

    void refreshMqttConfig() EXCLUDES(mu_);
    void resubscribe(const std::shared_ptr<BrokerClient>& client, const std::string& topic)
        EXCLUDES(mu_);

    // The wake rate limit: true (and the time noted) when at least 5 s passed since the last
    // accepted wake.
    bool acceptWakeNow() EXCLUDES(uploadMu_);

    std::int64_t lastUploadAt() EXCLUDES(mu_);
    std::int64_t lastConfigSyncAt() EXCLUDES(mu_);
    std::int64_t lastResubAt() EXCLUDES(mu_);
    const base::Clock& clock() const { return clock_; }

    // Replaces how a new broker client is made (tests use fakes).
    using ClientFactory = std::function<std::shared_ptr<BrokerClient>(
        const BrokerSettings&, std::function<void()>, MessageHandler)>;
    void setClientFactory(ClientFactory factory) { factory_ = std::move(factory); }

  private:
    struct Route {
        Handler handler;
        bool ownThread = false;
    };

    std::string statusPayloadLocked(int status) REQUIRES(mu_);
    std::string statusTopicLocked() REQUIRES(mu_);
    void onConnected(const std::string& commandTopic) EXCLUDES(mu_);
    void subscribeAndAnnounce(const std::string& commandTopic);
    void finishConnectDuties() EXCLUDES(mu_);
    void runPeriodicDuties(const std::shared_ptr<BrokerClient>& client,
                           const std::string& commandTopic);
    void startDetached(std::function<void()> work);

    config::Config& cfg_ GUARDED_BY(mu_);
    base::Mutex sysMu_;
    sysinfo::SysInfo sys_ GUARDED_BY(sysMu_);
    base::Mutex mu_;
    std::shared_ptr<BrokerClient> client_ GUARDED_BY(mu_);
    bool needReconnect_ GUARDED_BY(mu_) = false;
    bool uploading_ GUARDED_BY(mu_) = false;
    std::int64_t lastUpload_ GUARDED_BY(mu_) = 0;
    std::int64_t lastConfigSync_ GUARDED_BY(mu_) = 0;
    std::int64_t lastResub_ GUARDED_BY(mu_) = 0;
    // On-connect duties under way, and whether the stop path has begun: the offline status must
    // be the last one published.
    int connectDuties_ GUARDED_BY(mu_) = 0;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::condition_variable_any connectDutiesDone_;
    base::Mutex uploadMu_;
    std::int64_t lastSecretRetry_ GUARDED_BY(uploadMu_) = 0;
    std::int64_t lastWakeAt_ GUARDED_BY(uploadMu_) = 0;

    std::map<std::int32_t, Route> routes_;  // filled before the first connection
    Timing timing_;
    const base::Clock& clock_;
    ClientFactory factory_;

    // Background work (credential-failure uploads, own-thread handlers) is counted so a
    // destructor can wait for it; the program itself never destroys its gateway, since the
    // process ends without waiting for such work.
    base::Mutex tasksMu_;
    std::condition_variable_any tasksDone_;
    int runningTasks_ GUARDED_BY(tasksMu_) = 0;
};

}  // namespace gateway
