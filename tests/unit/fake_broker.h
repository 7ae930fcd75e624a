// A broker client for unit tests: connects at once and records what is published.
#pragma once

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

}  // namespace testing_support
