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
    EXPECT_EQ(m.resize, (std::vector<std::int64_t>{40, 132}));
    EXPECT_EQ(m.data, "aGk=");
    for (const char* bad : {R"({"close":true})", R"({"resize":["40","132"]})", R"({"resize":4})",
                            R"({"sid":1})", R"(nope)"}) {
        sshrelay::UpMessage out;
        EXPECT_TRUE(sshrelay::decodeUp(bad, &out)) << bad;
    }
}

TEST(SshUpMessage, ResizeValuesPast64BitsSaturate) {
    struct Case {
        const char* payload;
        std::vector<std::int64_t> resize;
    };
    const Case cases[] = {
        {R"({"resize":[18446744073709551615,4294967297]})", {INT64_MAX, 4294967297}},
        {R"({"resize":[9223372036854775808,-9223372036854775808]})", {INT64_MAX, INT64_MIN}},
        {R"({"resize":[-1,0]})", {-1, 0}},
    };
    for (const auto& c : cases) {
        sshrelay::UpMessage m;
        ASSERT_FALSE(sshrelay::decodeUp(c.payload, &m)) << c.payload;
        EXPECT_EQ(m.resize, c.resize) << c.payload;
    }
    sshrelay::UpMessage m;
    EXPECT_TRUE(sshrelay::decodeUp(R"({"resize":[1e400,1]})", &m)) << "not an integer";
}

TEST(SshTerminalSize, BelowOneIsTheDefaultAndLargerIsCutTo1000) {
    struct Case {
        std::int64_t value;
        int want;
    };
    const Case cases[] = {
        {0, 30},
        {-1, 30},
        {INT64_MIN, 30},
        {1, 1},
        {40, 40},
        {1000, 1000},
        {1001, 1000},
        {65535, 1000},
        {4294967297, 1000},
        {INT64_MAX, 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sshrelay::terminalSize(c.value, 30), c.want) << c.value;
    }
    EXPECT_EQ(sshrelay::terminalSize(0, 120), 120);
}

