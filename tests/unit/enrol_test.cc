#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "cloud/cloud.h"
#include "fake_broker.h"
#include "test_support.h"

using cloud::ApiResult;
using cloud::Json;
using testing_support::FakeApi;

namespace {

constexpr char kBase[] = "https://wol.example/index.php/v2/";
constexpr char kBaseLine[] = "云端接口地址： https://wol.example/index.php/v2/\n";
// This build's version, one older and one newer, as the service writes versions.
const double kOwnVersion = base::kProgramVersion;
const double kOlderVersion = kOwnVersion - 0.1;
const double kNewerVersion = kOwnVersion + 0.1;
const std::string kUpToDate = fmt::format("【检查更新】当前版本 {:.1f} 已是最新。\n", kOwnVersion);
constexpr char kAccountPrompt[] =
    "请输入此终端设备要绑定到的账号（若无账号，请先到官网免费注册）：";
constexpr char kBindCodePrompt[] =
    "注册新终端需要绑定码，请到官网【个人中心】生成（10分钟内有效）并在此输入：";
constexpr char kAccountSaved[] = "#### 账号已保存到 config.json，下次启动无需重输。\n";
constexpr char kSecretTaken[] = "#### 已获取终端独立密钥，指令签名将使用该密钥校验。\n";
constexpr char kRegistered[] = "【注册】【账号:alice】终端注册成功\n";

// The service's answer `body`, as decoded.
ApiResult answer(Json body) {
    return base::Result<Json>{std::move(body), {}};
}
// An answer with the service's code and reason.
ApiResult refusal(int code, const std::string& msg, Json data = nullptr) {
    Json body = {{"code", code}, {"msg", msg}};
    if (!data.is_null()) {
        body["data"] = std::move(data);
    }
    return answer(body);
}
// An error of the exchange that an answer of the service explains (a 404, say).
ApiResult exchangeError(const std::string& text) {
    return base::Result<Json>::failure(base::Error(text));
}

Json brokerSettings() {
    return {{"mqtt_host", "broker.example"}, {"mqtt_wsport", "8083"},   {"mqtt_wssport", "8084"},
            {"mqtt_Topic", "wol/"},          {"mqtt_sign", "sign-key"}, {"mqtt_username", "mu"},
            {"mqtt_password", "mp"}};
}

// An enrolment of terminal "j1" ("desk") against a fake service whose every request succeeds
// until a test says otherwise, a console whose answers the test types ahead, and config.json in
// a scratch folder. The transcript holds what was printed, with each word typed at a prompt as
// "‹word›" and a line break (the end of input adds nothing).
struct Enrolment {
    Enrolment() {
        cfg.machineCode = "j1";
        cfg.deviceName = "desk";
        cfg.apiBase = kBase;
        info.os = "linux";
        info.arch = "amd64";
        info.hostId = "host-1";
        seams.configFile = dir.file("config.json");
        seams.console.print = [this](std::string_view text) { transcript += text; };
        seams.console.readWord = [this]() -> std::optional<std::string> {
            if (typed.empty()) {
                if (stopAtEndOfInput) {
                    api.stopped = true;  // the stop interrupts the console read
                }
                return std::nullopt;
            }
            std::string word = typed.front();
            typed.pop_front();
            transcript += "‹" + word + "›\n";
            return word;
        };
        standing["Api/get_config_mqtt"] = answer(
            {{"code", 200}, {"data", {{"zhongduanver", kOwnVersion}, {"mqtt", brokerSettings()}}}});
        standing["Api/checkuser"] = answer({{"code", 200}});
        standing["Api/add_device"] = answer(
            {{"code", 200}, {"data", {{"msg", "终端注册成功"}, {"secret", "issued-secret"}}}});
        base::MutexLock lock(api.mu);
        api.answer = [this](const std::string& path) -> ApiResult {
            if (path == stopDuring) {
                api.stopped = true;
                return FakeApi::apiAway("请求 " + path + " 失败: 请求已取消");
            }
            if (auto q = queued.find(path); q != queued.end() && !q->second.empty()) {
                ApiResult next = q->second.front();
                q->second.pop_front();
                return next;
            }
            return standing.at(path);
        };
    }
    Enrolment(const Enrolment&) = delete;
    Enrolment& operator=(const Enrolment&) = delete;

