#include "gateway/gateway.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_broker.h"
#include "test_support.h"

using gateway::Command;
using testing_support::FakeBroker;
using testing_support::FixedClock;
using testing_support::vectors;

TEST(CommandDecoding, TypesRangesAndMissingKeys) {
    Command c;
    ASSERT_FALSE(gateway::decodeCommand(
        R"({"code":100001,"type":"远程开机","jiqima":"j","user":"u","sign_v2":"s","time":1700000000123,
            "mac":"01:23:45:67:89:ab","size":5000000000,"version":2.2,"Task_ID":7,"extra":[1],
            "servercode":{"server_token_v2":"t","server_time":1700000000,"other":true}})",
        &c));
    EXPECT_EQ(c.Code, 100001);
    EXPECT_EQ(c.Type, "远程开机");
    EXPECT_EQ(c.Time, 1700000000123);
    EXPECT_EQ(c.PkgSize, 5000000000);
    EXPECT_EQ(c.ToVer, 2.2);
    EXPECT_EQ(c.TaskID, 7) << "keys match ignoring letter case";
    EXPECT_EQ(c.Server.token(), "t");
    EXPECT_EQ(c.Server.ServerTime, 1700000000);
    EXPECT_EQ(c.Sign, "");
    EXPECT_FALSE(c.Task.has_value());

    Command missing;
    ASSERT_FALSE(
        gateway::decodeCommand(R"({"code":100002,"servercode":null,"mac":null})", &missing));
    EXPECT_EQ(missing.Mac, "");
    EXPECT_EQ(missing.Server.token(), "");

    const char* bad[] = {
        R"({"code":"100001"})",
        R"({"code":2147483648})",
        R"({"code":1.5})",
        R"({"time":"1"})",
        R"({"mac":1})",
        R"({"servercode":"x"})",
        R"({"servercode":{"server_time":"1"}})",
        R"({"task":[1]})",
        R"({"cols":-2147483649})",
        R"([1])",
        R"(not json)",
        R"({"version":"2.2"})",
    };
    for (const char* b : bad) {
        Command out;
        out.Type = "untouched";
        EXPECT_TRUE(gateway::decodeCommand(b, &out)) << b;
        EXPECT_EQ(out.Type, "untouched") << b;
    }
}

TEST(Signatures, MatchIndependentAnswers) {
    const auto& us = vectors()["userSignature"];
    EXPECT_TRUE(gateway::verifyUserSignWith(us["key"], us["user"], us["sign"], us["time"]));
    std::string upper = us["sign"];
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(gateway::verifyUserSignWith(us["key"], us["user"], upper, us["time"]));
    EXPECT_FALSE(gateway::verifyUserSignWith(us["key"], us["user"], us["sign"],
                                             us["time"].get<std::int64_t>() + 1));
    EXPECT_FALSE(gateway::verifyUserSignWith("", us["user"], us["sign"], us["time"]));
    EXPECT_FALSE(gateway::verifyUserSignWith(us["key"], us["user"], "", us["time"]));

    config::Config cfg;
    cfg.User = "alice";
    cfg.Jiqima = "5eedc0de5eedc0de5eedc0de5eedc0de";
    cfg.TerminalSecret = vectors()["terminalSecret"];
    const auto& creds = vectors()["serverCredential"];
    EXPECT_TRUE(gateway::verifyServerToken(cfg, "Start_Device", "01:23:45:67:89:AB", 1700000000,
                                           creds[0]["token"]));
    EXPECT_TRUE(gateway::verifyServerToken(cfg, "Task_Sync", "", 1700000000, creds[1]["token"]));
    EXPECT_FALSE(gateway::verifyServerToken(cfg, "Task_Delete", "", 1700000000, creds[1]["token"]));
    EXPECT_FALSE(gateway::verifyServerToken(cfg, "Task_Sync", "", 1700000001, creds[1]["token"]));
    config::Config noSecret = cfg;
    noSecret.TerminalSecret = "";
    EXPECT_FALSE(
        gateway::verifyServerToken(noSecret, "Task_Sync", "", 1700000000, creds[1]["token"]));
}

