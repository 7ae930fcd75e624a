#include "sshrelay/sshrelay.h"

#include <thread>

#include "fake_broker.h"
#include "test_support.h"

using testing_support::FakeBroker;
using testing_support::FixedClock;

TEST(SshFingerprint, PaddedFormOfAKnownKey) {
    const auto& v = testing_support::vectors()["sshHostKey"];
    auto blob = base::base64Decode(v["blobBase64"].get<std::string>());
    ASSERT_TRUE(blob);
    const std::string fp = sshrelay::fingerprintOf(*blob);
    EXPECT_EQ(fp, v["fingerprint"].get<std::string>());
    EXPECT_EQ(fp.size(), 51u);
}

TEST(SshIdle, EndsBetween900And960SecondsAfterTheLastUpMessage) {
    // The watcher looks every 60 s from the start of the shell; activity at t = 0.
    std::int64_t closedAt = -1;
    for (std::int64_t tick = 60; tick <= 1200 && closedAt < 0; tick += 60) {
        if (sshrelay::idleExpired(0, tick)) {
            closedAt = tick;
        }
    }
    EXPECT_EQ(closedAt, 960);
    for (std::int64_t last : {1, 59}) {  // later activity moves the end to a later tick
        std::int64_t at = -1;
        for (std::int64_t tick = 60; at < 0; tick += 60) {
            if (sshrelay::idleExpired(last, tick)) {
                at = tick;
            }
        }
        EXPECT_GT(at - last, 900);
        EXPECT_LE(at - last, 960);
    }
    EXPECT_FALSE(sshrelay::idleExpired(100, 1000));
    EXPECT_TRUE(sshrelay::idleExpired(100, 1001));
}

TEST(SshUpMessage, TypesDecideWhetherItIsRead) {
    sshrelay::UpMessage m;
    ASSERT_FALSE(sshrelay::decodeUp(
        R"({"sid":"s","skey":"k","data":"aGk=","resize":[40,132],"answer":"a","close":0,"x":1})",
        &m));
    EXPECT_EQ(m.Resize, (std::vector<std::int64_t>{40, 132}));
    EXPECT_EQ(m.Data, "aGk=");
    for (const char* bad : {R"({"close":true})", R"({"resize":["40","132"]})", R"({"resize":4})",
                            R"({"sid":1})", R"(nope)"}) {
        sshrelay::UpMessage out;
        EXPECT_TRUE(sshrelay::decodeUp(bad, &out)) << bad;
    }
}

TEST(SshPrivateKey, TextChecksComeBeforeTheParser) {
    EXPECT_EQ(sshrelay::checkPrivateKeyText("  \n").message(), "私钥内容为空");
    EXPECT_EQ(sshrelay::checkPrivateKeyText("ssh-rsa AAAAB3Nza user@host").message(),
              "这看起来是公钥，请粘贴私钥（以 -----BEGIN ... PRIVATE KEY----- 开头）");
    EXPECT_FALSE(sshrelay::checkPrivateKeyText(
        "-----BEGIN OPENSSH PRIVATE KEY-----\nssh-rsa \n-----END OPENSSH PRIVATE KEY-----"));
}

namespace {

// A hub on a gateway with a fake broker; sessions are made by hand, without a thread.
class HubFixture : public ::testing::Test {
  protected:
    HubFixture() : clock(1700000000000) {
        gw = testing_support::gatewayOnFake(testing_support::aliceConfig(), clock, broker, api,
                                            dir.file("config.json"));
        hub = std::make_unique<sshrelay::Hub>(gw->router, gw->connection, gw->config, clock);
    }
    std::shared_ptr<sshrelay::Session> make(const std::string& id) {
        return std::make_shared<sshrelay::Session>(*hub, id, "key-" + id,
                                                   "wol/alice/Ssh/" + id + "/Up");
    }
    std::vector<nlohmann::json> downs(const std::string& id) {
        std::vector<nlohmann::json> out;
        base::MutexLock lock(broker->mu);
        for (const auto& m : broker->published) {
            if (m.topic == "wol/alice/Ssh/" + id + "/Down") {
                out.push_back(nlohmann::json::parse(m.payload));
            }
        }
        return out;
    }