TEST(SshSessionId, OneTo64OfLettersDigitsUnderscoreAndDash) {
    struct Case {
        std::string id;
        bool valid;
        std::string shown;
    };
    const Case cases[] = {
        {"a", true, "a"},
        {"Az09_-", true, "Az09_-"},
        {std::string(64, 'x'), true, std::string(64, 'x')},
        {"", false, ""},
        {std::string(65, 'x'), false, std::string(64, 'x') + "…（共 65 字节）"},
        {"#", false, "#"},
        {"a/#", false, "a/#"},
        {"+", false, "+"},
        {std::string("\0x", 2), false, "\\x00x"},
        {"a\nb", false, "a\\x0ab"},
        {"a\\b", false, "a\\x5cb"},
        {"a b", false, "a b"},
        {"\xc3\xa9", false, "\\xc3\\xa9"},
        {"a.b", false, "a.b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sshrelay::validSessionId(c.id), c.valid) << c.shown;
        EXPECT_EQ(sshrelay::printableSessionId(c.id), c.shown);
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

// A broker that can be taken away: while `down`, publications fail as a lost connection's do.
class FlakyBroker : public FakeBroker {
  public:
    base::Error publish(const std::string& topic, const std::string& payload, bool retained,
                        std::chrono::milliseconds limit) override {
        if (down || refusing) {
            ++failed;
            changes.notify();
            return base::Error("Disconnected");
        }
        return FakeBroker::publish(topic, payload, retained, limit);
    }
    bool isConnected() const override { return !down; }
    // Sent at once, acknowledged when waited for: counts what was sent and not yet acknowledged.
    std::unique_ptr<gateway::Publication> startPublish(const std::string& topic,
                                                       std::string payload,
                                                       bool retained) override {
        class Pending final : public gateway::Publication {
          public:
            Pending(FlakyBroker& b, base::Error err) : b_(b), err_(std::move(err)) {}
            base::Error wait(std::chrono::milliseconds) override {
                --b_.unacknowledged;
                return err_;
            }

          private:
            FlakyBroker& b_;
            base::Error err_;
        };
        auto sent = std::make_unique<Pending>(*this, publish(topic, payload, retained, {}));
        mostUnacknowledged = std::max(mostUnacknowledged.load(), ++unacknowledged);
        return sent;
    }
    std::atomic<bool> down{false};
    std::atomic<bool> refusing{false};  // connected, as the client says, but failing
    std::atomic<int> failed{0};
    std::atomic<int> unacknowledged{0};
    std::atomic<int> mostUnacknowledged{0};
};

// A hub on a gateway with a fake broker; sessions are made by hand, without a thread.
class HubFixture : public ::testing::Test {
  protected:
    HubFixture() : clock(1700000000000) {
        gw = testing_support::gatewayOnFake(testing_support::aliceConfig(), clock, broker, api,
                                            dir.file("config.json"));
        hub = std::make_unique<sshrelay::Hub>(gw->connection, gw->config, clock);
    }
    std::shared_ptr<sshrelay::Session> make(const std::string& id) {
        return std::make_shared<sshrelay::Session>(*hub, id, "key-" + id, gw->config.snapshot());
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
    std::shared_ptr<FlakyBroker> broker = std::make_shared<FlakyBroker>();
    testing_support::FakeApi api;
    std::unique_ptr<gateway::Gateway> gw;
    std::unique_ptr<sshrelay::Hub> hub;
};

}  // namespace

TEST_F(HubFixture, AtMostThreeSessionsAndOneSessionPerId) {
    auto a = make("a"), b = make("b"), c = make("c"), d = make("d");
    for (auto& s : {a, b, c}) {
        ASSERT_FALSE(hub->add(s));
    }
    EXPECT_EQ(hub->add(d).message(), "SSH 会话数已达上限(3)");
    EXPECT_EQ(hub->add(d).kind(), base::ErrorKind::Other) << "a full hub is no id in use";
    c->close("用户断开");
    EXPECT_FALSE(hub->add(d));

    // A second session under a registered id is refused, whether the hub is full or not, and
    // the registered one stays; once that one is closed the id is free again.
    auto a2 = make("a");
    EXPECT_EQ(hub->add(a2).message(), "会话ID已在使用");
    EXPECT_EQ(hub->add(a2).kind(), base::ErrorKind::InUse) << "the refusal is decided on this";
    d->close("用户断开");
    EXPECT_EQ(hub->add(a2).message(), "会话ID已在使用");
    a2->refuse("SSH 打开失败：会话ID已在使用");  // as the refusal does: the live one stays
    EXPECT_FALSE(a->isClosed());
    a->close("用户断开");
    auto a3 = make("a");
    ASSERT_FALSE(hub->add(a3));

    // What is registered now gets closed by closeAll: b and a3, not the closed ones again.
    hub->closeAll("MQTT重连");
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(downs(id).back()["reason"], "MQTT重连") << id;
        EXPECT_EQ(downs(id).back()["skey"], std::string("key-") + id) << id;
    }
    EXPECT_EQ(downs("b").size(), 1u);
    for (const char* id : {"c", "d"}) {
        EXPECT_EQ(downs(id).size(), 1u) << id;
        EXPECT_EQ(downs(id).back()["reason"], "用户断开") << id;
    }
    hub->closeAll("MQTT重连");  // an empty hub: nothing
    EXPECT_EQ(downs("b").size(), 1u);
    EXPECT_EQ(downs("a").back()["reason"], "MQTT重连");
}

// An open for an id in use, through the command: the refused page hears why under its own key,
// the log says it was refused (not that the session of that id closed), and that session goes on.
TEST_F(HubFixture, AnOpenForAnIdInUseIsLoggedAsARefusal) {
    gw->config.change([](config::Config& c) { c.terminalSecret = "terminal-secret"; });
    hub->registerWith(gw->router);
    auto live = make("s1");
    ASSERT_FALSE(hub->add(live));

    gateway::Command open;
    open.code = sshrelay::kSshOpenCommand.spec.code;
    open.type = "SSH控制台";
    open.body = {{"sid", "s1"}, {"ssh_user", "root"}, {"ssh_key", "second-key"}};
    open.server.serverTime = clock.unixSeconds();
    open.server.serverTokenV2 = base::hmacSha256Hex(
        "Ssh_Session|alice|j1|" + std::to_string(open.server.serverTime), "terminal-secret");
    ::testing::internal::CaptureStderr();
    testing_support::deliver(*gw, clock, open);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_THAT(log,
                ::testing::HasSubstr("[SSH] 拒绝打开会话 s1：会话ID已在使用（该会话仍在运行）\n"));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("已关闭")));
    const auto messages = downs("s1");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["closed"], true);
    EXPECT_EQ(messages[0]["reason"], "SSH 打开失败：会话ID已在使用");
    EXPECT_EQ(messages[0]["skey"], "second-key");
    EXPECT_FALSE(live->isClosed());

    // The live session's own end is still told as a close.
    ::testing::internal::CaptureStderr();
    live->close("用户断开");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("[SSH] 会话 s1 已关闭：用户断开\n"));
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