TEST(GatewayTexts, DurationsAndBrokerAddresses) {
    using std::chrono::seconds;
    EXPECT_EQ(gateway::goDuration(seconds(1)), "1s");
    EXPECT_EQ(gateway::goDuration(seconds(32)), "32s");
    EXPECT_EQ(gateway::goDuration(seconds(60)), "1m0s");
    EXPECT_EQ(gateway::goDuration(seconds(90)), "1m30s");
    EXPECT_EQ(gateway::goDuration(seconds(3600)), "1h0m0s");
    config::Config c;
    c.MqttHost = "b.example";
    EXPECT_EQ(gateway::brokerURL(c), "wss://b.example:8084/mqtt");
    c.MqttNoTLS = true;
    EXPECT_EQ(gateway::brokerURL(c), "ws://b.example:8083/mqtt");
    c.MqttWsPort = "1883";
    c.MqttWssPort = "1884";
    EXPECT_EQ(gateway::brokerURL(c), "ws://b.example:1883/mqtt");
    c.MqttNoTLS = false;
    EXPECT_EQ(gateway::brokerURL(c), "wss://b.example:1884/mqtt");
}

namespace {

class DispatchFixture : public ::testing::Test {
  protected:
    DispatchFixture() : clock(kNow) {
        cfg.Devicename = "desk";
        gw = testing_support::gatewayOnFake(cfg, clock, broker);
        gw->registerHandler(4242, [this](gateway::Gateway& g, const Command& c) {
            ++handled;
            g.reply(c, "handled");
        });
    }

    std::string command(std::int64_t timeMillis, const std::string& signKey = "sign-key",
                        const std::string& extra = "") {
        std::string sign =
            base::hmacSha256Hex("alice_" + signKey + "_" + std::to_string(timeMillis), signKey);
        return R"({"code":4242,"type":"t","jiqima":"j1","user":"alice","time":)" +
               std::to_string(timeMillis) + R"(,"sign_v2":")" + sign + "\"" + extra + "}";
    }

    static constexpr std::int64_t kNow = 1700000000000;
    config::Config cfg = testing_support::aliceConfig();
    FixedClock clock;
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    std::unique_ptr<gateway::Gateway> gw;
    int handled = 0;
};

}  // namespace

TEST_F(DispatchFixture, TimeWindowIsInclusive) {
    struct Case {
        std::int64_t offset;
        std::string want;
    } cases[] = {{300000, "handled"},
                 {-300000, "handled"},
                 {300001, "指令错误：时间戳校验失败或已过期，请重新发送指令。"},
                 {-300001, "指令错误：时间戳校验失败或已过期，请重新发送指令。"}};
    for (const auto& c : cases) {
        size_t before = broker->replies().size();
        gw->handleMessage(command(kNow + c.offset));
        auto replies = broker->replies();
        ASSERT_EQ(replies.size(), before + 1) << c.offset;
        auto r = nlohmann::json::parse(replies.back().payload);
        EXPECT_EQ(r["msg"], c.want) << c.offset;
        EXPECT_FALSE(replies.back().retained);
    }
    EXPECT_EQ(handled, 2);
}

