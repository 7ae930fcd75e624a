#include <stop_token>
#include <thread>

#include "cloud/cloud.h"
#include "cloud/http_internal.h"
#include "jiami/jiami.h"
#include "local_http.h"
#include "test_support.h"

using cloud::Json;
using testing_support::LocalHttpServer;
using testing_support::vectors;

TEST(TokenCipher, MatchesIndependentAnswers) {
    const auto& v = vectors();
    const std::string key = v["requestTokenKey"];
    for (const auto& e : v["envelope"]) {
        EXPECT_EQ(jiami::EnPwdCodeWithKey(e["base"].get<std::string>(), key),
                  e["token"].get<std::string>());
        if (e.contains("app_sign")) {
            EXPECT_EQ(
                jiami::MD5(e["base"].get<std::string>() + v["requestSignSalt"].get<std::string>()),
                e["app_sign"].get<std::string>());
        }
        if (e.contains("app_secret_sign")) {
            EXPECT_EQ(base::hmacSha256Hex(e["base"].get<std::string>(),
                                          v["terminalSecret"].get<std::string>()),
                      e["app_secret_sign"].get<std::string>());
        }
    }
    // A 16-byte text gains a whole block.
    EXPECT_EQ(jiami::EnPwdCodeWithKey("0123456789abcdef", key).size(), 64u);
    EXPECT_EQ(jiami::EnPwdCode("x").size(), 32u);
}

TEST(Envelope, BaseStringJoinsWithUnderscores) {
    EXPECT_EQ(cloud::envelopeBase("abcDEF1234", "alice", "5eed", 1700000000),
              "abcDEF1234_alice_5eed_1700000000");
    EXPECT_EQ(cloud::envelopeBase("Xy9Zq8Wv7U", "", "5eed", 1), "Xy9Zq8Wv7U__5eed_1");
}

TEST(ResponseEnvelope, FieldsOfTheWrongTypeCountAsAbsent) {
    struct Case {
        const char* json;
        std::int64_t code;
        std::string msg;
        bool hasData;
    } cases[] = {
        {R"({"code":200,"msg":"ok","data":{}})", 200, "ok", true},
        {R"({"code":200.9,"msg":1,"data":[]})", 200, "", false},
        {R"({"code":-101.5})", -101, "", false},
        {R"({"code":"200","msg":null,"data":"x"})", 0, "", false},
        {R"({})", 0, "", false},
        {R"({"code":1e300})", 0, "", false},
    };
    for (const auto& c : cases) {
        Json resp = Json::parse(c.json);
        EXPECT_EQ(cloud::responseCode(resp), c.code) << c.json;
        EXPECT_EQ(cloud::responseMsg(resp), c.msg) << c.json;
        EXPECT_EQ(cloud::responseData(resp) != nullptr, c.hasData) << c.json;
    }
    Json data = Json::parse(R"({"s":"t","n":5})");
    EXPECT_EQ(cloud::textField(&data, "s"), "t");
    EXPECT_EQ(cloud::textField(&data, "n"), "");
    EXPECT_EQ(cloud::textField(nullptr, "s"), "");
}

TEST(CertificateTest, RecognisesRejectionTexts) {
    const char* yes[] = {
        "x509: certificate signed by unknown authority",
        "tls: failed to verify certificate: x509: certificate is valid for a, not b",
        "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: self-signed",
        "SSL: no alternative certificate subject name matches target host name '127.0.0.2'",
    };
    const char* no[] = {"Couldn't connect to server", "Timeout was reached", ""};
    for (const char* t : yes) {
        EXPECT_TRUE(cloud::isTLSError(base::Error(t))) << t;
    }
    for (const char* t : no) {
        EXPECT_FALSE(cloud::isTLSError(base::Error(t))) << t;
    }
    EXPECT_FALSE(cloud::isTLSError(base::Error()));
}