    base::Result<cloud::UpdateOffer> run() {
        auto result = cloud::bootstrapFromServer(cfg, info, api, seams);
        unreachable = result.error.kind() == base::ErrorKind::ServiceAway;
        return result;
    }
    // The record in config.json, when one was saved.
    std::optional<config::Config> saved() const {
        if (!testing_support::fileExists(seams.configFile)) {
            return std::nullopt;
        }
        config::Config c;
        if (auto err = config::loadConfig(seams.configFile, &c)) {
            ADD_FAILURE() << err.message();
        }
        return c;
    }

    testing_support::ScratchDir dir;
    config::Config cfg;
    sysinfo::SysInfo info;
    FakeApi api;
    cloud::EnrolSeams seams;
    std::string transcript;
    std::deque<std::string> typed;
    bool stopAtEndOfInput = false;
    std::string stopDuring;  // the request the terminal's stop cuts short
    std::map<std::string, std::deque<ApiResult>> queued;  // each path's next answers
    std::map<std::string, ApiResult> standing;            // then this one
    bool unreachable = false;
};

const std::vector<std::string> kAllRequests = {"Api/get_config_mqtt", "Api/checkuser",
                                               "Api/add_device"};

}  // namespace

// A terminal with its account asks nothing: the saved account is checked, the terminal registered
// under it with its description, and the record saved with the broker settings and the secret.
TEST(Enrolment, ABoundTerminalHasItsAccountCheckedAndIsAskedNothing) {
    Enrolment e;
    e.cfg.user = "alice";
    e.cfg.terminalSecret = "issued-secret";

    auto got = e.run();

    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_FALSE(e.unreachable);
    EXPECT_FALSE(got.value.available);
    EXPECT_EQ(e.transcript, std::string(kBaseLine) + kUpToDate + "账号： alice\n" + kRegistered);
    EXPECT_EQ(e.api.paths(), kAllRequests);
    EXPECT_EQ(e.api.bodies("Api/get_config_mqtt"), std::vector<Json>{Json::object()});
    EXPECT_EQ(e.api.bodies("Api/checkuser"), (std::vector<Json>{Json{{"user", "alice"}}}));
    const auto registered = e.api.bodies("Api/add_device");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0], cloud::buildDevicePayload(e.cfg, e.info));
    EXPECT_EQ(registered[0]["user"], "alice");
    EXPECT_EQ(registered[0]["jiqima"], "j1");
    EXPECT_EQ(registered[0]["pcname"], "desk");

    EXPECT_EQ(e.cfg.mqttHost, "broker.example");
    EXPECT_EQ(e.cfg.mqttWsPort, "8083");
    EXPECT_EQ(e.cfg.mqttWssPort, "8084");
    EXPECT_EQ(e.cfg.mqttTopic, "wol/");
    EXPECT_EQ(e.cfg.mqttSign, "sign-key");
    EXPECT_EQ(e.cfg.mqttUsername, "mu");
    EXPECT_EQ(e.cfg.mqttPassword, "mp");
    EXPECT_TRUE(e.saved() == e.cfg) << config::encodeConfig(e.cfg);
}

// A terminal without an account asks for one until the service takes it, saves it at once and
// registers under it.
TEST(Enrolment, AFreshTerminalIsAskedForItsAccountUntilTheServiceTakesOne) {
    Enrolment e;
    e.typed = {"nobody", "alice"};
    e.queued["Api/checkuser"] = {refusal(0, "账号 nobody 不存在")};

    auto got = e.run();

    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(e.transcript, std::string(kBaseLine) + kUpToDate + kAccountPrompt + "‹nobody›\n" +
                                "绑定失败，错误原因：账号 nobody 不存在\n"
                                "请重新输入绑定账号。如无账号，请先到官网注册。\n" +
                                kAccountPrompt + "‹alice›\n" + kAccountSaved + kSecretTaken +
                                kRegistered);
    EXPECT_EQ(e.api.paths(), (std::vector<std::string>{"Api/get_config_mqtt", "Api/checkuser",
                                                       "Api/checkuser", "Api/add_device"}));
    EXPECT_EQ(e.api.bodies("Api/checkuser"),
              (std::vector<Json>{Json{{"user", "nobody"}}, Json{{"user", "alice"}}}));
    EXPECT_EQ(e.api.bodies("Api/add_device").at(0)["user"], "alice");
    EXPECT_EQ(e.cfg.user, "alice");
    EXPECT_EQ(e.cfg.terminalSecret, "issued-secret");
    EXPECT_TRUE(e.saved() == e.cfg) << config::encodeConfig(e.cfg);
}

