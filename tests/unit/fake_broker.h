// Fakes of the gateway's seams for unit tests: a broker client that connects at once and records
// what is published and subscribed, and an API that records each call and answers as told.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "cloud/cloud.h"
#include "gateway/gateway.h"
#include "test_support.h"

namespace testing_support {

// Told of every change to a fake's record, so that a test waits for a condition of it instead of
// sleeping in a loop. Notified after the fake's own lock is released: `done` takes that lock.
class ChangeSignal {
  public:
    void notify() {
        { std::lock_guard lock(mu_); }
        changed_.notify_all();
    }
    // True once `done` holds; false when `limit` passes first.
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, done);
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
};

// Records what the gateway publishes and subscribes; connects at once. `onConnect`, when set by
// the factory, runs inside connect, as the real client's duty runs after each connection.
class FakeBroker : public gateway::BrokerClient {
  public:
    base::Error connect(std::stop_token) override {
        if (onConnect) {
            onConnect(*this);
        }
        return {};
    }
    base::Error subscribe(const std::string& topic) override {
        base::MutexLock lock(mu);
        subscribed.push_back(topic);
        return {};
    }
    base::Error unsubscribe(const std::string& topic) override {
        base::MutexLock lock(mu);
        unsubscribed.push_back(topic);
        return {};
    }
    base::Error publish(const std::string& topic, const std::string& payload, bool retained,
                        std::chrono::milliseconds) override {
        {
            base::MutexLock lock(mu);
            published.push_back({topic, payload, retained});
        }
        changes.notify();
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
    std::vector<std::string> replyTexts() {
        std::vector<std::string> out;
        for (const auto& m : replies()) {
            out.push_back(nlohmann::json::parse(m.payload)["msg"]);
        }
        return out;
    }
    std::vector<std::string> subscriptions() {
        base::MutexLock lock(mu);
        return subscribed;
    }

    std::string replyTopic = "wol/alice/Re";
    std::function<void(gateway::BrokerClient&)> onConnect;
    ChangeSignal changes;  // after each publication
    base::Mutex mu;
    std::vector<Message> published GUARDED_BY(mu);
    std::vector<std::string> subscribed GUARDED_BY(mu);
    std::vector<std::string> unsubscribed GUARDED_BY(mu);
};

// Records every call; answers with `answer`, by default a transport failure of a service that is
// away. Once `stopped` is set (the terminal's stop, as a test makes it), every call fails at once
// as cancelled, as a signed call does.
class FakeApi : public cloud::Api {
  public:
    using Answer = std::function<cloud::ApiResult(const std::string& path)>;

    cloud::ApiResult post(const std::string& path, cloud::Json body) override {
        Answer a;
        {
            base::MutexLock lock(mu);
            calls.push_back({path, body});
            a = answer;
        }
        changes.notify();
        if (stopped) {
            return apiAway("请求 " + path + " 失败: 请求已取消");
        }
        if (a) {
            return a(path);
        }
        return apiAway("connection refused");
    }
    bool cancelled() const override { return stopped; }
    void answerAll(cloud::ApiResult r) {
        base::MutexLock lock(mu);
        answer = [r](const std::string&) { return r; };
    }
    std::vector<std::string> paths() {
        base::MutexLock lock(mu);
        std::vector<std::string> out;
        for (const auto& c : calls)
            out.push_back(c.path);
        return out;
    }
    // The bodies posted to `path`, in order, as their callers made them (the signed API adds
    // the envelope).
    std::vector<cloud::Json> bodies(const std::string& path) {
        base::MutexLock lock(mu);
        std::vector<cloud::Json> out;
        for (const auto& c : calls) {
            if (c.path == path)
                out.push_back(c.body);
        }
        return out;
    }
    // The error of an exchange the service never answered.
    static cloud::ApiResult apiAway(const std::string& text) {
        return cloud::ApiResult::failure(base::Error(text, base::ErrorKind::ServiceAway));
    }

