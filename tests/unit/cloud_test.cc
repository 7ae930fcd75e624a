#include <atomic>
#include <map>
#include <stop_token>
#include <thread>

#include "base/build_settings.h"
#include "cloud/cloud.h"
#include "cloud/http_internal.h"
#include "local_http.h"
#include "platform/platform.h"
#include "test_support.h"

using cloud::Json;
using testing_support::LocalHttpServer;
using testing_support::readText;
using testing_support::ScratchDir;
using testing_support::vectors;

TEST(TokenCipher, MatchesIndependentAnswers) {
    const auto& v = vectors();
    const std::string key = v["requestTokenKey"];
    for (const auto& e : v["envelope"]) {
        EXPECT_EQ(cloud::requestTokenWithKey(e["base"].get<std::string>(), key),
                  e["token"].get<std::string>());
        if (e.contains("app_sign")) {
            EXPECT_EQ(base::md5Hex(e["base"].get<std::string>() +
                                   v["requestSignSalt"].get<std::string>()),
                      e["app_sign"].get<std::string>());
        }
        if (e.contains("app_secret_sign")) {
            EXPECT_EQ(base::hmacSha256Hex(e["base"].get<std::string>(),
                                          v["terminalSecret"].get<std::string>()),
                      e["app_secret_sign"].get<std::string>());
        }
    }
    // A 16-byte text gains a whole block.
    EXPECT_EQ(cloud::requestTokenWithKey("0123456789abcdef", key).size(), 64u);
    EXPECT_EQ(cloud::requestToken("x").size(), 32u);
}

// A signed request as the service checks it. A vector's base string names a nonce, an account
// (perhaps none), a terminal and a time in seconds; a request for that account and terminal at
// that time is made over the same string with its own nonce in place of the vector's: the token
// enciphers it (the cipher is checked against the vectors above) and both signatures cover it,
// the secret one only when the terminal has its secret.
TEST(Envelope, ARequestsTokenAndSignaturesCoverItsNonceAccountTerminalAndTime) {
    const auto& v = vectors();
    std::stop_source stop;
    stop.request_stop();  // nothing is sent; the body is whole by then
    int requests = 0;
    for (const auto& e : v["envelope"]) {
        if (!e.contains("app_sign")) {
            continue;  // a cipher vector only
        }
        const std::string vectorBase = e["base"];
        std::vector<std::string> parts;
        std::stringstream fields(vectorBase);
        for (std::string part; std::getline(fields, part, '_');) {
            parts.push_back(part);
        }
        ASSERT_EQ(parts.size(), 4u) << vectorBase;
        config::Config cfg;
        cfg.user = parts[1];
        cfg.machineCode = parts[2];
        cfg.terminalSecret = e.contains("app_secret_sign") ? v["terminalSecret"] : "";
        cfg.apiBase = "http://127.0.0.1:1/index.php/v2/";
        const std::int64_t seconds = std::stoll(parts[3]);
        const testing_support::FixedClock clock(seconds * 1000 + 999);

        Json body = {{"user", "demo"}};
        cloud::ApiClient(cfg, clock, stop.get_token()).post("Api/checkuser", body);
        ++requests;

        const std::string nonce = body.value("app_nonce", "");
        EXPECT_THAT(nonce, testing_support::MatchesPattern("[A-Za-z0-9]{10,15}")) << vectorBase;
        const std::string base = nonce + vectorBase.substr(parts[0].size());
        EXPECT_EQ(body["token"], cloud::requestToken(base)) << vectorBase;
        EXPECT_EQ(body["app_sign"], base::md5Hex(base + base::build::kRequestSignSalt))
            << vectorBase;
        if (cfg.terminalSecret.empty()) {
            EXPECT_FALSE(body.contains("app_secret_sign")) << vectorBase;
        } else {
            EXPECT_EQ(body["app_secret_sign"], base::hmacSha256Hex(base, cfg.terminalSecret))
                << vectorBase;
        }
        EXPECT_EQ(body["app_time"], seconds) << vectorBase;
        EXPECT_EQ(body["app_user"], cfg.user) << vectorBase;
        EXPECT_EQ(body["app_jiqima"], cfg.machineCode) << vectorBase;
        EXPECT_EQ(body["user"], "demo") << "the request's own fields stay";
    }
    EXPECT_EQ(requests, 2) << "one vector with the secret, one with no account";
}

