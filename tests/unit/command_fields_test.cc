// Every message is read whole, with the fields of every command the terminal registers: a field
// of the wrong kind or out of range anywhere makes the message undecodable whatever its code.
#include <algorithm>
#include <map>
#include <mutex>

#include "app/features.h"
#include "fake_broker.h"
#include "gateway/gateway.h"
#include "test_support.h"

namespace {

// A download that never reaches out.
class NoDownloads : public cloud::Downloader {
  public:
    base::Result<cloud::Download> download(const std::string&, const std::string&,
                                           std::int64_t) override {
        return base::Result<cloud::Download>::failure(base::Error("no downloads here"));
    }
};

// A gateway on fakes whose router has every command of the terminal, registered by the
// terminal's own features on inert parts, with the work of each replaced by a probe. The
// messages carry no server credential: one that decodes is answered (with a refusal: its
// screen's, its missing MAC's or its credential's), one that does not is not answered at all.
class CommandFieldsFixture : public ::testing::Test, protected testing_support::FakeGatewayParts {
  protected:
    CommandFieldsFixture() : FakeGatewayParts(kNow) {
        cfg.terminalSecret = "terminal-secret";
        startGateway();
        update::Seams seams;
        seams.downloader = &downloads;
        seams.programPath = [this](std::string*) { return dir.file("wol-terminal"); };
        seams.clock = &clock;
        features = std::make_unique<app::Features>(app::FeatureParts{
            gw->config,
            gw->api,
            gw->connection,
            gw->sync,
            [](const gateway::Command&, const std::string&) {},
            clock,
            {"", "127.0.0.1", "9"},
            dir.file("schedule.json"),
            std::nullopt,
            std::move(seams),
            [] {},
        });
        features->registerWith(gw->router);
        gw->router.probeWorkWith([this](const gateway::Command& cmd) {
            std::lock_guard<std::mutex> lock(mu);
            probed.push_back(cmd.code);
        });
        for (const gateway::CommandSpec& row : gw->router.rows()) {
            codes.push_back(row.code);
        }
        codes.push_back(123456);  // a code no feature has
    }
    ~CommandFieldsFixture() override { gw->router.stop(); }

    // The replies for each code (a message's type is its code).
    std::map<std::string, int> answered() {
        std::map<std::string, int> out;
        for (const auto& m : broker->replies()) {
            ++out[nlohmann::json::parse(m.payload)["type"].get<std::string>()];
        }
        return out;
    }

    // A message for this terminal, signed, with a time of its own (so the once-only record
    // never refuses it) and `extra` fields after the envelope's.
    std::string message(std::int32_t code, const std::string& extra) {
        const std::int64_t time = kNow + next++;
        const std::string sign =
            base::hmacSha256Hex("alice_sign-key_" + std::to_string(time), "sign-key");
        return R"({"code":)" + std::to_string(code) + R"(,"type":")" + std::to_string(code) +
               R"(","jiqima":"j1","user":"alice","time":)" + std::to_string(time) +
               R"(,"sign_v2":")" + sign + "\"," + extra + "}";
    }

    static constexpr std::int64_t kNow = 1700000000000;
    std::int64_t next = 0;
    NoDownloads downloads;
    std::unique_ptr<app::Features> features;
    std::vector<std::int32_t> codes;  // every registered code, then an unknown one
    std::mutex mu;
    std::vector<std::int32_t> probed;  // the codes that reached the probe
};

}  // namespace

TEST_F(CommandFieldsFixture, AFieldOfTheWrongKindOrRangeInAnyCommandMakesItUndecodable) {
    const char* bad[] = {
        R"("cols":4294967296)",
        R"("Cols":2147483648)",  // keys match ignoring letter case
        R"("rows":-2147483649)",
        R"("rows":"24")",
        R"("cols":1.5)",
        R"("mac":1)",
        R"("sid":5)",
        R"("ssh_user":[])",
        R"("ssh_pass":{})",
        R"("ssh_privkey":true)",
        R"("ssh_key":1)",
        R"("ack_token":1)",
        R"("task":"x")",
        R"("task":[])",
        R"("task":{"id":"1"})",
        R"("task":{"id":2147483648})",
        R"("task":{"next_run_ts":9223372036854775808})",
        R"("task":{"enabled":1})",
        R"("task":{"mac":false})",
        R"("task_id":2147483648)",
        R"("task_id":"7")",
        R"("url":1)",
        R"("sha256":["a"])",
        R"("size":9223372036854775808)",
        R"("size":"5")",
        R"("size":2.5)",
        R"("version":"2.2")",
        R"("servercode":{"code":4294967296})",
        R"("servercode":{"msg":1})",
        R"("servercode":{"server_token_v2":1})",
        R"("servercode":{"server_time":"1"})",
    };
    ::testing::internal::CaptureStderr();
    int sent = 0;
    for (const std::int32_t code : codes) {
        for (const char* field : bad) {
            // A second apart: closer ones share a line (the log of a flood is limited).
            clock.set(kNow + 1000 * sent);
            gw->router.handleMessage(message(code, field));
            ++sent;
        }
    }
    gw->router.drain();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(broker->replyTexts().empty()) << "an undecodable message is not answered";
    EXPECT_TRUE(probed.empty());
    std::size_t undecodable = 0;
    for (auto at = err.find("[MQTT] 忽略无法解析的指令: "); at != std::string::npos;
         at = err.find("[MQTT] 忽略无法解析的指令: ", at + 1)) {
        ++undecodable;
    }
    EXPECT_EQ(undecodable, static_cast<std::size_t>(sent)) << err;
    EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("收到指令"))) << err;
}