TEST(UpdateOffer, FirstMatchingPackageRefinesTheTopLevelRelease) {
    const std::string key = cloud::packageKey();
    ASSERT_FALSE(key.empty()) << "x86 builds form a package key";
    Json data = {
        {"zhongduanver", 2.2},
        {"zhongduandown", "http://top/"},
        {"zhongduansha256", "aa"},
        {"packages",
         Json::array({
             "not an object",
             {{"platform", "other_x64"}, {"url", "http://other/"}},
             {{"platform", key}, {"url", "http://mine/"}, {"size", 1234.9}, {"version", 3}},
             {{"platform", key}, {"url", "http://second/"}},
         })},
    };
    cloud::UpdateOffer offer = cloud::readUpdateOffer(&data);
    EXPECT_FALSE(offer.available);
    EXPECT_EQ(offer.url, "http://mine/");
    EXPECT_EQ(offer.sha256, "aa") << "an empty package digest keeps the top-level one";
    EXPECT_EQ(offer.size, 1234);
    EXPECT_EQ(offer.version, 3);

    data["packages"] = Json::array({{{"platform", "other_x64"}, {"size", 9}}});
    offer = cloud::readUpdateOffer(&data);
    EXPECT_EQ(offer.url, "http://top/");
    EXPECT_EQ(offer.size, 0);
    EXPECT_EQ(offer.version, 2.2);

    offer = cloud::readUpdateOffer(nullptr);
    EXPECT_EQ(offer.version, 0);
    EXPECT_EQ(offer.url, "");
}

TEST(DevicePayload, HasTheFourteenKeys) {
    config::Config cfg;
    cfg.User = "alice";
    cfg.Jiqima = "j";
    cfg.Devicename = "desk";
    sysinfo::SysInfo info;
    info.OS = "linux";
    info.Arch = "amd64";
    info.Platform = "P";
    info.CPUUsage = "1.00%";
    info.MemSummary = "M";
    info.MemTotalMB = "8192";
    info.CPULogical = "4";
    info.HostID = "h";
    Json p = cloud::buildDevicePayload(cfg, info);
    EXPECT_EQ(p.size(), 14u);
    EXPECT_EQ(p, Json({{"user", "alice"},
                       {"jiqima", "j"},
                       {"os", "linux"},
                       {"os_name", "P"},
                       {"os_structure", "amd64"},
                       {"cpu", "1.00%"},
                       {"moneny", "M"},
                       {"DeviceMoneny", "8192"},
                       {"DeviceCore", "4"},
                       {"pcname", "desk"},
                       {"hostID", "h"},
                       {"other", sysinfo::otherText(info)},
                       {"app_ver", 2.1},
                       {"capabilities", "wake,secret,ssh,tasks"}}));
    EXPECT_EQ(base::jsonCompact(p["app_ver"]), "2.1");
}

namespace {

// Puts back a process-wide stop that is never requested, whatever the test did.
struct ProcessStopReset {
    ~ProcessStopReset() { cloud::cancelRequestsWhen({}); }
};

}  // namespace

TEST(HttpCancellation, AStopEndsARequestTheServerNeverAnswers) {
    LocalHttpServer server([](const std::string&) { return std::nullopt; });
    struct Case {
        const char* name;
        bool processWide;
    } cases[] = {{"the request's own stop", false}, {"the process-wide stop", true}};
    int requests = 0;
    for (const auto& c : cases) {
        ProcessStopReset reset;
        std::stop_source stop;
        cloud::http::Request req;
        req.url = server.url("/index.php/v2/Api/get_config_appver");
        if (c.processWide) {
            cloud::cancelRequestsWhen(stop.get_token());
        } else {
            req.stop = stop.get_token();
        }
        cloud::http::Response resp;
        std::thread client([&] { resp = cloud::http::perform(req); });
        EXPECT_TRUE(server.waitForRequests(++requests)) << c.name;
        EXPECT_FALSE(cloud::requestsCancelled()) << c.name;

        stop.request_stop();
        client.join();

        EXPECT_EQ(resp.failure, cloud::http::Response::Failure::Exchange) << c.name;
        EXPECT_EQ(resp.error, "请求已取消") << c.name;
        EXPECT_EQ(cloud::requestsCancelled(), c.processWide) << c.name;
    }
}

TEST(HttpCancellation, RequestsAfterTheProcessWideStopEndAtOnceWithoutConnecting) {
    LocalHttpServer server(
        [](const std::string&) { return LocalHttpServer::response("200 OK", R"({"code":1})"); });
    ProcessStopReset reset;
    std::stop_source stop;
    cloud::cancelRequestsWhen(stop.get_token());
    stop.request_stop();
    config::Config cfg;
    cfg.APIBase = server.url("/index.php/v2/");
    const cloud::ApiClient api(cfg);

    Json body = Json::object();
    base::Result<Json> posted = api.post("Api/get_config_appver", body);
    cloud::ProbeResult probed = cloud::probeBase(cfg.APIBase);

    EXPECT_EQ(posted.error.message(),
              "请求 " + cfg.APIBase + "Api/get_config_appver 失败: 请求已取消");
    EXPECT_FALSE(probed.ok);
    EXPECT_EQ(probed.reason, "请求已取消");
    EXPECT_TRUE(server.paths().empty());
}