// Numbers are cut toward zero, so 200.9 reads as 200 and -101.5 as -101, while 1e300 does not fit
// 64 bits and reads as 0. Text is not converted to a number, and data counts only when it is an
// object, not an array or a string.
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
    // A null object reads as one without the field, so the pointer from responseData can be passed
    // on without a check, even when it is null.
    EXPECT_EQ(cloud::textField(nullptr, "s"), "");
}

// The top-level release is the x86 program: an ARM build names its own package and never takes
// the top-level file (it would not run there), so without its package no update is offered.
TEST(UpdateOffer, ThePackageKeyFollowsTheBuildsArchitecture) {
    const std::map<std::pair<std::string, std::string>, std::string> keys = {
        {{"linux", "amd64"}, "linux_x64"},     {{"linux", "386"}, "linux_x86"},
        {{"linux", "arm64"}, "linux_arm64"},   {{"linux", "arm"}, "linux_armhf"},
        {{"windows", "amd64"}, "windows_x64"}, {{"windows", "386"}, "windows_x86"}};
    auto known = keys.find({platform::buildOs(), platform::buildArch()});
    ASSERT_NE(known, keys.end()) << platform::buildOs() << " " << platform::buildArch();
    EXPECT_EQ(cloud::packageKey(), known->second);
    const bool x86 = known->first.second == "amd64" || known->first.second == "386";
    EXPECT_EQ(cloud::topLevelReleaseFits(), x86);

    Json data = {{"zhongduanver", 2.2},
                 {"zhongduandown", "http://top/"},
                 {"zhongduansha256", "aa"},
                 {"packages", Json::array({{{"platform", "other"}, {"url", "http://other/"}}})}};
    cloud::UpdateOffer offer = cloud::readUpdateOffer(&data);
    EXPECT_EQ(offer.url, x86 ? "http://top/" : "");
    EXPECT_EQ(offer.sha256, x86 ? "aa" : "");
    EXPECT_EQ(offer.version, 2.2);
}

TEST(UpdateOffer, FirstMatchingPackageRefinesTheTopLevelRelease) {
    // The key and the expected fallbacks come from the running build, so the test holds on each
    // architecture.
    const std::string key = cloud::packageKey();
    const std::string topUrl = cloud::topLevelReleaseFits() ? "http://top/" : "";
    const std::string topSha = cloud::topLevelReleaseFits() ? "aa" : "";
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
    // The search passes over the string entry and the foreign platform, takes the third entry and
    // never gets to the fourth, although its key matches too.
    cloud::UpdateOffer offer = cloud::readUpdateOffer(&data);
    // Reading the offer does not mark it as available, even with a package version of 3.
    EXPECT_FALSE(offer.available);
    EXPECT_EQ(offer.url, "http://mine/");
    EXPECT_EQ(offer.sha256, topSha) << "an empty package digest keeps the top-level one";
    // The fractional size 1234.9 is cut to whole bytes.
    EXPECT_EQ(offer.size, 1234);
    EXPECT_EQ(offer.version, 3);

    // No entry matches now, so the foreign package's size of 9 must not leak into the offer, and
    // the version falls back to 2.2.
    data["packages"] = Json::array({{{"platform", "other_x64"}, {"size", 9}}});
    offer = cloud::readUpdateOffer(&data);
    EXPECT_EQ(offer.url, topUrl);
    EXPECT_EQ(offer.size, 0);
    EXPECT_EQ(offer.version, 2.2);

    // A size no file can have counts as absent, as a missing one does.
    data["packages"] = Json::array({{{"platform", key}, {"size", 4.2e22}}});
    // 4.2e22 is far above the largest 64-bit signed value, about 9.2e18, so converting it directly
    // would be undefined.
    EXPECT_EQ(cloud::readUpdateOffer(&data).size, 0);

    // Null data yields an empty offer, with version 0 and no address.
    offer = cloud::readUpdateOffer(nullptr);
    EXPECT_EQ(offer.version, 0);
    EXPECT_EQ(offer.url, "");
}

