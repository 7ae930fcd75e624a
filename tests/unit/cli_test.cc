#include "app/app.h"
#include "test_support.h"

using app::Options;
using app::ParsedCommandLine;
using Outcome = ParsedCommandLine::Outcome;

// The rows pin down the option syntax: one dash or two mean the same, a value is split off at the
// first '=' (so "-b=c=d" gives "c=d"), and a later setting overrides an earlier one. The argument
// lists hold no program name.
TEST(CommandLine, Table) {
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        // Null where the outcome and the complaint say enough; the loop then skips the call.
        std::function<void(const Options&)> check;
        // Compared for every row, so a row that leaves it out demands that the parser has nothing
        // to complain about.
        std::string complaint = {};
    } cases[] = {
        {{},
         Outcome::Run,
         [](const Options& o) {
             EXPECT_FALSE(o.version || o.noColour || o.autoUpdate);
             EXPECT_EQ(o.broadcastIface, "");
             EXPECT_EQ(o.broadcastAddr, "255.255.255.255");
             EXPECT_EQ(o.broadcastPort, "9");
         }},
        {{"-v"}, Outcome::Run, [](const Options& o) { EXPECT_TRUE(o.version); }},
        {{"--v"}, Outcome::Run, [](const Options& o) { EXPECT_TRUE(o.version); }},
        {{"-v=true", "-n=1", "-u=T"},
         Outcome::Run,
         [](const Options& o) { EXPECT_TRUE(o.version && o.noColour && o.autoUpdate); }},
        {{"-v", "-v=false"}, Outcome::Run, [](const Options& o) { EXPECT_FALSE(o.version); }},
        {{"-b=127.0.0.1", "-p", "40009", "--i", "eth1"},
         Outcome::Run,
         [](const Options& o) {
             EXPECT_EQ(o.broadcastAddr, "127.0.0.1");
             EXPECT_EQ(o.broadcastPort, "40009");
             EXPECT_EQ(o.broadcastIface, "eth1");
         }},
        {{"-b=a", "-b=c=d"},
         Outcome::Run,
         [](const Options& o) { EXPECT_EQ(o.broadcastAddr, "c=d"); }},
        {{"-i="}, Outcome::Run, [](const Options& o) { EXPECT_EQ(o.broadcastIface, ""); }},
        {{"-b", "-v"},
         Outcome::Run,
         [](const Options& o) {
             // The "-v" is used up as the address here, so it must not also switch on the version
             // option.
             EXPECT_EQ(o.broadcastAddr, "-v") << "a text option takes the next word as it is";
             EXPECT_FALSE(o.version);
         }},
        {{"-n", "false", "-v"},
         Outcome::Run,
         [](const Options& o) {
             // "-n" alone already sets the switch; "false" is then an ordinary word, and the "-v"
             // behind it is never read.
             EXPECT_TRUE(o.noColour) << "a switch never takes the next word";
             EXPECT_FALSE(o.version) << "parsing stops at the first non-option";
         }},
        {{"--", "-v"}, Outcome::Run, [](const Options& o) { EXPECT_FALSE(o.version); }},
        {{"-", "-v"}, Outcome::Run, [](const Options& o) { EXPECT_FALSE(o.version); }},
        {{"-version"}, Outcome::Run, [](const Options& o) { EXPECT_TRUE(o.version); }},
        {{"--version", "-n"},
         Outcome::Run,
         [](const Options& o) { EXPECT_TRUE(o.version && o.noColour); }},
        {{"-v", "-version=false"}, Outcome::Run, [](const Options& o) { EXPECT_FALSE(o.version); }},
        {{"-h"}, Outcome::Help, nullptr},
        {{"-h=false"}, Outcome::Help, nullptr},
        {{"-help"}, Outcome::Help, nullptr},
        {{"--help", "-x"}, Outcome::Help, nullptr},
        {{"-v", "-h"}, Outcome::Help, nullptr},
        {{"-x"}, Outcome::Bad, nullptr, "flag provided but not defined: -x"},
        {{"-versions"}, Outcome::Bad, nullptr, "flag provided but not defined: -versions"},
        {{"-version=2"},
         Outcome::Bad,
         nullptr,
         "invalid boolean value \"2\" for -version: parse error"},
        {{"-b"}, Outcome::Bad, nullptr, "flag needs an argument: -b"},
        {{"-v", "-p"}, Outcome::Bad, nullptr, "flag needs an argument: -p"},
        {{"-v=yes"}, Outcome::Bad, nullptr, "invalid boolean value \"yes\" for -v: parse error"},
        {{"---v"}, Outcome::Bad, nullptr, "bad flag syntax: ---v"},
        {{"-=1"}, Outcome::Bad, nullptr, "bad flag syntax: -=1"},
        {{"-p=1"}, Outcome::Run, [](const Options& o) { EXPECT_EQ(o.broadcastPort, "1"); }},
        {{"-p=65535"}, Outcome::Run, nullptr},
        {{"-p", "70000"},
         Outcome::Bad,
         nullptr,
         "invalid value \"70000\" for flag -p: not a port number (1-65535)"},
        {{"-p=0"},
         Outcome::Bad,
         nullptr,
         "invalid value \"0\" for flag -p: not a port number (1-65535)"},
        {{"-p=discard"},
         Outcome::Bad,
         nullptr,
         "invalid value \"discard\" for flag -p: not a port number (1-65535)"},
        {{"-p="},
         Outcome::Bad,
         nullptr,
         "invalid value \"\" for flag -p: not a port number (1-65535)"},
        {{"-p", "-9"},
         Outcome::Bad,
         nullptr,
         "invalid value \"-9\" for flag -p: not a port number (1-65535)"},
    };
    for (const auto& c : cases) {
        // The joined arguments name the row in a failure message, since all rows share the same
        // expectations.
        std::string label;
        for (const auto& a : c.args) {
            label += a + " ";
        }
        ParsedCommandLine r = app::parseCommandLine(c.args);
        EXPECT_EQ(r.outcome, c.outcome) << label;
        EXPECT_EQ(r.complaint, c.complaint) << label;
        // Calling an empty std::function would throw std::bad_function_call.
        if (c.check) {
            c.check(r.options);
        }
    }
}

