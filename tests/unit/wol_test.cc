#include "wol/wol.h"

#include <algorithm>

#include "fake_broker.h"
#include "test_support.h"

using testing_support::vectors;

TEST(MagicPacket, BuildsTheWireForm) {
    const auto& v = vectors()["magicPacket"];
    for (const char* mac : {"01:23:45:67:89:ab", "01-23-45-67-89-AB", "01:23:45:67:89:AB"}) {
        auto p = wol::magicPacketFor(mac);
        ASSERT_FALSE(p.error) << mac << ": " << p.error.message();
        std::string wire = wol::encodeMagicPacket(p.value);
        EXPECT_EQ(wire.size(), v["length"].get<std::size_t>());
        EXPECT_EQ(base::hexEncode(wire), v["hex"].get<std::string>()) << mac;
    }
}

TEST(MagicPacket, RejectsWhatIsNotAMac48Text) {
    struct Case {
        const char* mac;
        std::string want;
    } cases[] = {
        {"01:23-45:67-89:ab", "address 01:23-45:67-89:ab: invalid MAC address"},
        {"", "address : invalid MAC address"},
        {" 01:23:45:67:89:ab", "address  01:23:45:67:89:ab: invalid MAC address"},
        {"01:23:45:67:89:ab ", "address 01:23:45:67:89:ab : invalid MAC address"},
        {"0:1:2:3:4:5", "address 0:1:2:3:4:5: invalid MAC address"},
        {"01:23:45:67:89:zz", "address 01:23:45:67:89:zz: invalid MAC address"},
        {"0123.4567.89ab", "0123.4567.89ab is not a IEEE 802 MAC-48 address"},
        {"01:23:45:67:89:ab:cd:ef", "01:23:45:67:89:ab:cd:ef is not a IEEE 802 MAC-48 address"},
        {"0123456789ab", "address 0123456789ab: invalid MAC address"},
    };
    for (const auto& c : cases) {
        auto p = wol::magicPacketFor(c.mac);
        EXPECT_EQ(p.error.message(), c.want) << "[" << c.mac << "]";
    }
}

namespace {

// A waker on a gateway with fakes, its command registered with the router; the sender records
// each MAC and fails when told to.
class WakeFixture : public ::testing::Test, protected testing_support::FakeGatewayParts {
  protected:
    WakeFixture() : FakeGatewayParts(kNow) {
        cfg.terminalSecret = "terminal-secret";
        startGateway();
        waker = std::make_unique<wol::Waker>(
            api, clock, [this](const std::string& mac, const wol::MagicPacket& packet) {
                sent.push_back(mac);
                EXPECT_EQ(wol::encodeMagicPacket(packet),
                          wol::encodeMagicPacket(wol::magicPacketFor(mac).value))
                    << "the packet handed over is the MAC's";
                // The report comes after the packets.
                EXPECT_THAT(api.paths(), ::testing::Not(::testing::Contains("Api/wake_result")));
                return sendError;
            });
        waker->registerWith(gw->router);
    }
    ~WakeFixture() override { gw->router.stop(); }

    gateway::Command wake(const std::string& mac, std::int64_t age = 0,
                          const std::string& type = "Start_Device") const {
        gateway::Command c;
        c.code = wol::kWakeCommand.spec.code;
        c.type = "远程开机";
        c.server.serverTime = clock.unixSeconds() - age;
        c.server.serverTokenV2 = base::hmacSha256Hex(
            type + "|alice|j1|" + base::asciiLower(mac) + "|" + std::to_string(c.server.serverTime),
            "terminal-secret");
        return c;
    }
    // The command with `mac` as its field, through the router.
    void handle(gateway::Command c, const std::string& mac) {
        c.body["mac"] = mac;
        testing_support::deliver(*gw, clock, c);
    }

    static constexpr std::int64_t kNow = 1700000000000;
    std::unique_ptr<wol::Waker> waker;
    std::vector<std::string> sent;
    // What the sender returns; left empty, the send succeeds.
    base::Error sendError;
};

}  // namespace

// The refused try at 4000 ms must not restart the wait, or the one at 5000 would fail too. Exactly
// 5 s is enough; 9999 is only 4999 ms after the second accepted wake.
TEST_F(WakeFixture, RateLimitCountsOnlyAcceptedWakes) {
    EXPECT_TRUE(waker->acceptWakeNow());
    clock.set(kNow + 4000);
    EXPECT_FALSE(waker->acceptWakeNow());
    clock.set(kNow + 5000);
    EXPECT_TRUE(waker->acceptWakeNow());
    clock.set(kNow + 9999);
    EXPECT_FALSE(waker->acceptWakeNow());
}

TEST_F(WakeFixture, ChecksInOrderThenReportBeforeReply) {
    const std::string mac = "01:23:45:67:89:AB";
    // The signature was made for a real MAC, so it does not match the empty field either; the
    // reply about the missing MAC shows that this check comes first.
    handle(wake(mac), "");
    handle(wake(mac, 0, "Task_Sync"), mac);
    // The signature covers the old time and is valid, so only the age, one second over the limit,
    // can refuse it.
    handle(wake(mac, 301), mac);
    EXPECT_TRUE(sent.empty());
    api.answerAll(testing_support::apiAnswer(200));
    handle(wake(mac, 300), mac);  // 300 s old still passes
    handle(wake(mac), mac);       // within 5 s of the accepted one
    EXPECT_EQ(broker->replyTexts(),
              (std::vector<std::string>{
                  "指令错误：缺少 MAC 地址。",
                  "指令错误：服务器签名校验未通过，已自动重新同步终端配置，请重试。",
                  "指令错误：服务器凭证已过期，请重新发送指令。", "指令正确：远程开机指令已执行。",
                  "指令过于频繁，请稍后再试。"}));
    EXPECT_EQ(sent, (std::vector<std::string>{mac})) << "the MAC goes out as it came";
    // Held to the end of the test because `report` points into api.calls.
    base::MutexLock lock(api.mu);
    // The background upload after the bad credential may or may not have run yet.
    auto report = std::find_if(api.calls.begin(), api.calls.end(),
                               [](const auto& c) { return c.path == "Api/wake_result"; });
    ASSERT_NE(report, api.calls.end());
    EXPECT_EQ(report->body, (nlohmann::json{{"mac", "01:23:45:67:89:ab"},
                                            {"ok", 1},
                                            {"detail", "唤醒包已发送"},
                                            {"type", "远程开机"}}));
}