TEST(DevicePayload, HasTheFourteenKeys) {
    config::Config cfg;
    cfg.user = "alice";
    cfg.machineCode = "j";
    cfg.deviceName = "desk";
    sysinfo::SysInfo info;
    info.os = "linux";
    info.arch = "amd64";
    info.platform = "P";
    info.cpuUsage = "1.00%";
    info.memSummary = "M";
    info.memTotalMb = "8192";
    info.cpuLogical = "4";
    info.hostId = "h";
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

// A stop ends a request the server never answers, whether the request carries it itself or the
// signed API it went through does.
TEST(HttpCancellation, AStopEndsARequestTheServerNeverAnswers) {
    LocalHttpServer server([](const std::string&) { return std::nullopt; });
    config::Config cfg;
    cfg.apiBase = server.url("/index.php/v2/");
    struct Case {
        const char* name;
        bool throughTheApi;
    } cases[] = {{"the request's own stop", false}, {"the signed API's stop", true}};
    int requests = 0;
    for (const auto& c : cases) {
        std::stop_source stop;
        cloud::SignedApi api([&] { return cfg; }, base::systemClock(), stop.get_token());
        std::string error;
        std::thread client([&] {
            if (c.throughTheApi) {
                error = api.post("Api/get_config_appver", Json::object()).error.message();
                return;
            }
            cloud::http::Request req;
            req.url = server.url("/index.php/v2/Api/get_config_appver");
            req.stop = stop.get_token();
            const cloud::http::Response resp = cloud::http::perform(req);
            EXPECT_EQ(resp.failure, cloud::http::Response::Failure::Exchange) << c.name;
            error = resp.error;
        });
        EXPECT_TRUE(server.waitForRequests(++requests)) << c.name;
        EXPECT_FALSE(api.cancelled()) << c.name;

        stop.request_stop();
        client.join();

        EXPECT_EQ(error, c.throughTheApi
                             ? "请求 " + cfg.apiBase + "Api/get_config_appver 失败: 请求已取消"
                             : "请求已取消")
            << c.name;
        EXPECT_TRUE(api.cancelled()) << c.name;
    }
}

// An answer that is no JSON object is quoted in the error only in part, with its control
// characters escaped: it may be a huge portal page, or a damaged answer that carries a secret.
TEST(ApiAnswers, AnUndecodableAnswerIsQuotedOnlyInPart) {
    const std::string page = "<html>\n" + std::string(50000, 'x') + "</html>";
    LocalHttpServer server(
        [&](const std::string&) { return LocalHttpServer::response("200 OK", page); });
    config::Config cfg;
    cfg.apiBase = server.url("/index.php/v2/");
    Json body = Json::object();
    const base::Result<Json> posted = cloud::ApiClient(cfg).post("Api/update_device", body);
    const std::string msg = posted.error.message();
    EXPECT_THAT(msg, ::testing::HasSubstr("响应解析失败(<html>\\nxxx"));
    EXPECT_THAT(msg, ::testing::HasSubstr("…): "));
    EXPECT_LT(msg.size(), 600u);
    EXPECT_EQ(msg.find('\n'), std::string::npos);
}

// A saved account is re-checked at every start. Only an answer of the service may call it wrong;
// an exchange that the service never answered leaves the account alone and says the service is
// away, so a bound terminal keeps its schedule and tries again.
TEST(AccountCheck, OnlyAnAnswerOfTheServiceCallsTheSavedAccountWrong) {
    const std::string advice = "，请编辑 config.json 修正 user 配置项";
    struct Case {
        const char* name;
        std::optional<std::string> reply;  // nullopt: nobody listens on the port
        bool away;
        const char* cause;  // a part of the message
    } cases[] = {
        {"connection refused", std::nullopt, true, "Couldn't connect to server"},
        {"empty reply", "", true, "Server returned nothing"},
        {"answer cut off mid-body",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"code\":", true,
         "读取响应失败: "},
        {"proxy's 502", LocalHttpServer::response("502 Bad Gateway", "<html>bad gateway</html>"),
         true, "返回状态码 502"},
        {"gateway's 504 with a JSON body",
         LocalHttpServer::response("504 Gateway Timeout", R"({"code":200})"), true,
         "返回状态码 504"},
        {"portal page with 200", LocalHttpServer::response("200 OK", "<html>login</html>"), true,
         "响应解析失败("},
        {"the service's refusal",
         LocalHttpServer::response("200 OK", R"({"code":0,"msg":"账号 demo 不存在"})"), false,
         "账号 demo 不存在"},
        {"the service's 404", LocalHttpServer::response("404 Not Found", "no such page"), false,
         "返回状态码 404"},
    };
    for (const auto& c : cases) {
        std::optional<LocalHttpServer> server;
        config::Config cfg;
        cfg.user = "demo";
        if (c.reply) {
            server.emplace([&](const std::string&) { return c.reply; });
            cfg.apiBase = server->url("/index.php/v2/");
        } else {
            cfg.apiBase = "http://127.0.0.1:1/index.php/v2/";
        }
        cloud::SignedApi api([&] { return cfg; });
        const base::Error err = cloud::bindAccount(api, cfg);
        EXPECT_EQ(err.kind() == base::ErrorKind::ServiceAway, c.away) << c.name;
        EXPECT_THAT(err.message(), ::testing::StartsWith("绑定账号校验失败(demo)：")) << c.name;
        EXPECT_THAT(err.message(), ::testing::HasSubstr(c.cause)) << c.name;
        EXPECT_EQ(err.message().find(advice) != std::string::npos, !c.away) << c.name;
        EXPECT_EQ(cfg.user, "demo") << c.name;
    }
}

// A signed request goes only to the service it was meant for: a redirect within the origin is
// followed, one to another port, host or scheme ends the request before anything is sent there.
TEST(HttpRedirects, AreFollowedWithinTheOriginOnly) {
    // The request blocks the test thread while the handler runs on another one, so the counter has
    // to be atomic.
    std::atomic<int> elsewhere{0};
    LocalHttpServer other([&](const std::string&) {
        ++elsewhere;
        return LocalHttpServer::response("200 OK", R"({"code":200,"msg":"other"})");
    });
    const std::string otherOrigin = "127.0.0.1:" + other.url("").substr(17);
    // The port is known only once the server exists, so the handler captures this variable by
    // reference; it is filled in before the first request.
    int ownPort = 0;
    LocalHttpServer server([&](const std::string& path) -> std::optional<std::string> {
        const std::string own = "127.0.0.1:" + std::to_string(ownPort);
        const std::map<std::string, std::string> moves = {
            {"/same", "/ok"},
            {"/same-absolute", "http://" + own + "/ok"},
            {"/other-port", "http://" + otherOrigin + "/ok"},
            {"/scheme-relative", "//" + otherOrigin + "/ok"},
            {"/other-scheme", "https://" + own + "/ok"},
        };
        // A 307 makes the client repeat the method and the body, so following it elsewhere would
        // hand over the signed body too.
        if (auto it = moves.find(path); it != moves.end()) {
            return LocalHttpServer::response("307 Temporary Redirect", "",
                                             "Location: " + it->second + "\r\n");
        }
        return LocalHttpServer::response("200 OK", R"({"code":200,"msg":"own"})");
    });
    ownPort = std::stoi(server.url("").substr(17));
    struct Case {
        const char* path;
        bool followed;
    } cases[] = {{"/same", true},
                 {"/same-absolute", true},
                 {"/other-port", false},
                 {"/scheme-relative", false},
                 {"/other-scheme", false}};
    for (const auto& c : cases) {
        cloud::http::Request req;
        req.post = true;
        req.body = R"({"sign":"secret"})";
        req.url = server.url(c.path);
        const cloud::http::Response resp = cloud::http::perform(req);
        if (c.followed) {
            EXPECT_EQ(resp.failure, cloud::http::Response::Failure::None) << c.path;
            // The "own" message proves that the intended server gave the final answer.
            EXPECT_EQ(resp.body, R"({"code":200,"msg":"own"})") << c.path;
        } else {
            EXPECT_EQ(resp.failure, cloud::http::Response::Failure::Exchange) << c.path;
            // The prefix shows that the redirect itself was refused; for "/other-scheme" a failed
            // TLS handshake would read differently.
            EXPECT_THAT(resp.error, ::testing::StartsWith("拒绝跟随重定向到其他地址: ")) << c.path;
            EXPECT_EQ(resp.body, "") << c.path;
        }
    }
    // Checks from the receiving side that no request got through, which the client's error alone
    // could not prove.
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST(HttpCancellation, RequestsAfterTheStopEndAtOnceWithoutConnecting) {
    LocalHttpServer server(
        [](const std::string&) { return LocalHttpServer::response("200 OK", R"({"code":1})"); });
    std::stop_source stop;
    stop.request_stop();
    config::Config cfg;
    cfg.apiBase = server.url("/index.php/v2/");
    const cloud::ApiClient api(cfg, base::systemClock(), stop.get_token());

    Json body = Json::object();
    base::Result<Json> posted = api.post("Api/get_config_appver", body);
    cloud::ProbeResult probed = cloud::probeBase(cfg.apiBase, stop.get_token());

    EXPECT_EQ(posted.error.message(),
              "请求 " + cfg.apiBase + "Api/get_config_appver 失败: 请求已取消");
    EXPECT_FALSE(probed.ok);
    EXPECT_EQ(probed.reason, "请求已取消");
    EXPECT_TRUE(server.paths().empty());
}

namespace {

// Bytes that differ from one position to the next, so a cut in the wrong place shows.
std::string patterned(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // The i * 7 part repeats every 256 bytes, and i / 251 shifts it so that blocks differ:
        // position 0 holds 0, but position 256 holds (1792 + 1) & 0xff = 1.
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    return s;
}

// A package server: "/pkg/N" serves N patterned bytes; "/moved" redirects to "/pkg/1500";
// "/to-file" redirects to a local file; "/hang" never answers; "/truncated" announces 5000
// bytes and sends 1000; anything else is 404.
LocalHttpServer packageServer() {
    return LocalHttpServer([](const std::string& path) -> std::optional<std::string> {
        if (path.rfind("/pkg/", 0) == 0) {
            return LocalHttpServer::response("200 OK", patterned(std::stoul(path.substr(5))));
        }
        if (path == "/moved") {
            return LocalHttpServer::response("302 Found", "", "Location: /pkg/1500\r\n");
        }
        if (path == "/to-file") {
            return LocalHttpServer::response("302 Found", "", "Location: file:///etc/hostname\r\n");
        }
        if (path == "/hang") {
            return std::nullopt;
        }
        if (path == "/truncated") {
            // Written out by hand because the announced length has to disagree with the body.
            return "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" +
                   patterned(1000);
        }
        return LocalHttpServer::response("404 Not Found", "<html>not here</html>");
    });
}

}  // namespace

TEST(Download, WritesTheBodyWithItsDigestAndStopsOneBytePastTheLimit) {
    struct Case {
        size_t served;
        std::int64_t limit;
        std::int64_t wantBytes;
        bool overLimit;
    } cases[] = {
        {1500, 1 << 20, 1500, false},   {1000, 1000, 1000, false}, {1001, 1000, 1001, true},
        {300000, 100000, 100001, true}, {0, 0, 0, false},
    };
    LocalHttpServer server = packageServer();
    ScratchDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("wol-terminal.new");
        dir.write("wol-terminal.new", "stale bytes from an earlier try");
        const std::string label =
            std::to_string(c.served) + " bytes, limit " + std::to_string(c.limit);

        auto got = cloud::curlDownloader().download(server.url("/pkg/" + std::to_string(c.served)),
                                                    path, c.limit);

        ASSERT_FALSE(got.error) << label << ": " << got.error.message();
        const std::string want = patterned(static_cast<size_t>(c.wantBytes));
        EXPECT_EQ(got.value.status, 200) << label;
        EXPECT_EQ(got.value.bytes, c.wantBytes) << label;
        EXPECT_EQ(got.value.overLimit, c.overLimit) << label;
        EXPECT_EQ(got.value.sha256, base::sha256Hex(want)) << label;
        EXPECT_EQ(got.value.head, want.substr(0, cloud::kDownloadHeadBytes)) << label;
        EXPECT_TRUE(readText(path) == want) << label;
    }
}

TEST(Download, FollowsRedirectsToHttpOnlyAndReportsOtherStatuses) {
    LocalHttpServer server = packageServer();
    ScratchDir dir;
    const std::string path = dir.file("pkg");

    auto moved = cloud::curlDownloader().download(server.url("/moved"), path, 1 << 20);
    ASSERT_FALSE(moved.error) << moved.error.message();
    EXPECT_EQ(moved.value.status, 200);
    EXPECT_EQ(moved.value.bytes, 1500);
    EXPECT_TRUE(readText(path) == patterned(1500));

    auto missing = cloud::curlDownloader().download(server.url("/gone"), path, 1 << 20);
    ASSERT_FALSE(missing.error) << missing.error.message();
    EXPECT_EQ(missing.value.status, 404);
    EXPECT_EQ(missing.value.bytes, 0);
    EXPECT_EQ(readText(path), "");

    auto toFile = cloud::curlDownloader().download(server.url("/to-file"), path, 1 << 20);
    // Linux's libcurl knows file URLs but is not allowed to follow one; the Windows build knows
    // only HTTP and HTTPS, and takes the target for a malformed URL.
    EXPECT_THAT(toFile.error.message(), ::testing::HasSubstr(platform::buildOs() == "linux"
                                                                 ? "Protocol \"file\""
                                                                 : "URL using bad/illegal format"));
    EXPECT_EQ(toFile.value.failed, cloud::Download::Failed::Request);
    EXPECT_EQ(readText(path), "");

    // A body that ends before its announced length failed while it was being read.
    auto cut = cloud::curlDownloader().download(server.url("/truncated"), path, 1 << 20);
    EXPECT_TRUE(cut.error);
    EXPECT_EQ(cut.value.failed, cloud::Download::Failed::Body) << cut.error.message();

    EXPECT_EQ(server.paths(),
              (std::vector<std::string>{"/moved", "/pkg/1500", "/gone", "/to-file", "/truncated"}));
}

TEST(Download, EndsOnTheStopAndReportsFileErrors) {
    LocalHttpServer server = packageServer();
    ScratchDir dir;

    const std::string noDir = dir.file("no-such-dir/pkg");
    auto unwritable = cloud::curlDownloader().download(server.url("/pkg/10"), noDir, 100);
    EXPECT_THAT(
        unwritable.error.message(),
        testing_support::systemMessage("open " + noDir + ": ", "No such file or directory"));
    EXPECT_EQ(unwritable.value.failed, cloud::Download::Failed::File);

    std::stop_source stop;
    cloud::CurlDownloader downloader(stop.get_token());
    base::Result<cloud::Download> hung;
    std::thread client(
        [&] { hung = downloader.download(server.url("/hang"), dir.file("pkg"), 100); });
    EXPECT_TRUE(server.waitForRequests(1));
    stop.request_stop();
    client.join();
    EXPECT_EQ(hung.error.message(), "请求已取消");
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/hang"});
}
