#include "config/config.h"
#include "test_support.h"

using config::Config;
using testing_support::readText;
using testing_support::ScratchDir;
using testing_support::vectors;

namespace {

Config fullConfig() {
    Config c;
    c.mqttHost = "broker.example";
    c.mqttWsPort = "8083";
    c.mqttWssPort = "8084";
    c.mqttTopic = "wol/";
    c.mqttSign = "sign-key";
    c.mqttNoTls = true;
    c.user = "alice";
    c.machineCode = "5eedc0de5eedc0de5eedc0de5eedc0de";
    c.deviceName = "客厅 PC <1> & co";
    c.terminalSecret = "s3cret";
    c.mqttUsername = "mu";
    c.mqttPassword = "mp";
    c.apiBase = "http://127.0.0.1:1/index.php/v2/";
    c.autoScheme = false;
    c.sshEnabled = true;
    c.sshPort = "2222";
    c.sshHost = "10.0.0.5";
    c.sshHostFingerprint = "SHA256:abc";
    return c;
}

base::Error loadFrom(const ScratchDir& dir, const std::string& text, Config* out) {
    dir.write("config.json", text);
    return config::loadConfig(dir.file("config.json"), out);
}

}  // namespace

TEST(ConfigFile, SavedFormIsExact) {
    Config c;
    c.user = "bob";
    c.machineCode = "j";
    c.deviceName = "a<b>&\"c\" 中";
    c.sshEnabled = false;
    EXPECT_EQ(config::encodeConfig(c),
              "{\n"
              "  \"mqtt_host\": \"\",\n"
              "  \"mqtt_wsport\": \"\",\n"
              "  \"mqtt_wssport\": \"\",\n"
              "  \"mqtt_Topic\": \"\",\n"
              "  \"mqtt_sign\": \"\",\n"
              "  \"mqtt_no_tls\": false,\n"
              "  \"user\": \"bob\",\n"
              "  \"jiqima\": \"j\",\n"
              "  \"devicename\": \"a\\u003cb\\u003e\\u0026\\\"c\\\" 中\",\n"
              "  \"ssh_enabled\": false\n"
              "}");
    std::string full = config::encodeConfig(fullConfig());
    const char* order[] = {"mqtt_host",  "mqtt_wsport",         "mqtt_wssport",  "mqtt_Topic",
                           "mqtt_sign",  "mqtt_no_tls",         "user",          "jiqima",
                           "devicename", "terminal_secret",     "mqtt_username", "mqtt_password",
                           "api_base",   "auto_scheme",         "ssh_enabled",   "ssh_port",
                           "ssh_host",   "ssh_host_fingerprint"};
    size_t at = 0;
    for (const char* key : order) {
        size_t found = full.find(std::string("\"") + key + "\":");
        ASSERT_NE(found, std::string::npos) << key;
        EXPECT_GT(found, at) << key;
        at = found;
    }
}

TEST(ConfigFile, SaveThenLoadGivesTheSameRecord) {
    ScratchDir dir;
    const std::string path = dir.file("config.json");
    ASSERT_FALSE(config::saveConfigTo(path, fullConfig()));
    Config back;
    ASSERT_FALSE(config::loadConfig(path, &back));
    EXPECT_EQ(back, fullConfig());
    if (const auto bits = testing_support::permissionBits(path)) {
        EXPECT_EQ(*bits, 0600u);
    }
    EXPECT_FALSE(testing_support::fileExists(path + ".tmp"));
    EXPECT_NE(readText(path).back(), '\n');
}

