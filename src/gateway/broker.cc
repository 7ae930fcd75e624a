// The broker client behind the gateway's seam, on the mqtt module's client. Its callbacks run on
// the client's event-loop thread and must not block, so they only hand work to two lanes of ours:
// the delivery lane, which passes each message on in arrival order, and the on-connect lane,
// which runs the subscription duty (it waits for the broker's answers, which the loop brings).
#include <fmt/format.h>

#include "gateway/connection.h"
#include "mqtt/mqtt.h"

namespace gateway {
namespace {

class StartedPublication final : public Publication {
  public:
    explicit StartedPublication(mqtt::Client::Publication p) : p_(std::move(p)) {}
    base::Error wait(std::chrono::milliseconds limit) override { return p_.wait(limit); }

  private:
    mqtt::Client::Publication p_;
};

// What may wait on the delivery lane while the handlers fall behind: commands are capped at
// 64 KB each, console keystrokes are a few bytes, so only a flood comes near it.
constexpr std::size_t kInboundLimit = std::size_t{4} << 20;
// What a waiting message costs besides its topic and payload (the lane's job and its captures):
// a flood of tiny messages is held to the limit by its count too.
constexpr std::size_t kQueuedMessageOverhead = 256;

class MqttBrokerClient final : public BrokerClient {
  public:
    MqttBrokerClient(const BrokerSettings& s, ClientCallbacks callbacks)
        : callbacks_(std::move(callbacks)), client_(settingsOf(s), mqttCallbacks()) {}

    ~MqttBrokerClient() override {
        connectLane_.stop();
        delivery_.stop();
    }

    base::Error connect(std::stop_token stop) override { return client_.connect(stop); }

    base::Error subscribe(const std::string& topic) override {
        return client_.subscribe(topic, kBrokerWait);
    }

    base::Error unsubscribe(const std::string& topic) override {
        return client_.unsubscribe(topic, kBrokerWait);
    }

    base::Error publish(const std::string& topic, const std::string& payload, bool retained,
                        std::chrono::milliseconds limit) override {
        return client_.publish(topic, payload, retained, limit);
    }

    base::Error publishAtStop(const std::string& topic, const std::string& payload, bool retained,
                              std::chrono::milliseconds limit) override {
        return client_.publishAtStop(topic, payload, retained, limit);
    }

    std::unique_ptr<Publication> startPublish(const std::string& topic, std::string payload,
                                              bool retained) override {
        return std::make_unique<StartedPublication>(
            client_.startPublish(topic, std::move(payload), retained));
    }

    bool isConnected() const override { return client_.isConnected(); }

    void disconnect(std::chrono::milliseconds grace) override { client_.disconnect(grace); }

  private:
    static mqtt::Settings settingsOf(const BrokerSettings& s) {
        mqtt::Settings m;
        m.url = s.url;
        m.connect.clientId = s.clientId;
        m.connect.cleanSession = s.cleanSession;
        m.connect.keepAliveSeconds = 60;
        if (!s.username.empty()) {
            m.connect.username = s.username;
            m.connect.password = s.password;
        }
        if (!s.willTopic.empty()) {
            m.connect.willTopic = s.willTopic;
            m.connect.willPayload = s.willPayload;
        }
        m.connectTimeout = s.connectTimeout;
        m.reconnect = s.reconnect;
        m.payloadLimit =
            s.payloadLimit ? s.payloadLimit : [](std::string_view) { return kMaxMessageBytes; };
        m.stop = s.stop;
        return m;
    }

    mqtt::Callbacks mqttCallbacks() {
        mqtt::Callbacks c;
        c.onConnected = [this] { connectLane_.post([this] { callbacks_.onConnect(*this); }); };
        c.onMessage = [this](std::string topic, std::string payload) {
            deliver(std::move(topic), std::move(payload));
        };
        c.onDropped = [this](const std::string& topic, std::size_t bytes) {
            oversizedLog_.log(fmt::format("[MQTT] 忽略过大的消息: {} 字节，主题 {}", bytes,
                                          base::loggable(topic)));
        };
        c.onConnectionLost = [](const base::Error& why) {
            base::logLine("[MQTT] 连接断开：" + why.message());
        };
        return c;
    }

    void deliver(std::string topic, std::string payload) {
        const std::size_t bytes = topic.size() + payload.size() + kQueuedMessageOverhead;
        switch (inbound_.take(bytes)) {
            case base::ByteBudget::Take::FirstDrop:
                queueFullLog_.log(
                    fmt::format("[MQTT] 接收队列已满（积压超过 {} MB），丢弃新到消息直至积压消化",
                                kInboundLimit >> 20));
                return;
            case base::ByteBudget::Take::Dropped:
                return;
            case base::ByteBudget::Take::Fits:
                break;
        }
        delivery_.post([this, topic = std::move(topic), payload = std::move(payload), bytes] {
            base::AtScopeExit handled([this, bytes] { inbound_.give(bytes); });
            callbacks_.onMessage(topic, payload);
        });
    }

    ClientCallbacks callbacks_;
    base::ByteBudget inbound_{kInboundLimit};  // messages on the delivery lane, not yet handled
    base::LogLimiter oversizedLog_;
    base::LogLimiter queueFullLog_;
    base::Lane delivery_;
    base::Lane connectLane_;
    // Declared last, so it is destroyed first: its loop is joined before the lanes go, and no
    // callback can reach them after that.
    mqtt::Client client_;
};

}  // namespace

std::unique_ptr<Publication> finishedPublication(base::Error err) {
    class Finished final : public Publication {
      public:
        explicit Finished(base::Error e) : err_(std::move(e)) {}
        base::Error wait(std::chrono::milliseconds) override { return err_; }

      private:
        base::Error err_;
    };
    return std::make_unique<Finished>(std::move(err));
}

std::unique_ptr<Publication> BrokerClient::startPublish(const std::string& topic,
                                                        std::string payload, bool retained) {
    return finishedPublication(publish(topic, payload, retained));
}

std::shared_ptr<BrokerClient> makeBrokerClient(const BrokerSettings& settings,
                                               ClientCallbacks callbacks) {
    return std::make_shared<MqttBrokerClient>(settings, std::move(callbacks));
}

}  // namespace gateway
