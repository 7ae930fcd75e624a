#include "gateway/gateway.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "fake_broker.h"
#include "schedule/schedule.h"
#include "sshrelay/sshrelay.h"
#include "test_support.h"
#include "update/update.h"
#include "wol/wol.h"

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
    EXPECT_EQ(c.code, 100001);
    EXPECT_EQ(c.type, "远程开机");
    EXPECT_EQ(c.time, 1700000000123);
    EXPECT_EQ(c.server.token(), "t");
    EXPECT_EQ(c.server.serverTime, 1700000000);
    EXPECT_EQ(c.sign, "");
    EXPECT_EQ(c.body["mac"], "01:23:45:67:89:ab") << "the features' own fields stay in the body";
    EXPECT_EQ(c.body["Task_ID"], 7);

    Command missing;
    ASSERT_FALSE(
        gateway::decodeCommand(R"({"code":100002,"servercode":null,"mac":null})", &missing));
    EXPECT_EQ(missing.server.token(), "");

    const char* bad[] = {
        R"({"code":"100001"})",
        R"({"code":2147483648})",
        R"({"code":1.5})",
        R"({"time":"1"})",
        R"({"Type":1})",
        R"({"servercode":"x"})",
        R"({"servercode":{"server_time":"1"}})",
        R"([1])",
        R"(not json)",
        R"({"code":1e400})",
        R"({"task":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
    };
    for (const char* b : bad) {
        Command out;
        out.type = "untouched";
        EXPECT_TRUE(gateway::decodeCommand(b, &out)) << b;
        EXPECT_EQ(out.type, "untouched") << b;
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
    cfg.user = "alice";
    cfg.machineCode = "5eedc0de5eedc0de5eedc0de5eedc0de";
    cfg.terminalSecret = vectors()["terminalSecret"];
    const auto& creds = vectors()["serverCredential"];
    EXPECT_TRUE(gateway::verifyServerToken(cfg, "Start_Device", "01:23:45:67:89:AB", 1700000000,
                                           creds[0]["token"]));
    EXPECT_TRUE(gateway::verifyServerToken(cfg, "Task_Sync", "", 1700000000, creds[1]["token"]));
    EXPECT_FALSE(gateway::verifyServerToken(cfg, "Task_Delete", "", 1700000000, creds[1]["token"]));
    EXPECT_FALSE(gateway::verifyServerToken(cfg, "Task_Sync", "", 1700000001, creds[1]["token"]));
    config::Config noSecret = cfg;
    noSecret.terminalSecret = "";
    EXPECT_FALSE(
        gateway::verifyServerToken(noSecret, "Task_Sync", "", 1700000000, creds[1]["token"]));
}

TEST(GatewayTexts, BrokerAddresses) {
    config::Config c;
    c.mqttHost = "b.example";
    EXPECT_EQ(gateway::brokerUrl(c), "wss://b.example:8084/mqtt");
    c.mqttNoTls = true;
    EXPECT_EQ(gateway::brokerUrl(c), "ws://b.example:8083/mqtt");
    c.mqttWsPort = "1883";
    c.mqttWssPort = "1884";
    EXPECT_EQ(gateway::brokerUrl(c), "ws://b.example:1883/mqtt");
    c.mqttNoTls = false;
    EXPECT_EQ(gateway::brokerUrl(c), "wss://b.example:1884/mqtt");
}

namespace {

// A gateway on fakes with one test handler on the console lane's code: it answers "handled",
// or blocks until released when told to.
class DispatchFixture : public ::testing::Test, protected testing_support::FakeGatewayParts {
  protected:
    DispatchFixture() : FakeGatewayParts(kNow) {
        cfg.deviceName = "desk";
        cfg.terminalSecret = "terminal-secret";
        startGateway();
        gw->router.handle(sshrelay::kSshOpenCommand.spec,
                          [this](const Command&) -> gateway::Answer {
                              std::unique_lock<std::mutex> lock(gateMu);
                              ++handled;
                              gate.wait(lock, [this] { return !holdHandler; });
                              return "handled";
                          });
    }
    ~DispatchFixture() override {
        release();
        gw->router.stop();
    }

    std::string command(std::int64_t timeMillis, const std::string& signKey = "sign-key",
                        std::int32_t code = sshrelay::kSshOpenCommand.spec.code) {
        std::string sign =
            base::hmacSha256Hex("alice_" + signKey + "_" + std::to_string(timeMillis), signKey);
        return R"({"code":)" + std::to_string(code) +
               R"(,"type":"t","jiqima":"j1","user":"alice","time":)" + std::to_string(timeMillis) +
               R"(,"sign_v2":")" + sign + "\"," + serverCode(code) + "}";
    }
    // The "servercode" member of a valid server credential for the row of `code`.
    std::string serverCode(std::int32_t code) const {
        const gateway::CommandSpec* spec = gw->router.row(code);
        const std::string time = std::to_string(clock.unixSeconds());
        const std::string token = base::hmacSha256Hex(
            std::string(spec != nullptr ? spec->credentialType : "") + "|alice|j1|" + time,
            "terminal-secret");
        return R"("servercode":{"server_token_v2":")" + token + R"(","server_time":)" + time + "}";
    }
    void release() {
        std::lock_guard<std::mutex> lock(gateMu);
        holdHandler = false;
        gate.notify_all();
    }

    static constexpr std::int64_t kNow = 1700000000000;
    std::mutex gateMu;
    std::condition_variable gate;
    bool holdHandler = false;
    int handled = 0;
};

}  // namespace

// The window is 300000 ms, five minutes, to either side of the clock. The exact edge is accepted
// and one millisecond more is refused.
TEST_F(DispatchFixture, TimeWindowIsInclusive) {
    const std::string expired = "指令错误：时间戳校验失败或已过期，请重新发送指令。";
    // The times are all different, so every case carries a signature of its own and none can be
    // refused as a repeat of an earlier one.
    struct Case {
        std::int64_t time;
        std::string want;
    } cases[] = {{kNow + 300000, "handled"},
                 {kNow - 300000, "handled"},
                 {kNow + 300001, expired},
                 {kNow - 300001, expired},
                 // The extremes a message can carry: the distance to them does not fit in int64.
                 {std::numeric_limits<std::int64_t>::min(), expired},
                 {std::numeric_limits<std::int64_t>::max(), expired}};
    for (const auto& c : cases) {
        size_t before = broker->replies().size();
        gw->router.handleMessage(command(c.time));
        // The handler runs on a lane, not inside handleMessage, so the reply can be counted only
        // once the lanes have run dry.
        gw->router.drain();
        auto replies = broker->replies();
        ASSERT_EQ(replies.size(), before + 1) << c.time;
        auto r = nlohmann::json::parse(replies.back().payload);
        EXPECT_EQ(r["msg"], c.want) << c.time;
        // A retained reply would be delivered again to whoever subscribes later, long after the
        // command was answered.
        EXPECT_FALSE(replies.back().retained);
    }
    // Two of the six cases lie inside the window. The other four were answered without reaching
    // the handler.
    EXPECT_EQ(handled, 2);
}

TEST_F(DispatchFixture, SignaturesTargetsAndUnknownCodes) {
    const std::string good =
        base::hmacSha256Hex("alice_sign-key_" + std::to_string(kNow), "sign-key");
    const std::string code = std::to_string(sshrelay::kSshOpenCommand.spec.code);
    // sign_v2 decides even when sign is right.
    const std::string server = serverCode(sshrelay::kSshOpenCommand.spec.code);
    gw->router.handleMessage(R"({"code":)" + code + R"(,"jiqima":"j1","user":"alice","time":)" +
                             std::to_string(kNow) + R"(,"sign":")" + good + R"(","sign_v2":"00",)" +
                             server + "}");
    // Only the older field: accepted.
    gw->router.handleMessage(R"({"code":)" + code + R"(,"jiqima":"j1","user":"alice","time":)" +
                             std::to_string(kNow) + R"(,"sign":")" + good + R"(",)" + server + "}");
    gw->router.handleMessage(command(kNow, "other-key"));
    gw->router.drain();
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

    // Silence: another terminal, another sender, a code in no table, a table code nobody
    // handles yet, an undecodable message.
    std::string other = command(kNow);
    gw->router.handleMessage(std::string(other).replace(other.find("\"j1\""), 4, "\"j2\""));
    gw->router.handleMessage(std::string(other).replace(other.find("\"alice\""), 7, "\"bob\""));
    gw->router.handleMessage(command(kNow + 1, "sign-key", 9999));
    gw->router.handleMessage(command(kNow + 2, "sign-key", update::kUpgradeCommand.spec.code));
    gw->router.handleMessage(R"({"code":"100010"})");
    gw->router.drain();
    EXPECT_EQ(broker->replies().size(), 3u);
    EXPECT_EQ(handled, 1);
}