TEST(ConfigFile, LoadTable) {
    struct Case {
        const char* name;
        std::string json;
        std::function<void(const Config&)> check;
    } cases[] = {
        {"exact keys", R"({"user":"u","ssh_port":"22","mqtt_no_tls":true,"auto_scheme":false})",
         [](const Config& c) {
             EXPECT_EQ(c.user, "u");
             EXPECT_EQ(c.sshPort, "22");
             EXPECT_TRUE(c.mqttNoTls);
             EXPECT_EQ(c.autoScheme, false);
             EXPECT_FALSE(c.sshEnabled.has_value());
         }},
        {"other letter case", R"({"USER":"u","Mqtt_topic":"t/","SSH_Enabled":false})",
         [](const Config& c) {
             EXPECT_EQ(c.user, "u");
             EXPECT_EQ(c.mqttTopic, "t/");
             EXPECT_EQ(c.sshEnabled, false);
         }},
        {"later key wins", R"({"user":"first","User":"second"})",
         [](const Config& c) { EXPECT_EQ(c.user, "second"); }},
        {"null leaves unset", R"({"user":null,"auto_scheme":null,"mqtt_no_tls":null})",
         [](const Config& c) { EXPECT_EQ(c, Config()); }},
        {"unknown keys ignored", R"({"colour":"red","nested":{"a":[1,2]},"jiqima":"j"})",
         [](const Config& c) { EXPECT_EQ(c.machineCode, "j"); }},
        {"escapes decoded", R"({"devicename":"a\u003cb\u0026 \u4e2d"})",
         [](const Config& c) { EXPECT_EQ(c.deviceName, "a<b& 中"); }},
        {"top-level null", "null", [](const Config& c) { EXPECT_EQ(c, Config()); }},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        Config cfg;
        base::Error err = loadFrom(dir, c.json, &cfg);
        EXPECT_FALSE(err) << c.name << ": " << err.message();
        c.check(cfg);
    }
}

TEST(ConfigFile, BadFilesFailWholeAndLeaveTheRecordAlone) {
    struct Case {
        std::string json;
        std::string wantPrefix;
    } cases[] = {
        {R"({"ssh_port":22})",
         "配置文件解析失败: json: cannot unmarshal number into field \"ssh_port\" of type string"},
        {R"({"user":"ok","mqtt_no_tls":"true"})",
         "配置文件解析失败: json: cannot unmarshal string into field \"mqtt_no_tls\" of type bool"},
        {R"({"auto_scheme":1})",
         "配置文件解析失败: json: cannot unmarshal number into field \"auto_scheme\" of type bool"},
        {R"({"User":["a"]})",
         "配置文件解析失败: json: cannot unmarshal array into field \"user\" of type string"},
        {"[]", "配置文件解析失败: json: cannot unmarshal array"},
        {"{\"user\":", "配置文件解析失败: parse error"},
        {"", "配置文件解析失败: "},
        {"{} x", "配置文件解析失败: "},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        Config cfg;
        cfg.user = "untouched";
        base::Error err = loadFrom(dir, c.json, &cfg);
        ASSERT_TRUE(err) << c.json;
        EXPECT_EQ(err.message().substr(0, c.wantPrefix.size()), c.wantPrefix) << err.message();
        EXPECT_EQ(cfg.user, "untouched");
    }
    ScratchDir dir;
    const std::string missingPath = dir.file("no-such-dir/config.json");
    Config cfg;
    base::Error missing = config::loadConfig(missingPath, &cfg);
    EXPECT_THAT(missing.message(), testing_support::systemMessage("open " + missingPath + ": ",
                                                                  "No such file or directory"));
}

TEST(ConfigFile, FalseSwitchesSurviveAndRemovedKeysTurnProbingBackOn) {
    ScratchDir dir;
    Config c;
    c.autoScheme = false;
    ASSERT_FALSE(config::saveConfigTo(dir.file("config.json"), c));
    Config back;
    ASSERT_FALSE(config::loadConfig(dir.file("config.json"), &back));
    EXPECT_FALSE(back.autoSchemeEnabled());
    Config removed;
    ASSERT_FALSE(loadFrom(dir, "{}", &removed));
    EXPECT_TRUE(removed.autoSchemeEnabled());
}

TEST(ConfigFile, FailedRenameFallsBackToADirectWrite) {
    ScratchDir dir;
    const std::string path = dir.file("config.json");
    dir.write("config.json", "old");
    testing_support::FaultyFileOps failingRename("rename");
    EXPECT_FALSE(config::saveConfigTo(path, fullConfig(), failingRename));
    EXPECT_EQ(readText(path), config::encodeConfig(fullConfig()));
    EXPECT_FALSE(testing_support::fileExists(path + ".tmp"));

    // A directory in the file's place refuses both the rename and the direct write.
    const std::string blocked = dir.file("blocked.json");
    dir.write("blocked.json/keep", "old");
    base::Error err = config::saveConfigTo(blocked, fullConfig());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), ::testing::StartsWith("rename "));
    EXPECT_EQ(readText(blocked + "/keep"), "old");
    EXPECT_FALSE(testing_support::fileExists(blocked + ".tmp"));
}

