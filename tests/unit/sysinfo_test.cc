// The facts of the machine the tests run on, in their shapes, and the naming rules every
// system shares.
#include <stop_token>
#include <thread>

#include "platform/platform.h"
#include "sysinfo/sysinfo.h"
#include "test_support.h"

TEST(SysInfo, RealHostGivesWellFormedValues) {
    sysinfo::SysInfo s = sysinfo::collectSysInfo("/", std::chrono::milliseconds(200));
    EXPECT_THAT(s.memSummary,
                testing_support::MatchesPattern("总内存：[0-9]+ MB 已用内存：[0-9]+ MB "
                                                "可用内存：[0-9]+ MB 内存使用率：[0-9]+\\.00%"));
    EXPECT_THAT(s.cpuUsage, testing_support::MatchesPattern("[0-9]+\\.[0-9]{2}%"));
    EXPECT_THAT(s.bootTime,
                testing_support::MatchesPattern("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"));
    EXPECT_TRUE(s.hostId.empty() || s.hostId.size() == 36);
    EXPECT_FALSE(s.cpuLogical.empty());
}

TEST(SysInfo, KernelArchitectureNames) {
    // armv7l is shortened to arm, the x86 names stay distinct, and an unlisted machine gives an
    // empty string.
    struct Case {
        const char* machine;
        const char* want;
    } cases[] = {{"x86_64", "x86_64"}, {"aarch64", "aarch64"}, {"armv7l", "arm"},
                 {"ia64", "ia64"},     {"i686", "i686"},       {"i386", "i386"},
                 {"i586", "i586"},     {"riscv64", ""},        {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(platform::kernelArchFromMachine(c.machine), c.want) << c.machine;
    }
}

// The one-second load sample ends with the stop: one requested before it or during it (here an
// hour-long sample) ends the collection at once, the load left empty and the other facts there.
TEST(SysInfo, AStopEndsTheLoadSample) {
    std::stop_source before;
    before.request_stop();
    sysinfo::SysInfo s = sysinfo::collectSysInfo("/", std::chrono::hours(1), before.get_token());
    EXPECT_EQ(s.cpuUsage, "");
    EXPECT_FALSE(s.memTotalMb.empty());

    std::stop_source during;
    std::thread collecting(
        [&] { s = sysinfo::collectSysInfo("/", std::chrono::hours(1), during.get_token()); });
    during.request_stop();
    collecting.join();
    EXPECT_EQ(s.cpuUsage, "");
    EXPECT_FALSE(s.memTotalMb.empty());
}