TEST_F(HubFixture, AnOutputMessageIsTheEncodersFormOnTheSessionsDownTopic) {
    // The key comes from the page as it is: quotes and non-ASCII need the encoder's escaping.
    auto s = std::make_shared<sshrelay::Session>(*hub, "s", "k\"\\é\x01", gw->config.snapshot());
    EXPECT_EQ(s->upTopic(), "wol/alice/Ssh/s/Up");
    ASSERT_FALSE(hub->add(s));
    const std::string bytes("out\0put\xff", 8);
    s->sendOutput("e", 18446744073709551615u, bytes);
    base::MutexLock lock(broker->mu);
    ASSERT_EQ(broker->published.size(), 1u);
    EXPECT_EQ(broker->published[0].topic, "wol/alice/Ssh/s/Down");
    EXPECT_EQ(broker->published[0].payload, base::jsonCompact({{"ch", "e"},
                                                               {"data", base::base64Encode(bytes)},
                                                               {"seq", 18446744073709551615u},
                                                               {"sid", "s"},
                                                               {"skey", "k\"\\é\x01"}}));
}

TEST_F(HubFixture, DownMessagesTheBrokerDidNotTakeAreSentAgainInOrder) {
    auto s = make("s");
    ASSERT_FALSE(hub->add(s));
    s->sendOutput("o", 1, "one");
    broker->down = true;
    s->sendOutput("o", 2, "two");
    s->sendOutput("e", 1, "err");
    s->sendDown({{"prompt", "Code: "}, {"echo", true}});
    EXPECT_TRUE(s->holdingDown());
    EXPECT_FALSE(s->flushDown());
    EXPECT_EQ(downs("s").size(), 1u);

    broker->down = false;
    EXPECT_TRUE(s->flushDown());
    EXPECT_FALSE(s->holdingDown());
    s->sendOutput("o", 3, "three");
    std::vector<std::string> got;
    for (const auto& m : downs("s")) {
        got.push_back(m.contains("ch")
                          ? m["ch"].get<std::string>() + std::to_string(m["seq"].get<int>()) + "=" +
                                *base::base64Decode(m["data"].get<std::string>())
                          : "prompt");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"o1=one", "o2=two", "e1=err", "prompt", "o3=three"}));
    EXPECT_FALSE(s->isClosed());
}