// Each code of the table is carried out once a server credential made for its own type holds,
// and is refused with its own texts otherwise: a credential made for any other code's type, or
// one 301 s old. The two task codes are carried out one after the other on one thread; every
// other code on a thread of its own, apart from the one that delivers the messages.
TEST(CommandTable, EachCodeTakesItsOwnCredentialAndRunsOnItsOwnLane) {
    testing_support::FakeGatewayParts parts(1700000000000);
    parts.cfg.terminalSecret = "terminal-secret";
    parts.api.answerAll(testing_support::apiAnswer(200));  // the uploads a refusal starts
    parts.startGateway();
    gateway::Router& router = parts.gw->router;

    const std::string failed = "指令错误：服务器签名校验未通过，已自动重新同步终端配置，请重试。";
    const std::string taskFailed = "指令错误：服务器签名校验未通过，已自动重新同步配置，请重试。";
    const std::string expired = "指令错误：服务器凭证已过期，请重新发送指令。";
    struct Row {
        gateway::CommandSpec spec;
        const char* type;
        std::string failed;
        std::string expired;
    } rows[] = {
        {wol::kWakeCommand.spec, "Start_Device", failed, expired},
        {gateway::kUploadCommand, "Upload_Device_Msg", failed, expired},
        {sshrelay::kSshOpenCommand.spec, "Ssh_Session", failed,
         "指令错误：服务器凭证已过期，请重新发起 SSH 会话。"},
        {schedule::kTaskSyncCommand.spec, "Task_Sync", taskFailed, expired},
        {schedule::kTaskDeleteCommand.spec, "Task_Delete", taskFailed, expired},
        {update::kUpgradeCommand.spec, "Terminal_Update", failed,
         "指令错误：服务器凭证已过期，请重新发送升级指令。"},
    };

    std::mutex mu;
    std::map<std::int32_t, std::thread::id> ranOn;
    auto carryOut = [&](std::int32_t code) -> gateway::Answer {
        std::lock_guard<std::mutex> lock(mu);
        ranOn[code] = std::this_thread::get_id();
        return "carried out";
    };
    struct WakeBody {
        std::string mac;
    };
    auto decodeWake = +[](const nlohmann::ordered_json& body, WakeBody* out) {
        return base::decodeJsonFields(body, {{"mac", base::jsonText("mac", &out->mac)}});
    };
    for (const Row& r : rows) {
        if (r.spec.code == wol::kWakeCommand.spec.code) {
            router.handle(gateway::CommandDef<WakeBody>{r.spec, decodeWake, &WakeBody::mac},
                          [&](const Command&, const WakeBody&) {
                              return carryOut(wol::kWakeCommand.spec.code);
                          });
        } else {
            router.handle(r.spec,
                          [&, code = r.spec.code](const Command&) { return carryOut(code); });
        }
    }
    // A command of `code` with a credential made for `type`, `age` seconds old (over the MAC
    // for a wake).
    auto command = [&](std::int32_t code, const std::string& type, std::int64_t age) {
        Command c;
        c.code = code;
        c.server.serverTime = parts.clock.unixSeconds() - age;
        std::string covered;
        if (code == wol::kWakeCommand.spec.code) {
            c.body["mac"] = "AA:BB:CC:DD:EE:FF";
            covered = "aa:bb:cc:dd:ee:ff|";
        }
        c.server.serverTokenV2 = base::hmacSha256Hex(
            type + "|alice|j1|" + covered + std::to_string(c.server.serverTime), "terminal-secret");
        return c;
    };

    std::vector<std::string> want;
    for (const Row& r : rows) {
        for (const Row& other : rows) {
            testing_support::deliver(*parts.gw, parts.clock, command(r.spec.code, other.type, 0));
            want.push_back(other.spec.code == r.spec.code ? "carried out" : r.failed);
        }
        testing_support::deliver(*parts.gw, parts.clock, command(r.spec.code, r.type, 301));
        want.push_back(r.expired);
    }
    router.stop();
    EXPECT_EQ(parts.broker->replyTexts(), want);

    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(ranOn.size(), std::size(rows));
    EXPECT_EQ(ranOn[schedule::kTaskSyncCommand.spec.code],
              ranOn[schedule::kTaskDeleteCommand.spec.code]);
    std::set<std::thread::id> lanes = {std::this_thread::get_id()};
    for (const auto& [code, thread] : ranOn) {
        if (code != schedule::kTaskDeleteCommand.spec.code) {
            EXPECT_TRUE(lanes.insert(thread).second) << code << " shares a thread";
        }
    }
}

TEST_F(DispatchFixture, CredentialCheckUsesTheRowOfTheCommand) {
    gw->config.change([](config::Config& c) { c.terminalSecret = "terminal-secret"; });
    // The rows the credentials are checked against.
    for (const gateway::CommandSpec& spec :
         {schedule::kTaskSyncCommand.spec, schedule::kTaskDeleteCommand.spec,
          update::kUpgradeCommand.spec}) {
        gw->router.handle(spec, [](const Command&) { return gateway::Answer(); });
    }
    auto credential = [&](const std::string& type, std::int32_t code) {
        Command c;
        c.code = code;
        c.server.serverTime = clock.unixSeconds();
        c.server.serverTokenV2 = base::hmacSha256Hex(
            type + "|alice|j1|" + std::to_string(c.server.serverTime), "terminal-secret");
        return c;
    };
    EXPECT_TRUE(gw->router.checkServerCredential(credential("Task_Sync", 100020), ""));
    EXPECT_FALSE(gw->router.checkServerCredential(credential("Task_Sync", 100021), ""));
    EXPECT_FALSE(gw->router.checkServerCredential(credential("Task_Delete", 100040), ""));
    EXPECT_EQ(broker->replyTexts(),
              (std::vector<std::string>{
                  "指令错误：服务器签名校验未通过，已自动重新同步配置，请重试。",
                  "指令错误：服务器签名校验未通过，已自动重新同步终端配置，请重试。"}));
    // Each refusal started an upload in the background.
    api.changes.waitUntil([&] { return !api.paths().empty(); });
    EXPECT_THAT(api.paths(), ::testing::Contains("Api/update_device"));
}

// ---- The envelope around a handler: screen, credential, work, answer ------------------------

namespace {

struct MacBody {
    std::string mac;
    std::int64_t size = 0;
};
// A key missing from the body is no error and leaves the member's default. The tests below count
// on it: they deliver commands without a "mac" or without a "size" and expect the checks behind
// the decoding to answer.
base::Error decodeMacBody(const nlohmann::ordered_json& body, MacBody* out) {
    return base::decodeJsonFields(body, {{"mac", base::jsonText("mac", &out->mac)},
                                         {"size", base::jsonInt64("size", &out->size)}});
}

// A gateway on fakes whose terminal has its secret; handlers note what ran.
class EnvelopeFixture : public ::testing::Test, protected testing_support::FakeGatewayParts {
  protected:
    EnvelopeFixture() : FakeGatewayParts(1700000000000) {
        cfg.terminalSecret = "terminal-secret";
        startGateway();
    }
    ~EnvelopeFixture() override { gw->router.stop(); }

    // A command of `code` with a server credential made for `type` over `mac` (none: the form
    // without one), `age` seconds old.
    Command command(std::int32_t code, const std::string& type, const std::string& mac = "",
                    std::int64_t age = 0) const {
        Command c;
        c.code = code;
        c.server.serverTime = clock.unixSeconds() - age;
        const std::string covered = mac.empty() ? "" : base::asciiLower(mac) + "|";
        c.server.serverTokenV2 = base::hmacSha256Hex(
            type + "|alice|j1|" + covered + std::to_string(c.server.serverTime), "terminal-secret");
        return c;
    }
    // The replies published since the last call.
    std::vector<std::string> newReplies() {
        auto all = broker->replyTexts();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return fresh;
    }
    // A handler that notes `name` and answers `answer`.
    template <class Body>
    std::function<gateway::Answer(const Command&, const Body&)> noting(std::string name,
                                                                       gateway::Answer answer) {
        return [this, name, answer](const Command&, const Body&) {
            ran.push_back(name);
            return answer;
        };
    }