TEST_F(CommandFieldsFixture, EveryFieldAtItsLimitsIsTaken) {
    const std::string full =
        R"("mac":"01:23:45:67:89:ab","sid":"s1","ssh_user":"u","ssh_pass":"p","ssh_privkey":"k",)"
        R"("ssh_key":"key","cols":2147483647,"rows":-2147483648,"ack_token":"a","task_id":-2147483648,)"
        R"("task":{"id":2147483647,"mac":"01:23:45:67:89:ab","next_run_ts":-9223372036854775808,)"
        R"("enabled":true},"url":"http://x/","sha256":"ab","size":9223372036854775807,)"
        R"("version":2.2,"servercode":{"code":-2147483648,"msg":"m","server_token":"t",)"
        R"("server_token_v2":"","server_time":9223372036854775807},"unknown":[1,{"a":null}])";
    const std::string nulls =
        R"("mac":null,"cols":null,"task":null,"task_id":null,"size":null,"version":null,)"
        R"("servercode":null)";
    ::testing::internal::CaptureStderr();
    for (const std::int32_t code : codes) {
        gw->router.handleMessage(message(code, full));
        gw->router.handleMessage(message(code, nulls));
    }
    gw->router.drain();
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_GT(codes.size(), 1u) << "no command registered";
    auto answers = answered();
    for (const std::int32_t code : codes) {
        EXPECT_EQ(answers[std::to_string(code)], code == 123456 ? 0 : 2) << code;
    }
    EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("忽略无法解析的指令"))) << err;
    EXPECT_THAT(err, ::testing::HasSubstr("[MQTT] 忽略未知指令代码: 123456"));
    EXPECT_TRUE(probed.empty()) << "no credential, no work";
}

// With a credential made for its row (over the MAC where the row says so) and the fields its
// screen asks for, every registered command reaches the probe, which stands in for its work:
// nothing is carried out, answered or reported.
TEST_F(CommandFieldsFixture, WithItsCredentialEachCommandReachesTheProbeInPlaceOfItsWork) {
    const std::string fields =
        R"("mac":"01:23:45:67:89:AB","sid":"s1","ssh_user":"u","ssh_pass":"p",)"
        R"("task":{"id":7,"mac":"01:23:45:67:89:ab","type":"once","next_run":"2025-03-05 08:00:00"},)"
        R"("task_id":7,"url":"http://127.0.0.1:1/pkg","sha256":"ab","size":5,"version":9.9,)";
    const std::string time = std::to_string(clock.unixSeconds());
    std::vector<std::int32_t> registered;
    for (const gateway::CommandSpec& row : gw->router.rows()) {
        const std::string covered = row.covers == gateway::Covers::Mac ? "01:23:45:67:89:ab|" : "";
        const std::string token = base::hmacSha256Hex(
            std::string(row.credentialType) + "|alice|j1|" + covered + time, "terminal-secret");
        gw->router.handleMessage(message(row.code, fields + R"("servercode":{"server_token_v2":")" +
                                                       token + R"(","server_time":)" + time + "}"));
        registered.push_back(row.code);
    }
    gw->router.drain();

    ASSERT_GT(registered.size(), 1u) << "no command registered";
    std::lock_guard<std::mutex> lock(mu);
    std::sort(probed.begin(), probed.end());
    EXPECT_EQ(probed, registered);
    EXPECT_TRUE(broker->replyTexts().empty()) << broker->replyTexts()[0];
    EXPECT_TRUE(api.paths().empty()) << api.paths()[0];
}