TEST_F(WakeFixture, AFailedSendOrReportStillEndsWithOneReply) {
    struct Case {
        const char* name;
        base::Error sendError;
        base::Result<cloud::Json> report;
        std::string reply;
        int ok;
    } cases[] = {
        {"report refused",
         {},
         testing_support::apiAnswer(500),
         "指令正确：远程开机指令已执行。",
         1},
        {"report lost",
         {},
         base::Result<cloud::Json>::failure(base::Error("refused")),
         "指令正确：远程开机指令已执行。",
         1},
        {"send failed", base::Error("boom"), testing_support::apiAnswer(200),
         "指令已执行，但发送唤醒包时出现错误：boom", 0},
    };
    for (const auto& c : cases) {
        // Ten seconds on, past the 5 s limit, so the previous case's wake cannot block this one.
        clock.set(clock.unixMillis() + 10'000);
        sendError = c.sendError;
        api.answerAll(c.report);
        {
            base::MutexLock lock(api.mu);
            // Without this the last case's report would still be listed, failing both the sender's
            // check that no report has gone out and the count of one below.
            api.calls.clear();
        }
        handle(wake("aa:bb:cc:dd:ee:ff"), "aa:bb:cc:dd:ee:ff");
        EXPECT_EQ(broker->replyTexts().back(), c.reply) << c.name;
        base::MutexLock lock(api.mu);
        ASSERT_EQ(api.calls.size(), 1u) << c.name;
        EXPECT_EQ(api.calls[0].path, "Api/wake_result") << c.name;
        EXPECT_EQ(api.calls[0].body["ok"], c.ok) << c.name;
        if (c.sendError) {
            EXPECT_EQ(api.calls[0].body["detail"], "发送唤醒包时出现错误：boom");
        }
    }
}

// A MAC no packet can be made for is answered and reported as a failed send, and the wake sent
// right after it with a good MAC still goes out.
TEST_F(WakeFixture, ARefusedMacDoesNotUseUpTheRateLimit) {
    struct Case {
        const char* mac;
        std::string error;
    } cases[] = {
        {"zz:zz:zz:zz:zz:zz", "address zz:zz:zz:zz:zz:zz: invalid MAC address"},
        {"01:23-45:67-89:ab", "address 01:23-45:67-89:ab: invalid MAC address"},
        {"0123.4567.89ab", "0123.4567.89ab is not a IEEE 802 MAC-48 address"},
    };
    api.answerAll(testing_support::apiAnswer(200));
    // Returns the bodies reported since the last call and empties the list, so the bad and the
    // good wake are each judged on their own report.
    auto takeReports = [this] {
        base::MutexLock lock(api.mu);
        std::vector<nlohmann::json> bodies;
        for (const auto& call : api.calls) {
            bodies.push_back(call.body);
        }
        api.calls.clear();
        return bodies;
    };
    for (const auto& c : cases) {
        clock.set(clock.unixMillis() + 10'000);
        sent.clear();
        handle(wake(c.mac), c.mac);
        EXPECT_EQ(broker->replyTexts().back(), "指令已执行，但发送唤醒包时出现错误：" + c.error)
            << c.mac;
        EXPECT_EQ(takeReports(),
                  (std::vector<nlohmann::json>{{{"mac", base::asciiLower(c.mac)},
                                                {"ok", 0},
                                                {"detail", "发送唤醒包时出现错误：" + c.error},
                                                {"type", "远程开机"}}}))
            << c.mac;

        // Only 600 ms later, well inside the 5 s limit, so this wake passes only if the refused
        // MAC was not counted.
        clock.set(clock.unixMillis() + 600);
        handle(wake("01:23:45:67:89:ab"), "01:23:45:67:89:ab");
        EXPECT_EQ(broker->replyTexts().back(), "指令正确：远程开机指令已执行。") << c.mac;
        // Holding just the good MAC also proves that the sender was never called for the bad one.
        EXPECT_EQ(sent, (std::vector<std::string>{"01:23:45:67:89:ab"})) << c.mac;
        const auto reports = takeReports();
        ASSERT_EQ(reports.size(), 1u) << c.mac;
        EXPECT_EQ(reports[0]["ok"], 1) << c.mac;
    }
}

TEST(WakeBody, TheMacIsText) {
    wol::WakeBody b;
    EXPECT_FALSE(
        wol::decodeWakeBody(nlohmann::ordered_json::parse(R"({"MAC":"x","mac":null})"), &b));
    EXPECT_EQ(b.mac, "x") << "keys match ignoring letter case; null leaves the field";
    EXPECT_TRUE(wol::decodeWakeBody(nlohmann::ordered_json::parse(R"({"mac":1})"), &b));
}