TEST(Identity, PrimaryMacSkipsUnsuitableInterfaces) {
    using platform::NetInterface;
    auto nic = [](std::string name, bool up, bool loop, std::vector<std::uint8_t> hw) {
        return NetInterface{std::move(name), up, loop, std::move(hw)};
    };
    // mac2 contains zero bytes but is not all zero, so it qualifies, and it shows that each group
    // is padded to two digits: 2 becomes 02. Eight bytes qualify as well, while the four of the
    // tun case are too few.
    const std::vector<std::uint8_t> zero(6, 0), mac1{0xAA, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
        mac2{2, 0, 0, 0, 0, 1}, longer{1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        std::vector<NetInterface> list;
        std::string want;  // empty: no interface qualifies
    } cases[] = {
        {"first suitable in order",
         {nic("a", true, false, mac2), nic("b", true, false, mac1)},
         "02:00:00:00:00:01"},
        {"down skipped",
         {nic("a", false, false, mac2), nic("b", true, false, mac1)},
         "aa:bb:cc:dd:ee:ff"},
        {"loopback skipped",
         {nic("lo", true, true, mac2), nic("b", true, false, mac1)},
         "aa:bb:cc:dd:ee:ff"},
        {"short address skipped",
         {nic("tun", true, false, {1, 2, 3, 4}), nic("b", true, false, mac1)},
         "aa:bb:cc:dd:ee:ff"},
        {"all-zero skipped",
         {nic("z", true, false, zero), nic("b", true, false, mac1)},
         "aa:bb:cc:dd:ee:ff"},
        {"virtual names are not special", {nic("docker0", true, false, mac2)}, "02:00:00:00:00:01"},
        {"longer addresses give more groups",
         {nic("ib0", true, false, longer)},
         "01:02:03:04:05:06:07:08"},
        {"nothing qualifies",
         {nic("lo", true, true, zero), nic("d", false, false, mac1), nic("z", true, false, zero)},
         ""},
        {"empty list", {}, ""},
    };
    for (const auto& c : cases) {
        std::string mac;
        base::Error err = config::primaryMacFrom(c.list, &mac);
        if (c.want.empty()) {
            EXPECT_EQ(err.message(), "未找到可用网卡（已跳过环回与虚拟网卡）") << c.name;
        } else {
            EXPECT_FALSE(err) << c.name;
            EXPECT_EQ(mac, c.want) << c.name;
        }
    }
}

TEST(Identity, MachineCodeMatchesIndependentAnswers) {
    const auto& mc = vectors()["machineCode"];
    EXPECT_EQ(config::machineCode(mc["mac"], mc["hostID"]), mc["jiqima"].get<std::string>());
    EXPECT_EQ(config::machineCode(mc["mac"], ""), mc["emptyHostID"].get<std::string>());
}

TEST(Identity, EnsureDefaultsFillsOnlyWhatIsMissing) {
    sysinfo::SysInfo info;
    info.hostId = "12345678-90ab-cdef-1234-567890abcdef";
    config::IdentitySources sources;
    sources.mac = [](std::string* mac) {
        *mac = "aa:bb:cc:dd:ee:ff";
        return base::Error();
    };
    sources.hostName = [] { return std::optional<std::string>("desk"); };

    Config fresh;
    ASSERT_FALSE(config::ensureDefaults(fresh, info, sources));
    EXPECT_EQ(fresh.machineCode, vectors()["machineCode"]["jiqima"].get<std::string>());
    EXPECT_EQ(fresh.deviceName, "desk");
    EXPECT_EQ(fresh.sshEnabled, true);
    EXPECT_EQ(fresh.sshPort, "22");
    EXPECT_EQ(fresh.sshHost, "127.0.0.1");
    EXPECT_EQ(fresh.autoScheme, true);

    Config kept = fullConfig();
    sources.mac = [](std::string*) { return base::Error("no adapter"); };
    ASSERT_FALSE(config::ensureDefaults(kept, info, sources)) << "a stored machine code is kept";
    EXPECT_EQ(kept, fullConfig());

    Config noMac;
    base::Error err = config::ensureDefaults(noMac, info, sources);
    EXPECT_EQ(err.message(), "生成机器码失败: no adapter");
    EXPECT_EQ(noMac, Config()) << "nothing after the machine code is filled";

    Config unnamed;
    unnamed.machineCode = "j";
    sources.hostName = [] { return std::optional<std::string>(); };
    ASSERT_FALSE(config::ensureDefaults(unnamed, info, sources));
    EXPECT_EQ(unnamed.deviceName, "unknown-device");
}

TEST(Identity, ApiBasePrefersTheFileThenTheProbeThenTheDefault) {
    Config c;
    EXPECT_EQ(c.effectiveApiBase(), config::defaultApiBase());
    EXPECT_THAT(c.effectiveApiBase(),
                testing_support::MatchesPattern("https://.+/index\\.php/v2/"));
    c.resolvedApiBase = "http://probe.example/index.php/v2/";
    EXPECT_EQ(c.effectiveApiBase(), "http://probe.example/index.php/v2/");
    EXPECT_EQ(config::encodeConfig(c), config::encodeConfig(Config{}))
        << "the probe's base is not saved";
    c.apiBase = "http://mine.example/";
    EXPECT_EQ(c.effectiveApiBase(), "http://mine.example/");
}

// What a config.json without the SSH keys, or with empty ones, means for the console: on, and
// going to the local SSH server on port 22; keys that are there are taken as they are.
TEST(ConfigFile, SshKeysLeftOutOrEmptyMeanTheLocalConsoleOnPort22) {
    struct Case {
        const char* file;
        bool on;
        const char* port;
        const char* host;
    } cases[] = {
        {R"({})", true, "22", "127.0.0.1"},
        {R"({"ssh_enabled":null,"ssh_port":"","ssh_host":""})", true, "22", "127.0.0.1"},
        {R"({"ssh_enabled":false})", false, "22", "127.0.0.1"},
        {R"({"ssh_enabled":true,"ssh_port":"2022","ssh_host":"nas"})", true, "2022", "nas"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        Config cfg;
        ASSERT_FALSE(loadFrom(dir, c.file, &cfg)) << c.file;
        EXPECT_EQ(cfg.sshOn(), c.on) << c.file;
        EXPECT_EQ(cfg.sshPortOrDefault(), c.port) << c.file;
        EXPECT_EQ(cfg.sshHostOrDefault(), c.host) << c.file;
    }
}

// The notice printed at start explains keys of config.json, each under the name the file gives
// it and in the file's order, and closes with the binding of the record it is given.
TEST(Identity, TheBindNoticeExplainsTheFilesKeysAndNamesTheBinding) {
    const std::string file = config::encodeConfig(fullConfig());
    struct Explained {
        std::string key;
        const char* what;
    } explained[] = {{"user", "绑定账号"},
                     {"jiqima", "机器码"},
                     {"devicename", "显示名称"},
                     {"terminal_secret", "终端密钥"},
                     {"ssh_enabled", "SSH控制台"}};
    struct Binding {
        std::string user, machineCode;
    } bindings[] = {{"alice", "0123"}, {"", "5eedc0de5eedc0de5eedc0de5eedc0de"}};
    for (const auto& b : bindings) {
        Config c = fullConfig();
        c.user = b.user;
        c.machineCode = b.machineCode;
        std::vector<std::string> lines;
        std::stringstream notice(config::bindNoticeText(c));
        for (std::string line; std::getline(notice, line);) {
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), std::size(explained) + 2) << b.user;
        EXPECT_EQ(lines.front(), "####  config.json 说明：");
        std::size_t previous = 0;
        for (std::size_t i = 0; i < std::size(explained); ++i) {
            const auto& e = explained[i];
            const std::string& line = lines[i + 1];
            EXPECT_THAT(
                line, ::testing::StartsWith("####  " + std::to_string(i + 1) + "、" + e.key + " "));
            EXPECT_THAT(line, ::testing::HasSubstr(e.what)) << e.key;
            const std::size_t at = file.find("\n  \"" + e.key + "\": ");
            ASSERT_NE(at, std::string::npos) << e.key << " is no key of config.json";
            EXPECT_GT(at, previous) << e.key << " comes earlier in the file";
            previous = at;
        }
        EXPECT_EQ(lines.back(), "####  当前绑定账号：" + b.user + "  机器码：" + b.machineCode);
    }
}