    // A command, the handler steps it runs and the replies it gets.
    struct Case {
        const char* name;
        Command cmd;
        std::vector<std::string> ran;
        std::vector<std::string> replies;
    };
    // The cases run in order on one gateway, so what it remembers, such as a credential already
    // used, carries over from one to the next. Reordering a list can change its results.
    void expectEach(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            // Cleared for each case, so the expected steps are those of one command and not a
            // running total.
            ran.clear();
            testing_support::deliver(*gw, clock, c.cmd);
            EXPECT_EQ(ran, c.ran) << c.name;
            EXPECT_EQ(newReplies(), c.replies) << c.name;
        }
    }

    // The steps that handlers and screens noted, in the order they ran.
    std::vector<std::string> ran;
    std::size_t seen = 0;
};

constexpr char kBadCredential[] =
    "指令错误：服务器签名校验未通过，已自动重新同步终端配置，请重试。";
constexpr char kExpired[] = "指令错误：服务器凭证已过期，请重新发送指令。";

}  // namespace

// The router checks the credential of the code's row before the handler runs; what the handler
// returns is the reply, and a handler that returns nothing publishes nothing.
TEST_F(EnvelopeFixture, TheCredentialComesFirstAndTheHandlersAnswerIsTheReply) {
    gw->router.handle(gateway::kUploadCommand, [this](const Command&) -> gateway::Answer {
        ran.push_back("upload");
        return "uploaded";
    });
    gw->router.handle(schedule::kTaskDeleteCommand.spec, [this](const Command&) -> gateway::Answer {
        ran.push_back("delete");
        return std::nullopt;
    });
    expectEach({
        {"good credential",
         command(gateway::kUploadCommand.code, "Upload_Device_Msg"),
         {"upload"},
         {"uploaded"}},
        {"another row's credential",
         command(gateway::kUploadCommand.code, "Task_Delete"),
         {},
         {kBadCredential}},
        {"credential 301 s old",
         command(gateway::kUploadCommand.code, "Upload_Device_Msg", "", 301),
         {},
         {kExpired}},
        {"a handler that declines to answer",
         command(schedule::kTaskDeleteCommand.spec.code, "Task_Delete"),
         {"delete"},
         {}},
        {"declining is not refusing",
         command(schedule::kTaskDeleteCommand.spec.code, "Upload_Device_Msg"),
         {},
         {"指令错误：服务器签名校验未通过，已自动重新同步配置，请重试。"}},
    });
}

// A screen's refusal is answered before the credential is looked at, so it does not use up a
// single-use credential either; once the screen passes, the credential decides.
TEST_F(EnvelopeFixture, AScreenAnswersBeforeTheCredential) {
    gw->router.handle(gateway::CommandDef<MacBody>{update::kUpgradeCommand.spec, decodeMacBody},
                      gateway::Handler<MacBody>(noting<MacBody>("upgrade", "upgrading"))
                          .screenedBy([this](const Command&, const MacBody& b) -> gateway::Answer {
                              ran.push_back("screen");
                              return b.size > 0 ? gateway::Answer() : "no size";
                          }));
    const Command bad = command(update::kUpgradeCommand.spec.code, "Task_Sync");
    const Command once = command(update::kUpgradeCommand.spec.code, "Terminal_Update");
    auto sized = [](Command c, std::int64_t size) {
        c.body["size"] = size;
        return c;
    };
    const std::string expired = "指令错误：服务器凭证已过期，请重新发送升级指令。";
    expectEach({
        {"refused by the screen, bad credential", sized(bad, 0), {"screen"}, {"no size"}},
        {"refused by the screen, good credential", sized(once, 0), {"screen"}, {"no size"}},
        {"screen passes, bad credential", sized(bad, 5), {"screen"}, {kBadCredential}},
        {"screen passes, the credential serves",
         sized(once, 5),
         {"screen", "upgrade"},
         {"upgrading"}},
        {"the same credential again", sized(once, 5), {"screen"}, {expired}},
    });
}

// The wake row's credential covers the MAC, which the handler's body names: the router refuses
// a command without one and checks the credential over it, whatever its letter case.
TEST_F(EnvelopeFixture, TheWakeRowsCredentialCoversTheMac) {
    const gateway::CommandDef<MacBody> wake{wol::kWakeCommand.spec, decodeMacBody, &MacBody::mac};
    gw->router.handle(wake, noting<MacBody>("wake", "woken"));
    auto withMac = [](Command c, const std::string& mac) {
        c.body["mac"] = mac;
        return c;
    };
    const std::string mac = "AA:BB:CC:DD:EE:FF";
    expectEach({
        {"no MAC",
         command(wol::kWakeCommand.spec.code, "Start_Device", mac),
         {},
         {"指令错误：缺少 MAC 地址。"}},
        {"credential over another MAC",
         withMac(command(wol::kWakeCommand.spec.code, "Start_Device", "aa:bb:cc:dd:ee:00"), mac),
         {},
         {kBadCredential}},
        {"credential without the MAC",
         withMac(command(wol::kWakeCommand.spec.code, "Start_Device"), mac),
         {},
         {kBadCredential}},
        {"credential over the MAC",
         withMac(command(wol::kWakeCommand.spec.code, "Start_Device", mac), mac),
         {"wake"},
         {"woken"}},
    });

    // A command that does not fit its row, or a code registered twice, is a wiring fault, found
    // when it is registered.
    auto faultOf = [&](auto def) {
        try {
            gw->router.handle(def, noting<MacBody>("", ""));
        } catch (const base::Fault& fault) {
            return std::string(fault.what());
        }
        return std::string();
    };
    gateway::CommandSpec wakeElsewhere = wol::kWakeCommand.spec;
    wakeElsewhere.code = 1;
    gateway::CommandSpec untold = schedule::kTaskSyncCommand.spec;
    untold.expiryReply = nullptr;
    EXPECT_THAT(faultOf(gateway::CommandDef<MacBody>{wakeElsewhere, decodeMacBody}),
                ::testing::HasSubstr("MAC"));
    EXPECT_THAT(faultOf(gateway::CommandDef<MacBody>{schedule::kTaskSyncCommand.spec, decodeMacBody,
                                                     &MacBody::mac}),
                ::testing::HasSubstr("MAC"));
    EXPECT_THAT(faultOf(gateway::CommandDef<MacBody>{untold, decodeMacBody}),
                ::testing::HasSubstr("refusal text"));
    EXPECT_THAT(faultOf(wake), ::testing::HasSubstr("registered twice"));
    EXPECT_THAT(faultOf(gateway::CommandDef<MacBody>{update::kUpgradeCommand.spec, decodeMacBody}),
                ::testing::IsEmpty());
}

TEST_F(DispatchFixture, ASlowCommandHoldsOnlyItsOwnLane) {
    gw->router.handle(schedule::kTaskSyncCommand.spec,
                      [](const Command&) -> gateway::Answer { return "task"; });
    holdHandler = true;
    gw->router.handleMessage(command(kNow));      // console lane, held
    gw->router.handleMessage(command(kNow + 1));  // behind it on the same lane
    gw->router.handleMessage(command(kNow + 2, "sign-key", schedule::kTaskSyncCommand.spec.code));
    // The task lane answers while the console lane is still held.
    broker->changes.waitUntil([&] { return !broker->replies().empty(); });
    EXPECT_EQ(broker->replyTexts(), (std::vector<std::string>{"task"}));
    release();
    gw->router.drain();
    EXPECT_EQ(broker->replyTexts(), (std::vector<std::string>{"task", "handled", "handled"}));
    EXPECT_EQ(handled, 2);
}