TEST(CommandLine, UsageSaysWhatTheProgramIsAndListsOptionsAlphabetically) {
    // The text is compared byte for byte, tabs and version number included, so a new option or
    // version needs a change here too. A one-letter switch has its description on the same line;
    // other options have it on the next.
    EXPECT_EQ(app::usageText("wol-terminal"),
              "wol terminal v2.1：网络唤醒终端，经云服务接收远程开机、定时任务与 SSH 控制台指令，"
              "向局域网发送唤醒魔术包\n"
              "Usage of wol-terminal:\n"
              "  -b string\n    \t广播地址 (default \"255.255.255.255\")\n"
              "  -h\t显示本帮助（同 -help）\n"
              "  -i string\n    \t指定广播网卡名（默认遍历全部网卡）\n"
              "  -n\t禁用彩色输出\n"
              "  -p string\n    \tUDP 广播端口 (default \"9\")\n"
              "  -u\t发现新版本时自动更新\n"
              "  -v\t显示版本号\n"
              "  -version\n    \t显示版本号（同 -v）\n");
}

TEST(ConfirmUpdate, OnlyTheWordYAccepts) {
    struct Case {
        std::string input;
        bool want;
    } cases[] = {{"y\n", true},    {"Y\n", true},   {"  y  \n", true}, {"\n\ny", true},
                 {"yes\n", false}, {"n\n", false},  {"\n", false},     {"", false},
                 {"yy\n", false},  {"y es\n", true}};
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        bool got = false;
        {
            testing_support::ScopedStdin input(c.input);
            got = app::confirmUpdate();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "是否自动更新到新版本？(y/n)：");
        EXPECT_EQ(got, c.want) << "input: [" << c.input << "]";
    }
}

// A fault ends with a failure status, so a service manager restarts the terminal.
TEST(FaultCatch, LogsTheFaultWithItsTraceAndEndsWithAFailure) {
    ::testing::internal::CaptureStderr();
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    int status = app::runGuarded([]() -> int { throw base::Fault("boom"); });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_THAT(err, ::testing::HasSubstr(" [Main] 发生未处理错误: boom\n"));
    // The message itself accounts for one newline, so at least three more lines are required.
    EXPECT_GT(std::count(err.begin(), err.end(), '\n'), 3) << "a stack trace follows";

    ::testing::internal::CaptureStderr();
    // A standard exception that is not a base::Fault is reported by its what() text with the same
    // status.
    status = app::runGuarded([]() -> int { throw std::out_of_range("index 7"); });
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("[Main] 发生未处理错误: index 7\n"));
    EXPECT_EQ(status, 1);

    // Without a throw, the function's own result is expected back.
    EXPECT_EQ(app::runGuarded([] { return 1; }), 1);
}
