#include <fmt/format.h>

#include "gateway/connection.h"

namespace gateway {
namespace {

// How long the stop path waits for the broker to take the offline status. A broker that answers
// does so within a round trip; one that has stopped answering gets the publish and the disconnect
// in that order if it ever reads them, and otherwise publishes the will.
constexpr std::chrono::milliseconds kOfflineGrace{500};

// Clearing a given-up identifier's session: how long one attempt may take to connect, how many
// attempts (one before each new client) it gets, and how many identifiers wait at most. At the
// stop only a broker that has just answered is asked, so a short limit does.
constexpr std::chrono::seconds kClearConnectLimit{10};
constexpr std::chrono::seconds kClearAtStopLimit{1};
constexpr int kClearAttempts = 3;
constexpr std::size_t kMaxGivenUp = 4;

std::string statusTopicOf(const config::Config& c) {
    return c.mqttTopic + c.user + "/Status/" + c.machineCode;
}

std::string statusPayloadOf(const config::Config& c, int status, std::int64_t now) {
    nlohmann::ordered_json msg = {
        {"jiqima", c.machineCode}, {"pcname", c.deviceName}, {"status", status}, {"time", now}};
    return base::jsonCompactOrdered(msg);
}

}  // namespace

std::string brokerUrl(const config::Config& cfg) {
    if (cfg.mqttNoTls) {
        return "ws://" + cfg.mqttHost + ":" + (cfg.mqttWsPort.empty() ? "8083" : cfg.mqttWsPort) +
               "/mqtt";
    }
    return "wss://" + cfg.mqttHost + ":" + (cfg.mqttWssPort.empty() ? "8084" : cfg.mqttWssPort) +
           "/mqtt";
}

Connection::Connection(config::LiveConfig& cfg, Timing timing, const base::Clock& clock,
                       ClientFactory factory)
    : cfg_(cfg),
      timing_(std::move(timing)),
      clock_(clock),
      factory_(std::move(factory)),
      backoff_(timing_.firstRetryDelay, timing_.maxRetryDelay) {}

Connection::~Connection() {
    goOffline(false);
}

// ---- Presence ---------------------------------------------------------------------------------

std::shared_ptr<BrokerClient> Connection::currentClient() {
    base::MutexLock lock(mu_);
    return client_;
}

Connection::ClientState Connection::clientState() {
    const std::shared_ptr<BrokerClient> client = currentClient();
    if (!client) {
        return ClientState::None;
    }
    return client->isConnected() ? ClientState::Up : ClientState::Down;
}

base::Error Connection::publish(const std::string& topic, const std::string& payload, bool retained,
                                std::chrono::milliseconds limit) {
    const std::shared_ptr<BrokerClient> client = currentClient();
    if (!client) {
        return {};
    }
    return client->publish(topic, payload, retained, limit);
}

std::unique_ptr<Publication> Connection::startPublish(const std::string& topic, std::string payload,
                                                      bool retained) {
    const std::shared_ptr<BrokerClient> client = currentClient();
    if (!client) {
        return nullptr;
    }
    return client->startPublish(topic, std::move(payload), retained);
}

base::Error Connection::publishStatusOn(BrokerClient& client, int status,
                                        std::chrono::milliseconds limit, bool atStop) {
    const config::Config c = cfg_.snapshot();
    const std::string topic = statusTopicOf(c);
    const std::string payload = statusPayloadOf(c, status, clock_.unixSeconds());
    base::Error err = atStop ? client.publishAtStop(topic, payload, true, limit)
                             : client.publish(topic, payload, true, limit);
    if (err) {
        base::logLine("[状态] 发布失败: " + err.message());
    }
    return err;
}

// ---- Subscriptions ----------------------------------------------------------------------------

base::Error Connection::bind(const std::string& topic, MessageHandler handler, const void* owner) {
    joinRetiredLanes();
    std::shared_ptr<BrokerClient> client;
    std::shared_ptr<base::Lane> replaced;
    {
        base::MutexLock lock(mu_);
        Binding& b = bindings_[topic];
        replaced = std::exchange(b.lane, std::make_shared<base::Lane>());
        b.handler = std::move(handler);
        b.owner = owner;
        if (replaced && replaced->isCurrentThread()) {
            replaced->stopSoon();
            retired_.push_back(std::move(replaced));
        }
        client = client_;
    }
    if (replaced) {
        replaced->stop();  // outside the lock: its job under way may need it
    }
    if (client && client->isConnected()) {
        return client->subscribe(topic);
    }
    return {};
}

void Connection::unbind(const std::string& topic, const void* owner) {
    std::shared_ptr<BrokerClient> client;
    std::shared_ptr<base::Lane> lane;
    {
        base::MutexLock lock(mu_);
        auto it = bindings_.find(topic);
        if (it == bindings_.end() || it->second.owner != owner) {
            return;  // not bound, or bound again since by someone else
        }
        lane = std::move(it->second.lane);
        bindings_.erase(it);
        client = client_;
        if (lane->isCurrentThread()) {
            // A handler unbinding its own topic cannot join its own thread: the lane ends after
            // this job and is joined by the next bind or at the end. The retired list takes the
            // only reference, so the last one is never dropped on the lane's own thread.
            lane->stopSoon();
            retired_.push_back(std::move(lane));
        }
    }
    if (client && client->isConnected()) {
        client->unsubscribe(topic);  // a failure only means the broker keeps sending a while
    }
    if (lane) {
        lane->stop();
    }
}

void Connection::joinRetiredLanes() {
    std::vector<std::shared_ptr<base::Lane>> done;
    {
        base::MutexLock lock(mu_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            if ((*it)->isCurrentThread()) {
                ++it;
            } else {
                done.push_back(std::move(*it));
                it = retired_.erase(it);
            }
        }
    }
    // Destroyed here, outside the lock: each joins its thread.
}

void Connection::deliver(const std::string& topic, const std::string& payload) {
    {
        base::MutexLock lock(mu_);
        auto it = bindings_.find(topic);
        if (it != bindings_.end()) {
            it->second.lane->post(
                [handler = it->second.handler, topic, payload] { handler(topic, payload); });
            return;
        }
    }
    if (commandSink_) {
        commandSink_(topic, payload);
    }
}

void Connection::subscribeAll(BrokerClient& client, const std::string& commandTopic,
                              std::stop_token stop) {
    subscribeCommandTopic(client, commandTopic, stop);
    std::vector<std::string> topics;
    {
        base::MutexLock lock(mu_);
        for (const auto& [topic, binding] : bindings_) {
            topics.push_back(topic);
        }
    }
    for (const auto& topic : topics) {
        // One the stop cut short is no failure to tell.
        if (auto err = client.subscribe(topic); err && !stop.stop_requested()) {
            base::logLine("[MQTT] 订阅失败: " + err.message());
        }
    }
}

void Connection::onConnected(BrokerClient& client, const std::string& commandTopic,
                             std::stop_token stop) {
    {
        base::MutexLock lock(mu_);
        if (stopping_) {
            return;  // the offline status is about to go out; "online" must not follow it
        }
        ++connectDuties_;
    }
    // Counted down however the duty ends: a fault caught on its lane must not leave the stop
    // waiting for it.
    base::AtScopeExit done([this] {
        base::MutexLock lock(mu_);
        --connectDuties_;
        connectDutiesDone_.notify_all();
    });
    base::logLine("[MQTT] 连接成功，订阅主题：" + commandTopic);
    subscribeAll(client, commandTopic, stop);
    publishStatusOn(client, 1);
}

void Connection::resubscribe(BrokerClient& client, const std::string& topic, std::stop_token stop) {
    {
        base::MutexLock lock(mu_);
        lastResub_ = clock_.unixSeconds();
    }
    if (auto err = client.subscribe(topic); err && !stop.stop_requested()) {
        base::logLine("[MQTT] 周期重订阅失败（下一轮重试）: " + err.message());
    }
}

std::int64_t Connection::lastResubAt() {
    base::MutexLock lock(mu_);
    return lastResub_;
}

void Connection::requestReconnect() {
    base::MutexLock lock(mu_);
    needReconnect_ = true;
}

// ---- Connection loop --------------------------------------------------------------------------

void Connection::run(std::stop_token stop) {
    for (;;) {
        base::Error err = connectAndWatch(stop);
        if (!err || stop.stop_requested()) {
            return;
        }
        const std::chrono::seconds delay = backoff_.nextDelay();
        base::logLine(fmt::format("[MQTT] 连接中断: {}，{} 后重连 ...", err.message(),
                                  base::goDuration(delay)));
        if (!timing_.sleep(stop, delay)) {
            return;
        }
    }
}

base::Error Connection::connectAndWatch(std::stop_token stop) {
    clearGivenUpSessions(stop);
    {
        // Cleared before the settings are read: a refresh that changes them after this point
        // asks again.
        base::MutexLock lock(mu_);
        needReconnect_ = false;
    }
    const config::Config c = cfg_.snapshot();
    const std::string commandTopic = c.mqttTopic + c.user;
    BrokerSettings settings;
    settings.url = brokerUrl(c);
    settings.willTopic = statusTopicOf(c);
    settings.willPayload = statusPayloadOf(c, 0, clock_.unixSeconds());
    settings.username = c.mqttUsername;
    settings.password = c.mqttPassword;
    settings.payloadLimit = [commandTopic](std::string_view topic) {
        return topic == commandTopic ? kMaxCommandBytes : kMaxMessageBytes;
    };
    settings.stop = stop;
    settings.clientId =
        "tarmo_wol_" + base::randomString(10 + static_cast<std::size_t>(base::randInt(6)));
    settings.reconnect = std::make_shared<mqtt::ClientReconnect>();
    base::logLine(fmt::format("[MQTT] 客户端[{}] 连接服务器[{}]", settings.clientId, settings.url));

    auto client = factory_(
        settings, ClientCallbacks{[this, commandTopic, stop](BrokerClient& cl) {
                                      onConnected(cl, commandTopic, stop);
                                  },
                                  [this](const std::string& topic, const std::string& payload) {
                                      deliver(topic, payload);
                                  }});
    std::shared_ptr<BrokerClient> previous;  // released outside the lock: it joins its threads
    {
        base::MutexLock lock(mu_);
        previous = std::exchange(client_, client);
        clientSettings_ = settings;
    }
    previous.reset();
    if (auto err = client->connect(stop)) {
        explainCertificateFailure(err);
        return base::Error::wrap("连接失败: ", err);
    }

    while (timing_.sleep(stop, timing_.watchTick)) {
        if (!client->isConnected()) {
            client->disconnect(std::chrono::milliseconds(100));
            giveUp(settings);
            return base::Error("连接已丢失");
        }
        backoff_.watchPeriodHeld();
        bool reconnect = false;
        {
            base::MutexLock lock(mu_);
            reconnect = needReconnect_;
        }
        if (reconnect) {
            if (beforeReconnect_) {
                beforeReconnect_();
            }
            client->disconnect(std::chrono::milliseconds(100));
            giveUp(settings);
            return base::Error("服务端 MQTT 配置已变更，触发重连");
        }
        if (duties_) {
            duties_(*client, commandTopic, stop);
        }
    }
    return {};
}

// A certificate the broker's TLS handshake refused is said once, with the way out; the error
// itself names the check that failed.
void Connection::explainCertificateFailure(const base::Error& err) {
    if (certificateExplained_ || err.kind() != base::ErrorKind::Certificate) {
        return;
    }
    certificateExplained_ = true;
    base::logLine("[MQTT] 服务器证书校验失败: " + err.message() +
                  "\n    → MQTT 服务器的证书不受信任（自签、过期或域名不匹配）。"
                  "\n    → 解决办法：设置环境变量 SSL_CERT_FILE 指向签发该证书的 CA 证书文件，"
                  "\n      或者为 MQTT 服务器配置受信任的证书。");
}

void Connection::beginStop() {
    base::MutexLock lock(mu_);
    stopping_ = true;
}

void Connection::goOffline(bool announce) {
    std::shared_ptr<BrokerClient> client;
    BrokerSettings settings;
    std::map<std::string, Binding> bindings;
    {
        base::MutexLock lock(mu_);
        stopping_ = true;
        connectDutiesDone_.wait(mu_.native(),
                                [this]() REQUIRES(mu_) { return connectDuties_ == 0; });
        client.swap(client_);
        settings = clientSettings_;
        bindings.swap(bindings_);
    }
    for (auto& [topic, binding] : bindings) {
        binding.lane->stop();
    }
    joinRetiredLanes();
    if (!client) {
        return;
    }
    // A client that is not connected cannot deliver the offline status; the broker's copy of the
    // will says it instead.
    bool offlineTaken = false;
    if (announce && client->isConnected()) {
        offlineTaken = !publishStatusOn(*client, 0, kOfflineGrace, true);
    }
    // The offline status has had its time; nothing else is worth waiting for.
    client->disconnect(std::chrono::milliseconds(0));
    client.reset();
    // The process gives its identifier up as well. Only a broker that has just taken the
    // offline status is asked to drop its session: one round trip more at the stop, and none
    // at all with a broker that stopped answering.
    if (offlineTaken) {
        settings = sessionEnding(std::move(settings));
        settings.connectTimeout = kClearAtStopLimit;
        clearSession(settings, std::stop_token{});
    }
}

// ---- Sessions of given-up identifiers -----------------------------------------------------------
//
// Within one client's life the broker keeps the client's session, so what is sent to it while it
// reconnects by itself waits for it. A client that is replaced by a new one takes its identifier
// with it, and the broker would keep that identifier's session (its subscriptions, and a copy of
// every command sent to the account from then on) for good. MQTT 3.1.1 ends a session only by a
// connection of the same identifier with a clean session, so each given-up identifier connects
// once so and disconnects, just before the next client connects: the broker was most likely not
// reachable when the identifier was given up, it is as reachable then as it will be for the new
// client, and a connection of the old identifier that the broker still holds (its end not yet
// noticed) is taken over, its will published, before the new client announces the terminal
// online, never after.

BrokerSettings Connection::sessionEnding(BrokerSettings settings) {
    settings.cleanSession = true;
    settings.willTopic.clear();
    settings.willPayload.clear();
    settings.connectTimeout = kClearConnectLimit;
    settings.reconnect = nullptr;
    return settings;
}

void Connection::giveUp(const BrokerSettings& settings) {
    if (givenUp_.size() == kMaxGivenUp) {
        base::logLine(fmt::format("[MQTT] 放弃清除旧客户端[{}] 在服务器上的会话（待清除的过多）",
                                  givenUp_.front().settings.clientId));
        givenUp_.erase(givenUp_.begin());
    }
    givenUp_.push_back({sessionEnding(settings), 0});
}

void Connection::clearGivenUpSessions(std::stop_token stop) {
    for (auto it = givenUp_.begin(); it != givenUp_.end() && !stop.stop_requested();) {
        base::Error err = clearSession(it->settings, stop);
        if (err && ++it->attempts < kClearAttempts) {
            ++it;  // the broker is away: the next connection attempt tries again
            continue;
        }
        if (err) {
            base::logLine(fmt::format("[MQTT] 未能清除旧客户端[{}] 在服务器上的会话: {}",
                                      it->settings.clientId, err.message()));
        }
        it = givenUp_.erase(it);
    }
}

base::Error Connection::clearSession(const BrokerSettings& settings, std::stop_token stop) {
    auto client = factory_(
        settings,
        ClientCallbacks{[](BrokerClient&) {}, [](const std::string&, const std::string&) {}});
    base::Error err = client->connect(stop);
    if (!err) {
        client->disconnect(std::chrono::milliseconds(0));
        base::logLine(fmt::format("[MQTT] 已清除旧客户端[{}] 在服务器上的会话", settings.clientId));
    }
    return err;
}

// ---- Command-topic subscription, for the update's self-check -----------------------------------

void Connection::subscribeCommandTopic(BrokerClient& client, const std::string& commandTopic,
                                       std::stop_token stop) {
    if (auto err = client.subscribe(commandTopic)) {
        if (!stop.stop_requested()) {
            base::logLine("[MQTT] 订阅失败: " + err.message());
        }
        return;
    }
    {
        base::MutexLock lock(mu_);
        commandSubscribedOn_ = &client;
    }
    if (afterCommandSubscription_) {
        afterCommandSubscription_();
    }
}

bool Connection::commandTopicSubscribed() {
    std::shared_ptr<BrokerClient> client;
    {
        base::MutexLock lock(mu_);
        if (client_ == nullptr || client_.get() != commandSubscribedOn_) {
            return false;
        }
        client = client_;
    }
    return client->isConnected();
}

}  // namespace gateway