    testing_support::ScratchDir dir;
    FixedClock clock;
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    testing_support::FakeApi api;
    std::unique_ptr<gateway::Gateway> gw;
    std::unique_ptr<sshrelay::Hub> hub;
};

}  // namespace

TEST_F(HubFixture, AtMostThreeSessionsAndTheReplacementRule) {
    auto a = make("a"), b = make("b"), c = make("c"), d = make("d");
    for (auto& s : {a, b, c}) {
        ASSERT_FALSE(hub->add(s));
    }
    EXPECT_EQ(hub->add(d).message(), "SSH 会话数已达上限(3)");
    EXPECT_EQ(hub->size(), 3u);
    c->close("用户断开");
    EXPECT_FALSE(hub->add(d));

    // A second session under a registered id replaces the entry (the limit counts entries, so
    // with three registered even that fails); closing the older one later leaves the newer one
    // registered.
    auto a2 = make("a");
    EXPECT_TRUE(hub->add(a2));
    d->close("用户断开");
    ASSERT_FALSE(hub->add(a2));
    EXPECT_FALSE(a->isClosed());
    EXPECT_EQ(hub->size(), 2u);
    a->close("用户断开");
    EXPECT_EQ(hub->size(), 2u);
    hub->closeAll("MQTT重连");
    EXPECT_EQ(hub->size(), 0u);
    EXPECT_EQ(downs("b").back()["reason"], "MQTT重连");
    EXPECT_EQ(downs("b").back()["skey"], "key-b");
    hub->closeAll("MQTT重连");  // an empty hub: nothing
    EXPECT_EQ(downs("b").size(), 1u);
}

TEST_F(HubFixture, OneCloseUnderConcurrentCallers) {
    auto s = make("s");
    ASSERT_FALSE(hub->add(s));
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, i] { s->close(i % 2 ? "用户断开" : "终端退出"); });
    }
    for (auto& t : callers) {
        t.join();
    }
    auto messages = downs("s");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["closed"], true);
    EXPECT_EQ(messages[0]["sid"], "s");
    s->sendDown({{"ch", "o"}, {"seq", 1}, {"data", ""}});  // nothing after the close
    EXPECT_EQ(downs("s").size(), 1u);
}

TEST_F(HubFixture, UpMessagesNeedTheSessionKey) {
    auto s = make("s");
    ASSERT_FALSE(hub->add(s));
    clock.set(clock.unixMillis() + 500'000);
    s->handleUp(R"({"sid":"s","skey":"wrong","close":1})");
    EXPECT_FALSE(s->isClosed());
    EXPECT_EQ(s->lastActive(), 1700000000) << "a foreign key is not activity";
    s->handleUp(R"({"sid":"s","skey":"key-s"})");
    EXPECT_EQ(s->lastActive(), 1700000500);
    s->handleUp(R"({"sid":"s","skey":"key-s","close":1,"data":"ZWNobyBoaQo="})");
    EXPECT_TRUE(s->isClosed());
    EXPECT_EQ(downs("s").back()["reason"], "用户断开");
}

TEST_F(HubFixture, AnswersQueueUpToEightInArrivalOrderAndAPromptHasALimit) {
    auto s = make("s");
    ASSERT_FALSE(hub->add(s));
    for (int i = 1; i <= 9; ++i) {  // the ninth finds the queue full and is lost
        s->handleUp(R"({"sid":"s","skey":"key-s","answer":"a)" + std::to_string(i) + R"("})");
    }
    std::vector<std::string> got;
    while (auto a = s->nextAnswer(std::chrono::milliseconds(0))) {
        got.push_back(*a);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}));

    // Unanswered: the wait ends at its limit (shortened here) with nothing.
    EXPECT_FALSE(s->nextAnswer(std::chrono::milliseconds(50)));
    // An answer that arrives during the wait is taken.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s->handleUp(R"({"sid":"s","skey":"key-s","answer":"late"})");
    });
    EXPECT_EQ(s->nextAnswer(std::chrono::seconds(10)).value_or(""), "late");
    later.join();
    // A close ends a long wait at once.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s->close("终端退出");
    });
    EXPECT_FALSE(s->nextAnswer(std::chrono::seconds(120)));
    closer.join();
}