// The relay reads its next chunk while the broker acknowledges the last one: an output message
// is sent without waiting, the next one waits for it first, so one at most is unacknowledged;
// the relay's wait for more output settles the last one.
TEST_F(HubFixture, OutputIsSentOneUnacknowledgedMessageAtATime) {
    auto s = make("s");
    ASSERT_FALSE(hub->add(s));
    s->sendOutput("o", 1, "one");
    EXPECT_EQ(downs("s").size(), 1u);
    EXPECT_EQ(broker->unacknowledged, 1) << "sent, its acknowledgement not awaited yet";
    EXPECT_TRUE(s->flushDown(true)) << "the relay may read on";
    s->sendOutput("o", 2, "two");
    s->sendOutput("o", 3, "three");
    EXPECT_EQ(broker->mostUnacknowledged, 1);
    EXPECT_TRUE(s->flushDown());
    EXPECT_EQ(broker->unacknowledged, 0);
    EXPECT_EQ(downs("s").size(), 3u);

    // A refusal is heard when the next message settles the last one; both are held, in order.
    broker->refusing = true;
    s->sendOutput("o", 4, "four");
    s->sendOutput("o", 5, "five");
    EXPECT_FALSE(s->flushDown(true)) << "a refusal holds the output back";
    EXPECT_TRUE(s->holdingDown());
    broker->refusing = false;
    EXPECT_TRUE(s->flushDown(true));
    const auto sent = downs("s");
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[3]["seq"], 4);
    EXPECT_EQ(sent[4]["seq"], 5);
}

TEST_F(HubFixture, HeldDownMessagesCloseTheSessionPastTheirLimit) {
    struct Case {
        const char* name;
        bool refusing;  // connected, but publications fail
        std::int64_t waited;
        bool closes;
    };
    const Case cases[] = {
        {"away for the limit", false, 120, false},
        {"away past the limit", false, 121, true},
        {"failing while connected, past the limit", true, 121, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "s" + std::to_string(++n);
        auto s = make(id);
        ASSERT_FALSE(hub->add(s));
        broker->down = !c.refusing;
        broker->refusing = c.refusing;
        s->sendOutput("o", 1, "x");
        clock.set(clock.unixMillis() + c.waited * 1000);
        EXPECT_FALSE(s->flushDown()) << c.name;
        EXPECT_EQ(s->isClosed(), c.closes) << c.name;
        broker->down = false;
        broker->refusing = false;
        if (c.closes) {
            // The closed message could not go out either; nothing of the session follows later.
            EXPECT_FALSE(s->holdingDown()) << c.name;
            EXPECT_TRUE(s->flushDown()) << c.name;
            EXPECT_EQ(downs(id).size(), 0u) << c.name;
        } else {
            EXPECT_TRUE(s->flushDown()) << c.name;
            ASSERT_EQ(downs(id).size(), 1u) << c.name;
            EXPECT_EQ(downs(id)[0]["seq"], 1) << c.name;
            s->close("用户断开");
        }
    }
}

TEST_F(HubFixture, APromptTheBrokerDidNotTakeGoesOutWhileTheAnswerIsAwaited) {
    auto s = make("s");
    ASSERT_FALSE(hub->add(s));
    broker->refusing = true;
    s->sendDown({{"prompt", "Code: "}, {"echo", true}});
    EXPECT_EQ(broker->failed, 1);
    std::optional<std::string> answer;
    std::thread waiter([&] { answer = s->nextAnswer(std::chrono::seconds(30)); });
    // The wait itself tries again; once the broker takes the prompt, it goes out.
    ASSERT_TRUE(broker->changes.waitUntil([&] { return broker->failed >= 2; }));
    broker->refusing = false;
    ASSERT_TRUE(broker->changes.waitUntil([&] { return !downs("s").empty(); }));
    EXPECT_EQ(downs("s")[0]["prompt"], "Code: ");
    EXPECT_EQ(downs("s").size(), 1u);
    s->handleUp(R"({"sid":"s","skey":"key-s","answer":"246810"})");
    waiter.join();
    EXPECT_EQ(answer.value_or(""), "246810");
}