namespace {

struct SizeBody {
    std::int64_t size = 0;
};
base::Error decodeSizeBody(const nlohmann::ordered_json& body, SizeBody* out) {
    return base::decodeJsonFields(body, {{"size", base::jsonInt64("size", &out->size)}});
}

}  // namespace

TEST_F(DispatchFixture, TheBodyIsDecodedWithTheEnvelopeBeforeAnyCheck) {
    std::vector<std::int64_t> sizes;
    gw->router.handle(gateway::CommandDef<SizeBody>{update::kUpgradeCommand.spec, decodeSizeBody},
                      [&](const Command&, const SizeBody& b) -> gateway::Answer {
                          sizes.push_back(b.size);
                          return "sized";
                      });
    auto withBody = [&](std::int64_t time, const std::string& key, const std::string& extra) {
        std::string msg = command(time, key, update::kUpgradeCommand.spec.code);
        return msg.insert(msg.size() - 1, "," + extra);
    };
    gw->router.handleMessage(withBody(kNow, "sign-key", R"("size":5000000000)"));
    gw->router.handleMessage(withBody(kNow + 1, "sign-key", R"("size":"5")"));  // undecodable
    // An undecodable message is not answered, whatever its signature: the decoding comes first.
    gw->router.handleMessage(withBody(kNow + 2, "other-key", R"("size":"5")"));
    gw->router.handleMessage(withBody(kNow + 3, "other-key", R"("size":5)"));
    gw->router.drain();
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{5000000000}));
    EXPECT_EQ(
        broker->replyTexts(),
        (std::vector<std::string>{"sized", "指令错误：签名校验未通过，请通过合法渠道下发。"}));
}

// A signed command is carried out once: the same message again (the broker's redelivery, or a
// capture sent again with other fields under the same signature) gets the expired answer, also
// after a restart; a new command with its own time goes through.
TEST_F(DispatchFixture, ASignedCommandIsCarriedOutOnce) {
    const std::string first = command(kNow);
    std::string altered = first;
    altered.insert(altered.size() - 1, R"(,"sid":"another")");
    gw->router.handleMessage(first);
    gw->router.handleMessage(first);
    gw->router.handleMessage(altered);
    gw->router.handleMessage(command(kNow + 1));
    gw->router.drain();
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(
        broker->replyTexts(),
        (std::vector<std::string>{"handled", "指令错误：服务器凭证已过期，请重新发起 SSH 会话。",
                                  "指令错误：服务器凭证已过期，请重新发起 SSH 会话。", "handled"}));

    gw->router.stop();  // the record is on the disk once the router has stopped
    auto again = testing_support::gatewayOnFake(cfg, clock, broker, api, dir.file("config.json"));
    int after = 0;
    again->router.handle(sshrelay::kSshOpenCommand.spec, [&](const Command&) -> gateway::Answer {
        ++after;
        return std::nullopt;
    });
    again->router.handleMessage(first);
    again->router.drain();
    EXPECT_EQ(after, 0) << "a restart does not forget it";
    again->router.stop();
}

// ---- Once ledger ------------------------------------------------------------------------------

namespace {

using Claim = gateway::OnceLedger::Claim;
constexpr std::int64_t kLedgerNow = 1700000000000;

// The real file operations, except that a flush of `held` waits while the hold is on (a disk
// that has the bytes but has not confirmed them yet) and the next call of `failOnce` ("flush",
// "rename") fails. Calls are recorded as "op path".
class HeldFileOps : public platform::FileOps {
  public:
    explicit HeldFileOps(std::string held) : held_(std::move(held)) {}

    void hold() {
        std::lock_guard<std::mutex> lock(mu_);
        holding_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu_);
        holding_ = false;
        changed_.notify_all();
    }
    // Waits until a flush of the held file is waiting.
    void waitHeld() {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [this] { return waiting_; });
    }
    void failOnce(std::string op) {
        std::lock_guard<std::mutex> lock(mu_);
        failOnce_ = std::move(op);
    }
    int count(const std::string& call) {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
    }

    std::optional<File> create(const std::string& path, unsigned mode, std::string* err) override {
        note("create", path);
        return real().create(path, mode, err);
    }
    bool write(const File& file, std::string_view bytes, std::string* err) override {
        return !fails("write", file.path, err) && real().write(file, bytes, err);
    }
    bool flush(const File& file, std::string* err) override {
        if (fails("flush", file.path, err)) {
            return false;
        }
        if (file.path == held_) {
            std::unique_lock<std::mutex> lock(mu_);
            waiting_ = holding_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
            waiting_ = false;
        }
        return real().flush(file, err);
    }
    bool close(const File& file, std::string* err) override { return real().close(file, err); }
    bool rename(const std::string& from, const std::string& to, std::string* err) override {
        return !fails("rename", to, err) && real().rename(from, to, err);
    }
    bool flushDirectory(const std::string& dir, std::string* err) override {
        return real().flushDirectory(dir, err);
    }
    void removeQuietly(const std::string& path) override { real().removeQuietly(path); }
    bool remove(const std::string& path, std::string* err) override {
        return real().remove(path, err);
    }
    bool link(const std::string& existing, const std::string& to, std::string* err) override {
        return real().link(existing, to, err);
    }

  private:
    static platform::FileOps& real() { return platform::realFileOps(); }
    void note(const std::string& op, const std::string& path) {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(op + " " + path);
    }
    bool fails(const std::string& op, const std::string& path, std::string* err) {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(op + " " + path);
        if (failOnce_ != op) {
            return false;
        }
        failOnce_.clear();
        *err = op + " " + path + ": injected failure";
        return true;
    }

    const std::string held_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool waiting_ = false;
    std::string failOnce_;
    std::vector<std::string> calls_;
};

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What a ledger started on `path` says to each key, claimed at kLedgerNow; the claims stay.
std::vector<Claim> claimsAfterRestart(const std::string& path, const base::Clock& clock,
                                      const std::vector<std::string>& keys) {
    gateway::OnceLedger ledger(path, clock);
    std::vector<Claim> out;
    for (const auto& key : keys) {
        out.push_back(ledger.claim(key, kLedgerNow));
    }
    ledger.stop();
    return out;
}

std::vector<std::string> ledgerKeys(int n) {
    std::vector<std::string> keys;
    for (int i = 1; i <= n; ++i) {
        keys.push_back("user " + std::to_string(kLedgerNow) + " k" + std::to_string(i));
    }
    return keys;
}

}  // namespace

// Each claim appends one record; only the start's compaction writes the file whole.
TEST(OnceLedger, ClaimsAppendAndARestartRefusesThemAll) {
    testing_support::ScratchDir dir;
    const std::string path = dir.file(".wol_used_credentials");
    const FixedClock clock(kLedgerNow);
    HeldFileOps ops(path);
    const std::vector<std::string> keys = ledgerKeys(200);
    {
        gateway::OnceLedger ledger(path, clock, ops);
        for (const auto& key : keys) {
            ASSERT_EQ(ledger.claim(key, kLedgerNow), Claim::Fresh);
            ledger.drain();
        }
        EXPECT_EQ(ledger.claim(keys[7], kLedgerNow), Claim::Repeated);
        ledger.stop();
    }
    EXPECT_EQ(ops.count("rename " + path), 1) << "the first write makes the file";
    EXPECT_EQ(ops.count("write " + path), 199);
    EXPECT_EQ(claimsAfterRestart(path, clock, keys),
              std::vector<Claim>(keys.size(), Claim::Repeated));
}

// A power cut may leave the last append torn, and a damaged record may sit anywhere: each is
// left out alone, and the one claimed again goes on a line of its own.
TEST(OnceLedger, ATornOrDamagedRecordIsLeftOutAndNothingElse) {
    testing_support::ScratchDir dir;
    const std::string path = dir.file(".wol_used_credentials");
    const FixedClock clock(kLedgerNow);
    const std::vector<std::string> keys = ledgerKeys(4);
    claimsAfterRestart(path, clock, keys);
    const std::string whole = testing_support::readText(path);
    const std::size_t last = whole.rfind('\n', whole.size() - 2) + 1;
    const std::size_t second = whole.find(keys[1]);
    ASSERT_NE(second, std::string::npos);
    struct Case {
        const char* name;
        std::string text;
        std::size_t lost;  // the key whose record is gone
    } cases[] = {
        {"torn after one byte", whole.substr(0, last + 1), 3},
        {"torn in the key", whole.substr(0, last + (whole.size() - last) / 2), 3},
        {"torn before the line break", whole.substr(0, whole.size() - 1), 3},
        {"a damaged record inside", whole.substr(0, second) + "X" + whole.substr(second + 1), 1},
    };
    for (const auto& c : cases) {
        writeText(path, c.text);
        std::vector<Claim> want(keys.size(), Claim::Repeated);
        want[c.lost] = Claim::Fresh;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(claimsAfterRestart(path, clock, keys), want) << c.name;
        EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                    ::testing::HasSubstr("[MQTT] 已用凭证记录中 1 条残缺记录已忽略"))
            << c.name;
        EXPECT_EQ(claimsAfterRestart(path, clock, keys),
                  std::vector<Claim>(keys.size(), Claim::Repeated))
            << c.name;
    }
}