// The account is saved as soon as the service takes it, so a registration that then fails does
// not ask for it again at the next start; a save that fails is logged and enrolment goes on.
TEST(Enrolment, TheAccountIsSavedOnceTakenAndAFailedSaveIsOnlyLogged) {
    {
        Enrolment e;
        e.typed = {"alice"};
        e.queued["Api/add_device"] = {refusal(400, "终端数量已达上限")};
        EXPECT_EQ(e.run().error.message(), "注册终端失败: 终端数量已达上限");
        const auto saved = e.saved();
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->user, "alice");
        EXPECT_EQ(saved->mqttSign, "sign-key") << "the broker settings come before the account";
        EXPECT_EQ(saved->terminalSecret, "");
    }
    {
        Enrolment e;
        e.typed = {"alice"};
        e.seams.configFile = e.dir.file("no-such-folder/config.json");
        ::testing::internal::CaptureStderr();
        auto got = e.run();
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(got.error) << got.error.message();
        EXPECT_EQ(e.transcript, std::string(kBaseLine) + kUpToDate + kAccountPrompt + "‹alice›\n" +
                                    kSecretTaken + kRegistered);
        EXPECT_THAT(log, ::testing::HasSubstr("[Main] 账号保存失败（继续运行）: "));
        EXPECT_THAT(log, ::testing::HasSubstr("[Main] 配置保存失败: "));
        EXPECT_EQ(e.cfg.user, "alice");
        EXPECT_FALSE(testing_support::fileExists(e.seams.configFile));
    }
}

// A registration the service answers with -101 is asked for a bind code once and sent again,
// the same description with the code added; the second answer decides.
TEST(Enrolment, ARegistrationThatNeedsABindCodeIsSentAgainWithIt) {
    struct Case {
        const char* name;
        std::deque<std::string> typed;
        ApiResult second;
        std::string code;   // sent as app_bindcode
        std::string error;  // empty: enrolled
    } cases[] = {
        {"code taken", {"246810"}, {}, "246810", ""},
        {"code refused: not asked again",
         {"000000", "111111"},
         refusal(-101, "绑定码错误或已过期"),
         "000000",
         "注册终端失败: 绑定码错误或已过期"},
        {"no code: end of input", {}, refusal(-101, ""), "", "注册终端失败: 服务端返回 code=-101"},
    };
    for (const auto& c : cases) {
        Enrolment e;
        e.cfg.user = "alice";
        e.typed = c.typed;
        e.queued["Api/add_device"] = {refusal(-101, "需要绑定码")};
        if (!c.error.empty()) {
            e.queued["Api/add_device"].push_back(c.second);
        }

        auto got = e.run();

        EXPECT_EQ(got.error.message(), c.error) << c.name;
        EXPECT_FALSE(e.unreachable) << c.name;
        const std::string typedCode = c.typed.empty() ? "" : "‹" + c.typed.front() + "›\n";
        EXPECT_EQ(e.transcript,
                  std::string(kBaseLine) + kUpToDate + "账号： alice\n" + kBindCodePrompt +
                      typedCode + (c.error.empty() ? std::string(kSecretTaken) + kRegistered : ""))
            << c.name;
        const auto sent = e.api.bodies("Api/add_device");
        ASSERT_EQ(sent.size(), 2u) << c.name;
        EXPECT_FALSE(sent[0].contains("app_bindcode")) << c.name;
        Json withCode = sent[0];
        withCode["app_bindcode"] = c.code;
        EXPECT_EQ(sent[1], withCode) << c.name;
        EXPECT_EQ(e.saved().has_value(), c.error.empty()) << c.name;
    }
}