TEST_F(DispatchFixture, SignaturesTargetsAndUnknownCodes) {
    const std::string good =
        base::hmacSha256Hex("alice_sign-key_" + std::to_string(kNow), "sign-key");
    // sign_v2 decides even when sign is right.
    gw->handleMessage(R"({"code":4242,"jiqima":"j1","user":"alice","time":)" +
                      std::to_string(kNow) + R"(,"sign":")" + good + R"(","sign_v2":"00"})");
    // Only the older field: accepted.
    gw->handleMessage(R"({"code":4242,"jiqima":"j1","user":"alice","time":)" +
                      std::to_string(kNow) + R"(,"sign":")" + good + R"("})");
    gw->handleMessage(command(kNow, "other-key"));
    auto replies = broker->replies();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(replies[0].payload)["msg"],
              "指令错误：签名校验未通过，请通过合法渠道下发。");
    EXPECT_EQ(nlohmann::json::parse(replies[1].payload)["msg"], "handled");
    EXPECT_EQ(nlohmann::json::parse(replies[2].payload)["msg"],
              "指令错误：签名校验未通过，请通过合法渠道下发。");
    EXPECT_EQ(
        replies[1].payload,
        R"({"jiqima":"j1","user":"alice","name":"desk","code":0,"type":"","msg":"handled","appver":2.1})");

    // Silence: another terminal, another sender, an unknown code, an undecodable message.
    std::string other = command(kNow);
    gw->handleMessage(std::string(other).replace(other.find("\"j1\""), 4, "\"j2\""));
    gw->handleMessage(std::string(other).replace(other.find("\"alice\""), 7, "\"bob\""));
    gw->handleMessage(std::string(other).replace(other.find("4242"), 4, "9999"));
    gw->handleMessage(R"({"code":"4242"})");
    EXPECT_EQ(broker->replies().size(), 3u);
    EXPECT_EQ(handled, 1);
}

TEST_F(DispatchFixture, RateLimitCountsOnlyAcceptedWakes) {
    EXPECT_TRUE(gw->acceptWakeNow());
    clock.set(kNow + 4000);
    EXPECT_FALSE(gw->acceptWakeNow());
    clock.set(kNow + 5000);
    EXPECT_TRUE(gw->acceptWakeNow());
    clock.set(kNow + 9999);
    EXPECT_FALSE(gw->acceptWakeNow());
}

namespace {

// Runs the on-connect duty on a thread of its own, as the real client does, and holds it in the
// subscription until the test lets it go.
class SlowSubscribeBroker : public FakeBroker {
  public:
    ~SlowSubscribeBroker() override {
        if (duty_.joinable()) {
            duty_.join();
        }
    }
    void setOnConnect(std::function<void()> onConnect) { onConnect_ = std::move(onConnect); }

    base::Error connect() override {
        duty_ = std::thread(onConnect_);
        return {};
    }
    base::Error subscribe(const std::string&) override {
        std::unique_lock<std::mutex> lock(gateMu_);
        entered_ = true;
        gate_.notify_all();
        gate_.wait(lock, [this] { return released_; });
        return {};
    }
    void waitUntilSubscribing() {
        std::unique_lock<std::mutex> lock(gateMu_);
        gate_.wait(lock, [this] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(gateMu_);
        released_ = true;
        gate_.notify_all();
    }

  private:
    std::function<void()> onConnect_;
    std::thread duty_;
    std::mutex gateMu_;
    std::condition_variable gate_;
    bool entered_ = false;
    bool released_ = false;
};

}  // namespace

TEST(GatewayStop, OfflineStatusComesAfterAnOnConnectDutyStillUnderWay) {
    config::Config cfg = testing_support::aliceConfig();
    FixedClock clock(1700000000000);
    gateway::Gateway gw(cfg, sysinfo::SysInfo{}, gateway::Timing{}, clock);
    auto broker = std::make_shared<SlowSubscribeBroker>();
    gw.setClientFactory([broker](const gateway::BrokerSettings&, std::function<void()> onConnect,
                                 gateway::MessageHandler) {
        broker->setOnConnect(std::move(onConnect));
        return broker;
    });
    std::stop_source stop;
    std::thread run([&] { EXPECT_FALSE(gw.connectAndWatch(stop.get_token())); });
    broker->waitUntilSubscribing();
    stop.request_stop();
    // Without the wait the stop path would publish "offline" now, and the duty "online" after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    broker->release();
    run.join();

    std::vector<int> statuses;
    base::MutexLock lock(broker->mu);
    for (const auto& m : broker->published) {
        if (m.topic == "wol/alice/Status/j1") {
            statuses.push_back(nlohmann::json::parse(m.payload)["status"].get<int>());
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{1, 0}));
}