// The claimant hears that it may act only once the record is on the disk: a crash while the
// disk has not confirmed it (the record written, the flush not returned) finds the work not
// done, and a restart from what the disk holds then refuses the command (the whole record) or
// takes it as new (a torn one, above).
TEST(OnceLedger, TheClaimantActsOnlyOnceTheRecordIsFlushed) {
    testing_support::ScratchDir dir;
    const std::string path = dir.file(".wol_used_credentials");
    const FixedClock clock(kLedgerNow);
    HeldFileOps ops(path);
    const std::vector<std::string> keys = ledgerKeys(3);
    gateway::OnceLedger ledger(path, clock, ops);
    ASSERT_EQ(ledger.claim(keys[0], kLedgerNow), Claim::Fresh);
    ledger.drain();

    ops.hold();
    std::atomic<bool> acted{false};
    ASSERT_EQ(ledger.claim(keys[1], kLedgerNow, [&] { acted = true; }), Claim::Fresh);
    bool answered = false;
    ledger.afterClaims([&] { answered = true; });
    ops.waitHeld();
    EXPECT_FALSE(acted) << "appended, not yet flushed";
    EXPECT_FALSE(answered) << "later work keeps its place behind the claim";
    testing_support::ScratchDir crashed;
    writeText(crashed.file("ledger"), testing_support::readText(path));
    EXPECT_EQ(claimsAfterRestart(crashed.file("ledger"), clock, {keys[0], keys[1]}),
              (std::vector<Claim>{Claim::Repeated, Claim::Repeated}));
    ops.release();
    ledger.drain();
    EXPECT_TRUE(acted);
    EXPECT_TRUE(answered);

    // A flush that fails is logged and the claimant acts anyway (a full disk must not stop the
    // terminal); the next write makes the file anew with that record in it.
    ops.failOnce("flush");
    acted = false;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(ledger.claim(keys[2], kLedgerNow, [&] { acted = true; }), Claim::Fresh);
    ledger.drain();
    EXPECT_THAT(
        ::testing::internal::GetCapturedStderr(),
        ::testing::HasSubstr("[MQTT] 记录已用凭证失败: flush " + path + ": injected failure"));
    EXPECT_TRUE(acted);
    ASSERT_EQ(ledger.claim("user after", kLedgerNow), Claim::Fresh);
    ledger.stop();
    EXPECT_EQ(ops.count("rename " + path), 2);
    EXPECT_EQ(claimsAfterRestart(path, clock, {keys[0], keys[1], keys[2], "user after"}),
              std::vector<Claim>(4, Claim::Repeated));
}

// A compaction writes the fresh records beside the file and renames them over it: cut short
// at any step (a failure here; SIGKILL in faults.test.mjs) it leaves the file it had, and a
// temporary file left behind changes nothing.
TEST(OnceLedger, ACompactionCutShortLeavesTheFileWhole) {
    const FixedClock clock(kLedgerNow);
    const std::vector<std::string> keys = ledgerKeys(3);
    for (const char* step : {"create", "write", "flush", "rename"}) {
        testing_support::ScratchDir dir;
        const std::string path = dir.file(".wol_used_credentials");
        claimsAfterRestart(path, clock, keys);
        const std::string before = testing_support::readText(path);
        {
            testing_support::FaultyFileOps ops(std::string(step) + " " + path + ".tmp");
            ::testing::internal::CaptureStderr();
            gateway::OnceLedger ledger(path, clock, ops);
            ledger.stop();
            EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                        ::testing::HasSubstr("[MQTT] 记录已用凭证失败: "))
                << step;
        }
        EXPECT_EQ(testing_support::readText(path), before) << step;
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << step;
        writeText(path + ".tmp", "left by a kill");
        EXPECT_EQ(claimsAfterRestart(path, clock, keys),
                  std::vector<Claim>(keys.size(), Claim::Repeated))
            << step;
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << step;
    }
}