// The secret in the registration's answer ("secret", else "terminal_secret") replaces the one
// held, with a notice; the one held already, or none, changes nothing and says nothing.
TEST(Enrolment, TheIssuedSecretIsTakenOnceWithANotice) {
    struct Case {
        const char* name;
        Json data;
        std::string held;
        std::string want;
        bool notice;
    } cases[] = {
        {"a first secret", {{"secret", "s2"}}, "", "s2", true},
        {"under its other name", {{"terminal_secret", "s2"}}, "", "s2", true},
        {"both names", {{"secret", "s2"}, {"terminal_secret", "s3"}}, "", "s2", true},
        {"an empty one under the first name",
         {{"secret", ""}, {"terminal_secret", "s3"}},
         "",
         "s3",
         true},
        {"a new one", {{"secret", "s2"}}, "s1", "s2", true},
        {"the one held", {{"secret", "s1"}}, "s1", "s1", false},
        {"none", Json::object(), "s1", "s1", false},
        {"not a text", {{"secret", 7}}, "s1", "s1", false},
    };
    for (const auto& c : cases) {
        Enrolment e;
        e.cfg.user = "alice";
        e.cfg.terminalSecret = c.held;
        Json data = c.data;
        data["msg"] = "终端注册成功";
        e.standing["Api/add_device"] = answer({{"code", 200}, {"data", data}});

        ASSERT_FALSE(e.run().error) << c.name;
        EXPECT_EQ(e.cfg.terminalSecret, c.want) << c.name;
        EXPECT_EQ(e.saved().value_or(config::Config{}).terminalSecret, c.want) << c.name;
        EXPECT_EQ(e.transcript, std::string(kBaseLine) + kUpToDate + "账号： alice\n" +
                                    (c.notice ? kSecretTaken : "") + kRegistered)
            << c.name;

        // The next start is issued the same secret: taken already, nothing to tell.
        e.transcript.clear();
        ASSERT_FALSE(e.run().error) << c.name;
        EXPECT_EQ(e.cfg.terminalSecret, c.want) << c.name;
        EXPECT_EQ(e.transcript.find(kSecretTaken), std::string::npos) << c.name;
    }
}

// Each request's failure ends enrolment with its own text; `unreachable` says whether the
// service was away (no answer of its explains the failure) rather than answering, so start-up
// knows whether to try again. Nothing is saved, and nothing after the failed request is asked.
TEST(Enrolment, AServiceThatIsAwayOrRefusesEndsEnrolment) {
    const std::string away = "请求 https://wol.example/index.php/v2/X 失败: Couldn't connect";
    const std::string advice = "，请编辑 config.json 修正 user 配置项";
    struct Case {
        const char* name;
        std::string path;
        ApiResult answer;
        std::string error;
        bool unreachable;
    } cases[] = {
        {"settings: away", "Api/get_config_mqtt", FakeApi::apiAway(away),
         "获取服务器配置失败: " + away, true},
        {"settings: a 404", "Api/get_config_mqtt", exchangeError("返回状态码 404"),
         "获取服务器配置失败: 返回状态码 404", false},
        {"settings: refused", "Api/get_config_mqtt", refusal(403, "终端已停用"),
         "获取服务器 MQTT 配置失败: 终端已停用", false},
        {"settings: no broker settings", "Api/get_config_mqtt",
         answer({{"code", 200}, {"data", {{"zhongduanver", kOwnVersion}, {"mqtt", "x"}}}}),
         "服务器未返回 MQTT 配置", false},
        {"settings: no data", "Api/get_config_mqtt", answer({{"code", 200}}),
         "服务器未返回 MQTT 配置", false},
        {"account check: away", "Api/checkuser", FakeApi::apiAway(away),
         "绑定账号校验失败(alice)：" + away, true},
        {"account check: refused", "Api/checkuser",
         refusal(0, "fail", {{"field_error", "账号 alice 已停用"}}),
         "绑定账号校验失败(alice)：账号 alice 已停用" + advice, false},
        {"account check: refused without a reason", "Api/checkuser", refusal(0, ""),
         "绑定账号校验失败(alice)：服务端返回 code=0" + advice, false},
        {"registration: away", "Api/add_device", FakeApi::apiAway(away), "注册终端失败: " + away,
         true},
        {"registration: refused", "Api/add_device", refusal(500, "fail"),
         "注册终端失败: 服务端返回 code=500", false},
    };
    for (const auto& c : cases) {
        Enrolment e;
        e.cfg.user = "alice";
        e.cfg.terminalSecret = "s1";
        const config::Config before = e.cfg;
        e.queued[c.path] = {c.answer};

        auto got = e.run();

        EXPECT_EQ(got.error.message(), c.error) << c.name;
        EXPECT_EQ(e.unreachable, c.unreachable) << c.name;
        EXPECT_FALSE(got.value.available) << c.name;
        const auto failed = std::find(kAllRequests.begin(), kAllRequests.end(), c.path);
        EXPECT_EQ(e.api.paths(), std::vector<std::string>(kAllRequests.begin(), failed + 1))
            << c.name;
        EXPECT_FALSE(e.saved().has_value()) << c.name;
        EXPECT_EQ(e.cfg.user, before.user) << c.name;
        EXPECT_EQ(e.cfg.terminalSecret, before.terminalSecret) << c.name;
        EXPECT_EQ(e.transcript.find("【注册】"), std::string::npos) << c.name;
    }
}

