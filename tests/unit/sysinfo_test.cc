// The facts of the machine the tests run on, in their shapes, and the naming rules every
// system shares.
#include "sysinfo/sysinfo.h"
#include "platform/platform.h"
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