// Records left behind by the window are dropped once they are half the file; the fresh ones
// stay through it, in the ledger and after a restart.
TEST(OnceLedger, AReplayIsRefusedAcrossACompaction) {
    testing_support::ScratchDir dir;
    const std::string path = dir.file(".wol_used_credentials");
    FixedClock clock(kLedgerNow);
    HeldFileOps ops(path);
    gateway::OnceLedger ledger(path, clock, ops);
    for (const char* stale : {"user s1", "user s2", "user s3"}) {
        ASSERT_EQ(ledger.claim(stale, kLedgerNow), Claim::Fresh);
    }
    clock.set(kLedgerNow + 200'000);
    ASSERT_EQ(ledger.claim("user f1", kLedgerNow + 200'000), Claim::Fresh);
    ledger.drain();
    const int renames = ops.count("rename " + path);
    clock.set(kLedgerNow + 300'001);
    ASSERT_EQ(ledger.claim("user f2", kLedgerNow + 300'001), Claim::Fresh);
    ledger.drain();
    EXPECT_EQ(ops.count("rename " + path), renames + 1) << "three stale records of five";
    const std::string text = testing_support::readText(path);
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s1")));
    EXPECT_THAT(text, ::testing::HasSubstr("user f1"));
    EXPECT_EQ(ledger.claim("user f1", kLedgerNow + 200'000), Claim::Repeated);
    ledger.stop();
    gateway::OnceLedger again(path, clock);
    EXPECT_EQ(again.claim("user f1", kLedgerNow + 200'000), Claim::Repeated);
    EXPECT_EQ(again.claim("user f2", kLedgerNow + 300'001), Claim::Repeated);
    again.stop();
}

// The file never grows past what a start reads: fresh records take at most half of the bound
// (more claims are refused until some expire), and the stale rest is compacted away first.
TEST(OnceLedger, TheFileStaysWithinItsReadBound) {
    testing_support::ScratchDir dir;
    const std::string path = dir.file(".wol_used_credentials");
    FixedClock clock(kLedgerNow);
    constexpr std::size_t kBound = 4096;
    std::vector<std::string> fresh;
    {
        gateway::OnceLedger ledger(path, clock, platform::realFileOps(), kBound);
        for (int round = 0; round < 3; ++round) {
            fresh.clear();
            const std::int64_t at = clock.unixMillis();
            for (int i = 0;; ++i) {
                const std::string key = "user " + std::to_string(round) + " " + std::to_string(i);
                const Claim c = ledger.claim(key, at);
                ledger.drain();
                ASSERT_LE(std::filesystem::file_size(path), kBound) << round << " " << i;
                if (c == Claim::Full) {
                    break;
                }
                ASSERT_EQ(c, Claim::Fresh);
                fresh.push_back(key);
            }
            EXPECT_GT(fresh.size(), 10u);
            clock.set(clock.unixMillis() + 300'001);  // the next round finds them all stale
        }
        ledger.stop();
    }
    clock.set(clock.unixMillis() - 300'001);
    gateway::OnceLedger again(path, clock, platform::realFileOps(), kBound);
    for (const auto& key : fresh) {
        EXPECT_EQ(again.claim(key, clock.unixMillis()), Claim::Repeated) << key;
    }
    again.stop();
}

// A file of the earlier form ("<unix ms> <key>" a line, written whole) is read at start, so an
// upgrade forgets no claim, and is then written in the log form.
TEST(OnceLedger, AFileOfTheEarlierFormIsReadAndRewritten) {
    testing_support::ScratchDir dir;
    const std::string path = dir.file(".wol_used_credentials");
    const FixedClock clock(kLedgerNow);
    writeText(path, std::to_string(kLedgerNow - 1000) + " user 1699999999000 abc\n" +
                        std::to_string(kLedgerNow - 400'000) + " user stale\n" + "damaged\n" +
                        std::to_string(kLedgerNow) + " server Terminal_Update def\n");
    EXPECT_EQ(
        claimsAfterRestart(path, clock,
                           {"user 1699999999000 abc", "server Terminal_Update def", "user stale"}),
        (std::vector<Claim>{Claim::Repeated, Claim::Repeated, Claim::Fresh}));
    const std::string text = testing_support::readText(path);
    EXPECT_TRUE(text.starts_with("wol-used-credentials 2\n")) << text;
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("damaged")));
    EXPECT_EQ(claimsAfterRestart(path, clock, {"user 1699999999000 abc", "user stale"}),
              (std::vector<Claim>{Claim::Repeated, Claim::Repeated}));
}

// What arrives before any check is bounded: an oversized message is not decoded, a value logged
// cannot forge or swell log lines, and a reply echoes a capped "type".
TEST_F(DispatchFixture, OutsideValuesAreBoundedInLogsAndReplies) {
    std::string big = command(kNow);
    // The padding is 71680 bytes in an otherwise valid, signed command, so its size alone is what
    // keeps it from the handler.
    big.insert(big.size() - 1, R"(,"pad":")" + std::string(70 * 1024, 'x') + "\"");
    std::string forged = command(kNow);
    const std::string longType(5000, 'T');
    forged.replace(forged.find(R"("type":"t")"), 10,
                   R"("type":"t\n2026/01/01 00:00:00 [MQTT] forged\u0000)" + longType + "\"");
    ::testing::internal::CaptureStderr();
    gw->router.handleMessage(big);
    gw->router.handleMessage(forged);
    gw->router.drain();
    // Taken after drain(), so that lines written on a lane's thread are in the captured text as
    // well.
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_THAT(err, ::testing::HasSubstr("[MQTT] 忽略过大的指令: "));
    EXPECT_EQ(handled, 1) << "only the forged-type command is handled";
    EXPECT_THAT(err, ::testing::HasSubstr("type=t\\n2026/01/01 00:00:00 [MQTT] forged\\x00TTT"));
    // One line for the oversized message and one for the forged command. A third line break would
    // mean that the one inside the type got through unescaped.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    // Cuts off the first line, leaving that of the command. It stays short although its type is
    // more than 5000 bytes long.
    EXPECT_LT(err.substr(err.find('\n') + 1).size(), 400u) << "the logged command's line";
    const auto replies = broker->replies();
    ASSERT_EQ(replies.size(), 1u);
    const std::string type = nlohmann::json::parse(replies[0].payload)["type"];
    // The cap counts bytes: up to 200 of the value plus the 3 bytes of the ellipsis.
    EXPECT_LE(type.size(), 200u + std::string("…").size());
    EXPECT_THAT(type, ::testing::EndsWith("…"));
}

TEST(Loggable, EscapesControlsAndCapsAtACharacterBoundary) {
    // Line break and tab get their short escapes; other control bytes, DEL included, are written
    // as \x and two hex digits.
    EXPECT_EQ(base::loggable("a\nb\tc\x01\x7f"), "a\\nb\\tc\\x01\\x7f");
    EXPECT_EQ(base::loggable(std::string(300, 'x')), std::string(200, 'x') + "…");
    const std::string chinese = "唤醒";  // 3 bytes a character
    std::string many;
    for (int i = 0; i < 100; ++i) {
        many += chinese;
    }
    // The text is 600 bytes long. A cut at 200 would split a character, since 66 characters take
    // 198 bytes and the 67th ends at 201, so the cut falls back to 198.
    const std::string cut = base::loggable(many);
    EXPECT_EQ(cut, many.substr(0, 198) + "…");
}

TEST_F(DispatchFixture, NothingIsTakenAfterStop) {
    // The fixture's destructor stops the router again, so stop() has to bear being called twice.
    gw->router.stop();
    gw->router.handleMessage(command(kNow));
    // Checked without drain(): a router that has stopped puts nothing on a lane, so there is
    // nothing to wait for.
    EXPECT_TRUE(broker->replies().empty());
    EXPECT_EQ(handled, 0);
}

// ---- Connection: subscriptions and presence ---------------------------------------------------

TEST(Connection, SubscriptionsAreReplayedAfterEveryConnection) {
    config::Config cfg = testing_support::aliceConfig();
    FixedClock clock(1700000000000);
    config::LiveConfig live(cfg);
    std::vector<std::shared_ptr<FakeBroker>> clients;
    gateway::Connection conn(live, gateway::Timing{}, clock,
                             [&](const gateway::BrokerSettings&, gateway::ClientCallbacks cb) {
                                 auto b = std::make_shared<FakeBroker>();
                                 b->onConnect = cb.onConnect;
                                 clients.push_back(b);
                                 b->replyTopic = "";
                                 return b;
                             });
    std::vector<std::string> commands, bound;
    std::mutex mu;
    std::condition_variable cv;
    conn.setCommandSink(
        [&](const std::string& topic, const std::string&) { commands.push_back(topic); });
    std::stop_source stopped;
    stopped.request_stop();

    ASSERT_FALSE(conn.bind("wol/alice/Ssh/s1/Up", [&](const std::string& t, const std::string& p) {
        std::lock_guard<std::mutex> lock(mu);
        bound.push_back(t + " " + p);
        cv.notify_all();
    }));
    conn.connectAndWatch(stopped.get_token());
    EXPECT_EQ(clients.back()->subscriptions(),
              (std::vector<std::string>{"wol/alice", "wol/alice/Ssh/s1/Up"}));

    ASSERT_FALSE(conn.bind("wol/alice/Ssh/s2/Up", [](const std::string&, const std::string&) {}));
    EXPECT_EQ(clients.back()->subscriptions().back(), "wol/alice/Ssh/s2/Up")
        << "a binding made while connected subscribes at once";
    conn.unbind("wol/alice/Ssh/s2/Up");
    {
        base::MutexLock lock(clients.back()->mu);
        EXPECT_EQ(clients.back()->unsubscribed, (std::vector<std::string>{"wol/alice/Ssh/s2/Up"}));
    }

    conn.connectAndWatch(stopped.get_token());  // a reconnection with a new client
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients.back()->subscriptions(),
              (std::vector<std::string>{"wol/alice", "wol/alice/Ssh/s1/Up"}));
    std::vector<int> statuses;
    {
        base::MutexLock lock(clients.back()->mu);
        for (const auto& m : clients.back()->published) {
            EXPECT_EQ(m.topic, "wol/alice/Status/j1");
            EXPECT_TRUE(m.retained);
            statuses.push_back(nlohmann::json::parse(m.payload)["status"].get<int>());
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{1}));
    conn.goOffline();
}

namespace {

// A connection whose client is a `Broker` after one connection attempt; `onMessage` is that
// client's delivery callback.
template <class Broker>
struct OneConnection {
    // The stop is requested beforehand, so the constructor comes back after one attempt, with
    // `broker` and `onMessage` filled in by the factory.
    OneConnection() {
        std::stop_source stopped;
        stopped.request_stop();
        conn.connectAndWatch(stopped.get_token());
    }
    ~OneConnection() { conn.goOffline(); }

    config::Config cfg = testing_support::aliceConfig();
    FixedClock clock{1700000000000};
    config::LiveConfig live{cfg};
    gateway::MessageHandler onMessage;
    std::shared_ptr<Broker> broker;
    gateway::Connection conn{live, gateway::Timing{}, clock,
                             [this](const gateway::BrokerSettings&, gateway::ClientCallbacks cb) {
                                 onMessage = cb.onMessage;
                                 broker = std::make_shared<Broker>();
                                 broker->onConnect = cb.onConnect;
                                 broker->replyTopic = "";
                                 return broker;
                             }};
};

}  // namespace

// A topic bound again (a console reopened under the same session ID) belongs to the new owner:
// the first owner's unbind leaves it alone.
TEST(Connection, OnlyTheOwnerOfTheCurrentBindingEndsIt) {
    OneConnection<FakeBroker> c;
    auto& conn = c.conn;
    auto& onMessage = c.onMessage;
    auto& broker = c.broker;
    std::vector<std::string> commands;
    conn.setCommandSink([&](const std::string&, const std::string& p) { commands.push_back(p); });

    const std::string topic = "wol/alice/Ssh/same/Up";
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    // `who` is captured by value because it is a parameter that is gone when the handler runs; the
    // shared list and its lock are captured by reference.
    auto handlerOf = [&](std::string who) {
        return [&, who](const std::string&, const std::string& p) {
            std::lock_guard<std::mutex> lock(mu);
            got.push_back(who + ":" + p);
            cv.notify_all();
        };
    };
    // Only the addresses matter: they stand for two owners, and the values are not looked at.
    int first = 0, second = 0;
    ASSERT_FALSE(conn.bind(topic, handlerOf("first"), &first));
    ASSERT_FALSE(conn.bind(topic, handlerOf("second"), &second));
    // The first owner is late, as its binding was already replaced. The call must neither remove
    // the second handler nor unsubscribe the topic.
    conn.unbind(topic, &first);
    onMessage(topic, "x");
    {
        std::unique_lock<std::mutex> lock(mu);
        // Handlers run on a queue's thread and not inside onMessage, hence the wait.
        cv.wait(lock, [&] { return !got.empty(); });
        EXPECT_EQ(got, std::vector<std::string>{"second:x"});
    }
    {
        base::MutexLock lock(broker->mu);
        EXPECT_TRUE(broker->unsubscribed.empty());
    }
    conn.unbind(topic, &second);
    onMessage(topic, "y");  // no binding now: it goes to the command sink
    // Read without waiting, unlike the handler's message: the command sink has run by the time
    // onMessage returns.
    EXPECT_EQ(commands, std::vector<std::string>{"y"});
    conn.goOffline();
}

namespace {

// Holds every unsubscription until `release` (or a short while) so a test can act in between.
class HeldUnsubscribeBroker : public FakeBroker {
  public:
    base::Error unsubscribe(const std::string& topic) override {
        std::unique_lock<std::mutex> lock(holdMu);
        // Tells the test that the handler has got as far as its unsubscription. The flag is set
        // under the lock, so a test that starts waiting late still sees it.
        inUnsubscribe = true;
        held.notify_all();
        // The time limit keeps the handler's thread from hanging for good if no release comes.
        // Once released, later unsubscriptions pass straight through.
        held.wait_for(lock, std::chrono::milliseconds(300), [this] { return released; });
        // The base class does its own locking, so holdMu is given up first and the two are never
        // held together.
        lock.unlock();
        return FakeBroker::unsubscribe(topic);
    }
    void release() {
        std::lock_guard<std::mutex> lock(holdMu);
        released = true;
        held.notify_all();
    }
    std::mutex holdMu;
    std::condition_variable held;
    bool inUnsubscribe = false;
    bool released = false;
};

}  // namespace

// A handler that unbinds its own topic (a console closed from the page) while the next binding is
// made elsewhere (the next console opening): the handler's queue must end without its own thread
// ever holding the last reference to it (a thread cannot join itself).
TEST(Connection, AHandlerUnbindingItsOwnTopicEndsCleanlyWhileAnotherBinds) {
    OneConnection<HeldUnsubscribeBroker> c;
    auto& conn = c.conn;
    auto& onMessage = c.onMessage;
    auto& broker = c.broker;
    ASSERT_TRUE(onMessage);

    const std::string mine = "wol/alice/Ssh/a/Up";
    // The handler calls back into the connection from its own queue's thread, which is the
    // situation under test.
    ASSERT_FALSE(
        conn.bind(mine, [&](const std::string&, const std::string&) { conn.unbind(mine); }));
    onMessage(mine, "{}");
    {
        std::unique_lock<std::mutex> lock(broker->holdMu);
        // Without this wait the second bind could run before the handler has reached its unbind,
        // and the test would pass without having tried the overlap.
        broker->held.wait(lock, [&] { return broker->inUnsubscribe; });
    }
    // The handler is inside its unbind now; the next binding retires its queue meanwhile.
    ASSERT_FALSE(conn.bind("wol/alice/Ssh/b/Up", [](const std::string&, const std::string&) {}));
    broker->release();
    conn.unbind("wol/alice/Ssh/b/Up");
    conn.goOffline();
}

namespace {

// Runs the on-connect duty on a thread of its own, as the real client does, and holds it in the
// subscription until the test lets it go.
class SlowSubscribeBroker : public FakeBroker {
  public:
    // A std::thread that is still joinable when destroyed ends the program, so the duty is joined
    // first. It returns only after release(), which a test therefore has to call.
    ~SlowSubscribeBroker() override {
        if (duty_.joinable()) {
            duty_.join();
        }
    }
    void setOnConnect(std::function<void(gateway::BrokerClient&)> onConnect) {
        onConnect_ = std::move(onConnect);
    }

    // Reports success at once while the duty is still running on its thread, so the connection can
    // go on to its stop path with the duty unfinished.
    base::Error connect(std::stop_token) override {
        duty_ = std::thread([this] { onConnect_(*this); });
        return {};
    }
    // Does not pass the call to the base class, as only the moment matters here. The gate stays
    // open after release(), so further subscriptions do not block.
    base::Error subscribe(const std::string&) override {
        std::unique_lock<std::mutex> lock(gateMu_);
        entered_ = true;
        gate_.notify_all();
        gate_.wait(lock, [this] { return released_; });
        return {};
    }
    void waitUntilSubscribing() {
        std::unique_lock<std::mutex> lock(gateMu_);
        // Tests a flag and not just the notification, so it returns at once if the duty got there
        // first.
        gate_.wait(lock, [this] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(gateMu_);
        released_ = true;
        gate_.notify_all();
    }

  private:
    std::function<void(gateway::BrokerClient&)> onConnect_;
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
    config::LiveConfig live(cfg);
    auto broker = std::make_shared<SlowSubscribeBroker>();
    gateway::Connection conn(
        live, gateway::Timing{}, clock,
        [broker](const gateway::BrokerSettings& s,
                 gateway::ClientCallbacks cb) -> std::shared_ptr<gateway::BrokerClient> {
            if (s.cleanSession) {
                return std::make_shared<FakeBroker>();  // the stop's clearing
            }
            broker->setOnConnect(cb.onConnect);
            return broker;
        });
    std::stop_source stop;
    std::thread run([&] {
        EXPECT_FALSE(conn.connectAndWatch(stop.get_token()));
        conn.goOffline();
    });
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

// ---- Connection loop: delays between clients, and the sessions of given-up identifiers --------

namespace {

// A client whose connection attempt fails when `refuse` is set, and that is up until the test
// takes it down.
class FlakyBroker : public FakeBroker {
  public:
    base::Error connect(std::stop_token stop) override {
        if (refuse) {
            return base::Error("connection refused");
        }
        return FakeBroker::connect(stop);
    }
    bool isConnected() const override { return up; }

    bool refuse = false;
    std::atomic<bool> up{true};
};

// A connection loop on FlakyBrokers whose waits return at once: `sleep` decides, for each wait,
// whether it ends (true) or the stop came (false). Every client made is kept with its settings.
struct ScriptedLoop {
    explicit ScriptedLoop(std::function<bool(ScriptedLoop&)> sleep)
        : conn(live, timingWith(std::move(sleep)), clock,
               [this](const gateway::BrokerSettings& s, gateway::ClientCallbacks cb) {
                   auto b = std::make_shared<FlakyBroker>();
                   b->onConnect = cb.onConnect;
                   b->replyTopic = "";
                   b->refuse = refuseNext > 0;
                   refuseNext -= refuseNext > 0 ? 1 : 0;
                   made.push_back({s, b});
                   return b;
               }) {}

    gateway::Timing timingWith(std::function<bool(ScriptedLoop&)> sleep) {
        gateway::Timing t;
        t.sleep = [this, sleep = std::move(sleep)](std::stop_token, std::chrono::milliseconds) {
            return sleep(*this);
        };
        return t;
    }
    // The delays the loop logged, in order.
    static std::vector<std::string> loggedDelays(const std::string& log) {
        std::vector<std::string> out;
        const std::regex line("连接中断: ([^\\n]*)，(\\w+) 后重连 \\.\\.\\.\\n");
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
            out.push_back((*it)[1].str() + " / " + (*it)[2].str());
        }
        return out;
    }

    struct Made {
        gateway::BrokerSettings settings;
        std::shared_ptr<FlakyBroker> client;
    };
    config::Config cfg = testing_support::aliceConfig();
    FixedClock clock{1700000000000};
    config::LiveConfig live{cfg};
    int refuseNext = 0;  // how many of the next clients refuse to connect
    std::vector<Made> made;
    std::stop_source stop;
    gateway::Connection conn;
};

}  // namespace

// Six failed connections take the delay to 32 s; a connection that then stays up for a whole
// watch period brings the next delay back to 1 s. One lost before its first tick does not.
TEST(ConnectionLoop, TheDelayStartsAgainAfterAConnectionThatStayedUpAWatchPeriod) {
    struct Case {
        const char* name;
        int healthyTicks;
        const char* want;
    } cases[] = {
        {"a healthy minute, then a loss", 1, "连接已丢失 / 1s"},
        {"lost before its first tick", 0, "连接已丢失 / 1m0s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ticks = 0;
        ScriptedLoop loop([&](ScriptedLoop& l) {
            const auto& current = l.made.back().client;
            if (current->refuse) {
                return true;  // the delay after a failed connection
            }
            if (current->up) {
                current->up = ++ticks <= c.healthyTicks;  // a tick: the connection found up or lost
                return true;
            }
            l.stop.request_stop();  // the delay after the loss: enough seen
            return false;
        });
        loop.refuseNext = 6;
        ::testing::internal::CaptureStderr();
        loop.conn.run(loop.stop.get_token());
        const std::string log = ::testing::internal::GetCapturedStderr();
        const std::string refused = "连接失败: connection refused / ";
        EXPECT_EQ(
            ScriptedLoop::loggedDelays(log),
            (std::vector<std::string>{refused + "1s", refused + "2s", refused + "4s",
                                      refused + "8s", refused + "16s", refused + "32s", c.want}))
            << log;
        loop.conn.goOffline(false);
    }
}

// Within a client's life the broker keeps its session; an identifier the loop gives up has its
// session ended (a connection with a clean session and no will) before the next client connects,
// and so has the last one at an orderly stop.
TEST(ConnectionLoop, AGivenUpIdentifiersSessionIsClearedBeforeTheNextClient) {
    ScriptedLoop loop([](ScriptedLoop& l) {
        const auto& current = l.made.back().client;
        if (l.made.size() == 1) {
            current->up = false;  // the first client is found down at its first tick
            return true;
        }
        if (current->up && l.made.size() >= 3) {
            l.stop.request_stop();  // the second client's tick: stop here
            return false;
        }
        return true;  // the delay before the next client
    });
    ::testing::internal::CaptureStderr();
    loop.conn.run(loop.stop.get_token());
    loop.conn.goOffline();
    const std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(loop.made.size(), 4u) << log;
    const std::string first = loop.made[0].settings.clientId;
    const std::string second = loop.made[2].settings.clientId;
    EXPECT_NE(first, second);
    struct Seen {
        std::string id;
        bool clean;
        bool will;
        bool ownReconnection;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const auto& m : loop.made) {
        seen.push_back({m.settings.clientId, m.settings.cleanSession, !m.settings.willTopic.empty(),
                        m.settings.reconnect != nullptr});
    }
    EXPECT_TRUE((seen == std::vector<Seen>{{first, false, true, true},
                                           {first, true, false, false},
                                           {second, false, true, true},
                                           {second, true, false, false}}))
        << log;
    EXPECT_NE(log.find("[MQTT] 已清除旧客户端[" + first + "] 在服务器上的会话\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(loop.made[1].client->published.empty()) << "the clearing announces nothing";
}

// A broker that is away refuses the clearing as it refuses the clients: it is tried again before
// each of the next clients, three times in all, and then left with a line saying so.
TEST(ConnectionLoop, AClearingTheBrokerRefusesIsTriedThreeTimesThenLeft) {
    ScriptedLoop loop([](ScriptedLoop& l) {
        const auto& current = l.made.back().client;
        if (l.made.size() == 1) {
            current->up = false;  // the first client is found down at its first tick
            l.refuseNext = 6;     // and the broker stays away for the next six connections
            return true;
        }
        if (current->refuse) {
            return true;  // the delay after a failed connection
        }
        l.stop.request_stop();  // the broker is back and a client connected: enough seen
        return false;
    });
    ::testing::internal::CaptureStderr();
    loop.conn.run(loop.stop.get_token());
    const std::string log = ::testing::internal::GetCapturedStderr();
    loop.conn.goOffline(false);

    const std::string first = loop.made[0].settings.clientId;
    std::vector<std::string> order;  // "clear" for a clearing of the first identifier
    for (std::size_t i = 1; i < loop.made.size(); ++i) {
        const auto& m = loop.made[i];
        order.push_back(m.settings.cleanSession && m.settings.clientId == first ? "clear"
                        : m.client->refuse                                      ? "refused client"
                                                                                : "client");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"clear", "refused client", "clear", "refused client",
                                               "clear", "refused client", "client"}))
        << log;
    EXPECT_NE(
        log.find("[MQTT] 未能清除旧客户端[" + first + "] 在服务器上的会话: connection refused\n"),
        std::string::npos)
        << log;
}

// ---- Device sync against the fake API ---------------------------------------------------------

TEST(DeviceSync, UploadAnswersDecideWhatHappens) {
    FixedClock clock(1700000000000);
    struct Case {
        const char* name;
        base::Result<cloud::Json> answer;
        bool uploaded;       // lastUploadAt moved
        std::string secret;  // the secret afterwards
        int ended;           // the status the gateway asked to end with, -1 none
    } cases[] = {
        {"transport error", base::Result<cloud::Json>::failure(base::Error("refused")), false, "",
         -1},
        {"200 with a secret",
         testing_support::apiAnswer(200, {{"secret", ""}, {"terminal_secret", "s2"}}), true, "s2",
         -1},
        {"200 without data", testing_support::apiAnswer(200), true, "", -1},
        {"refused, still bound", testing_support::apiAnswer(403, {{"code", 0}}), false, "", -1},
        {"refused without data", testing_support::apiAnswer(403), false, "", -1},
        {"unbound", testing_support::apiAnswer(403, {{"code", -1}}), false, "", 1},
    };
    for (auto& c : cases) {
        testing_support::ScratchDir dir;
        config::Config cfg = testing_support::aliceConfig();
        auto broker = std::make_shared<FakeBroker>();
        testing_support::FakeApi api;
        api.answerAll(c.answer);
        int ended = -1;
        auto gw = testing_support::gatewayOnFake(cfg, clock, broker, api, dir.file("config.json"),
                                                 &ended);
        gw->sync.registerWith(gw->router);
        gw->sync.uploadSysInfo();
        EXPECT_EQ(gw->sync.lastUploadAt() != 0, c.uploaded) << c.name;
        EXPECT_EQ(gw->config.snapshot().terminalSecret, c.secret) << c.name;
        EXPECT_EQ(ended, c.ended) << c.name;
        EXPECT_EQ(api.paths(), (std::vector<std::string>{"Api/update_device"})) << c.name;
        EXPECT_EQ(testing_support::fileExists(dir.file("config.json")), !c.secret.empty())
            << c.name;

        // The upload command answers, unless the answer ended the terminal.
        Command cmd;
        cmd.code = gateway::kUploadCommand.code;
        cmd.server.serverTime = clock.unixSeconds();
        // Not `= "s"`: GCC 12 at -O2 warns (-Wrestrict) on that assignment once inlined here.
        gw->config.change([](config::Config& cfg) { cfg.terminalSecret.assign(1, 's'); });
        cmd.server.serverTokenV2 = base::hmacSha256Hex(
            "Upload_Device_Msg|alice|j1|" + std::to_string(cmd.server.serverTime), "s");
        testing_support::deliver(*gw, clock, cmd);
        EXPECT_EQ(broker->replyTexts().size(), c.ended == 1 ? 0u : 1u) << c.name;
    }
}