// The version check announces a newer release (by the top-level version) and offers it when
// there is a program for this build: its own package, or the top-level release on x86.
TEST(Enrolment, ANewerReleaseIsAnnouncedAndOfferedWhenThereIsOneForThisBuild) {
    const std::string newer = fmt::format(
        "【检查更新】当前版本 {:.1f}，服务器最新版本 {:.1f}，请前往 http://dl.example/wol.zip "
        "下载更新。\n【请注意】旧版终端无法执行新签名协议的指令，强烈建议升级。\n",
        kOwnVersion, kNewerVersion);
    const Json ownPackage = Json::array({{{"platform", cloud::packageKey()},
                                          {"url", "http://dl.example/mine"},
                                          {"sha256", "ab"},
                                          {"size", 10},
                                          {"version", kNewerVersion + 0.1}}});
    struct Case {
        const char* name;
        Json release;
        std::string notice;
        bool available;
        std::string url;
    } cases[] = {
        {"the same version", {{"zhongduanver", kOwnVersion}}, kUpToDate, false, ""},
        {"an older one", {{"zhongduanver", kOlderVersion}}, kUpToDate, false, ""},
        {"no version", Json::object(), kUpToDate, false, ""},
        {"a package for this build alone is no newer release",
         {{"zhongduanver", kOwnVersion}, {"packages", ownPackage}},
         kUpToDate,
         false,
         "http://dl.example/mine"},
        {"newer, with this build's package",
         {{"zhongduanver", kNewerVersion},
          {"zhongduandown", "http://dl.example/wol.zip"},
          {"packages", ownPackage}},
         newer,
         true,
         "http://dl.example/mine"},
        {"newer, top-level release only",
         {{"zhongduanver", kNewerVersion}, {"zhongduandown", "http://dl.example/wol.zip"}},
         newer,
         cloud::topLevelReleaseFits(),
         cloud::topLevelReleaseFits() ? "http://dl.example/wol.zip" : ""},
    };
    for (const auto& c : cases) {
        Enrolment e;
        e.cfg.user = "alice";
        Json data = c.release;
        data["mqtt"] = brokerSettings();
        e.standing["Api/get_config_mqtt"] = answer({{"code", 200}, {"data", data}});

        auto got = e.run();

        ASSERT_FALSE(got.error) << c.name;
        EXPECT_EQ(e.transcript.substr(0, std::string(kBaseLine).size() + c.notice.size()),
                  kBaseLine + c.notice)
            << c.name;
        EXPECT_EQ(got.value.available, c.available) << c.name;
        EXPECT_EQ(got.value.url, c.url) << c.name;
    }

    // An offer comes only with an enrolment that succeeds.
    Enrolment failing;
    failing.cfg.user = "alice";
    failing.standing["Api/get_config_mqtt"] = answer({{"code", 200},
                                                      {"data",
                                                       {{"zhongduanver", kNewerVersion},
                                                        {"packages", ownPackage},
                                                        {"mqtt", brokerSettings()}}}});
    failing.queued["Api/add_device"] = {refusal(500, "fail")};
    auto got = failing.run();
    EXPECT_TRUE(got.error);
    EXPECT_FALSE(got.value.available);
    EXPECT_EQ(got.value.url, "");
}

