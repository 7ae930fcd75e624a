// A broker client for unit tests: connects at once and records what is published.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "gateway/gateway.h"

namespace testing_support {

// Records what the gateway publishes; connects at once.
class FakeBroker : public gateway::BrokerClient {
  public:
    base::Error connect() override { return {}; }
    base::Error subscribe(const std::string&) override { return {}; }
    base::Error publish(const std::string& topic, const std::string& payload,
                        bool retained) override {
        base::MutexLock lock(mu);
        published.push_back({topic, payload, retained});
        return {};
    }
    bool isConnected() const override { return true; }
    void disconnect(std::chrono::milliseconds) override {}

    struct Message {
        std::string topic, payload;
        bool retained;
    };
    std::vector<Message> replies() {
        base::MutexLock lock(mu);
        std::vector<Message> out;
        for (const auto& m : published) {
            if (m.topic == replyTopic)
                out.push_back(m);
        }
        return out;
    }
    std::string replyTopic = "wol/alice/Re";
    base::Mutex mu;
    std::vector<Message> published GUARDED_BY(mu);
};

// The account "alice" on terminal "j1", topic prefix "wol/", user-signature key "sign-key".
inline config::Config aliceConfig() {
    config::Config cfg;
    cfg.MqttTopic = "wol/";
    cfg.User = "alice";
    cfg.Jiqima = "j1";
    cfg.MqttSign = "sign-key";
    return cfg;
}

// A gateway on `cfg` whose broker client is `broker`, after one connection attempt.
inline std::unique_ptr<gateway::Gateway> gatewayOnFake(config::Config& cfg,
                                                       const base::Clock& clock,
                                                       std::shared_ptr<FakeBroker> broker) {
    auto gw = std::make_unique<gateway::Gateway>(cfg, sysinfo::SysInfo{}, gateway::Timing{}, clock);
    gw->setClientFactory([broker](const gateway::BrokerSettings&, std::function<void()>,
                                  gateway::MessageHandler) { return broker; });
    std::stop_source stopped;
    stopped.request_stop();
    gw->connectAndWatch(stopped.get_token());  // leaves the fake as the client
    return gw;
}

}  // namespace testing_support