    struct Call {
        std::string path;
        cloud::Json body;
    };
    ChangeSignal changes;  // after each call is recorded
    base::Mutex mu;
    std::vector<Call> calls GUARDED_BY(mu);
    Answer answer GUARDED_BY(mu);
    std::atomic<bool> stopped{false};
};

inline base::Result<cloud::Json> apiAnswer(int code, cloud::Json data = nullptr) {
    cloud::Json r = {{"code", code}, {"msg", code == 200 ? "ok" : "refused"}};
    if (!data.is_null()) {
        r["data"] = data;
    }
    return {r, {}};
}

// The account "alice" on terminal "j1", topic prefix "wol/", user-signature key "sign-key".
inline config::Config aliceConfig() {
    config::Config cfg;
    cfg.mqttTopic = "wol/";
    cfg.user = "alice";
    cfg.machineCode = "j1";
    cfg.mqttSign = "sign-key";
    return cfg;
}

// A gateway on `cfg` whose broker client is `broker` (after one connection attempt) and whose
// API is `api`; saves go to `configFile`. `ended` receives the status of an end the gateway
// asked for.
inline std::unique_ptr<gateway::Gateway> gatewayOnFake(
    const config::Config& cfg, const base::Clock& clock, std::shared_ptr<FakeBroker> broker,
    cloud::Api& api, const std::string& configFile, int* ended = nullptr) {
    gateway::Seams seams;
    seams.api = &api;
    seams.factory = [broker](const gateway::BrokerSettings& s,
                             gateway::ClientCallbacks) -> std::shared_ptr<gateway::BrokerClient> {
        if (s.cleanSession) {
            // A given-up identifier's session being cleared: a connection of its own.
            return std::make_shared<FakeBroker>();
        }
        return broker;
    };
    seams.collect = [] { return sysinfo::SysInfo{}; };
    seams.configFile = configFile;
    seams.clock = &clock;
    auto gw = std::make_unique<gateway::Gateway>(
        cfg,
        [ended](int status, std::function<void()>) {
            if (ended != nullptr)
                *ended = status;
        },
        seams);
    std::stop_source stopped;
    stopped.request_stop();
    gw->connection.connectAndWatch(stopped.get_token());  // leaves the fake as the client
    return gw;
}

// The message the service sends for `cmd`: its body's fields, its code, type and server code,
// for alice on "j1", signed with "sign-key" at `timeMillis`.
inline std::string messageOf(const gateway::Command& cmd, std::int64_t timeMillis) {
    nlohmann::ordered_json m = cmd.body;
    m["code"] = cmd.code;
    m["type"] = cmd.type;
    m["jiqima"] = "j1";
    m["user"] = "alice";
    m["time"] = timeMillis;
    m["sign_v2"] = base::hmacSha256Hex("alice_sign-key_" + std::to_string(timeMillis), "sign-key");
    m["servercode"] = {{"server_token", cmd.server.serverToken},
                       {"server_token_v2", cmd.server.serverTokenV2},
                       {"server_time", cmd.server.serverTime}};
    return m.dump();
}

// Hands `cmd` to the router as the service sends it, each time with a user signature of its
// own (so the once-only record takes every one), and waits until it has been handled.
inline void deliver(gateway::Gateway& gw, const base::Clock& clock, const gateway::Command& cmd) {
    static std::atomic<std::int64_t> sent{0};
    gw.router.handleMessage(messageOf(cmd, clock.unixMillis() + sent++));
    gw.router.drain();
}

// What a fixture with a gateway on fakes holds: alice's configuration in a scratch folder, a
// fixed clock, the fake broker and API. `startGateway` makes the gateway once `cfg` is as the
// fixture wants it.
struct FakeGatewayParts {
    explicit FakeGatewayParts(std::int64_t nowMillis) : clock(nowMillis) {}
    void startGateway() { gw = gatewayOnFake(cfg, clock, broker, api, dir.file("config.json")); }

    ScratchDir dir;
    config::Config cfg = aliceConfig();
    FixedClock clock;
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    FakeApi api;
    std::unique_ptr<gateway::Gateway> gw;
};

}  // namespace testing_support