// The base the requests go to is shown first; a plain-HTTP one with the advice to get HTTPS.
TEST(Enrolment, TheApiBaseIsShownAndPlainHttpIsPointedOut) {
    struct Case {
        std::string base;
        std::string lines;
    } cases[] = {
        {kBase, kBaseLine},
        {"http://10.0.0.2/index.php/v2/",
         "云端接口地址： http://10.0.0.2/index.php/v2/\n"
         "  ↳ 服务器未提供可用 HTTPS，当前为明文传输（指令签名仍生效）。\n"
         "    如需强制 HTTPS，请配置 api_base 为 https:// 开头的地址并在服务器上部署有效证书。\n"},
    };
    for (const auto& c : cases) {
        Enrolment e;
        e.cfg.user = "alice";
        e.cfg.apiBase = "";
        e.cfg.resolvedApiBase = c.base;  // the probe's choice
        ASSERT_FALSE(e.run().error) << c.base;
        EXPECT_EQ(e.transcript.substr(0, c.lines.size() + kUpToDate.size()), c.lines + kUpToDate)
            << c.base;
    }
}

// The terminal's stop interrupts a prompt (the read ends) and cancels the request under way;
// enrolment then ends at once, prints nothing more, saves nothing and asks nothing again. An end
// of input without a stop is told at the console.
TEST(Enrolment, AStopDuringAPromptEndsEnrolmentWithoutAWordMore) {
    const std::string checked = std::string(kBaseLine) + kUpToDate + "账号： alice\n";
    const std::string fresh = std::string(kBaseLine) + kUpToDate + kAccountPrompt;
    struct Case {
        const char* name;
        std::string user;  // the saved account
        std::deque<std::string> typed;
        bool stopAtEndOfInput;
        std::string stopDuring;  // a request
        std::string transcript;
        std::string error;
        bool unreachable;
        std::vector<std::string> paths;
    } cases[] = {
        {"end of input at the account prompt, no stop",
         "",
         {},
         false,
         "",
         fresh + cloud::kNoAccountEntered + "\n",
         cloud::kNoAccountEntered,
         false,
         {"Api/get_config_mqtt"}},
        {"stop at the account prompt",
         "",
         {},
         true,
         "",
         fresh,
         cloud::kNoAccountEntered,
         false,
         {"Api/get_config_mqtt"}},
        {"stop while the account is checked",
         "",
         {"alice", "bob"},
         false,
         "Api/checkuser",
         fresh + "‹alice›\n",
         "请求 Api/checkuser 失败: 请求已取消",
         false,
         {"Api/get_config_mqtt", "Api/checkuser"}},
        {"stop at the bind code prompt",
         "alice",
         {},
         true,
         "",
         checked + kBindCodePrompt,
         "注册终端失败: 请求 Api/add_device 失败: 请求已取消",
         true,
         {"Api/get_config_mqtt", "Api/checkuser", "Api/add_device", "Api/add_device"}},
        {"stop while the settings are fetched",
         "alice",
         {},
         false,
         "Api/get_config_mqtt",
         kBaseLine,
         "获取服务器配置失败: 请求 Api/get_config_mqtt 失败: 请求已取消",
         true,
         {"Api/get_config_mqtt"}},
    };
    for (const auto& c : cases) {
        Enrolment e;
        e.cfg.user = c.user;
        e.typed = c.typed;
        e.stopAtEndOfInput = c.stopAtEndOfInput;
        e.stopDuring = c.stopDuring;
        e.queued["Api/add_device"] = {refusal(-101, "需要绑定码")};

        auto got = e.run();

        EXPECT_EQ(got.error.message(), c.error) << c.name;
        EXPECT_EQ(e.transcript, c.transcript) << c.name;
        EXPECT_EQ(e.unreachable, c.unreachable) << c.name;
        EXPECT_EQ(e.api.paths(), c.paths) << c.name;
        EXPECT_FALSE(e.saved().has_value()) << c.name;
        EXPECT_EQ(e.cfg.user, c.user) << c.name;
    }
}
