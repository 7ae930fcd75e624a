#include <regex>
#include <stop_token>
#include <thread>

#include "platform/platform.h"
#include "sysinfo/sysinfo.h"
#include "test_support.h"

using testing_support::ScratchDir;

namespace {

constexpr auto kNoSample = std::chrono::milliseconds(0);

const char kTwoSocketCpuinfo[] =
    "processor\t: 0\nmodel name\t: Example CPU A\ncpu MHz\t\t: 2400.999\nphysical id\t: 0\n"
    "core id\t\t: 0\ncpu cores\t: 2\n\n"
    "processor\t: 1\nmodel name\t: Example CPU A\ncpu MHz\t\t: 2400.999\nphysical id\t: 0\n"
    "core id\t\t: 1\ncpu cores\t: 2\n\n"
    "processor\t: 2\nmodel name\t: Example CPU A\ncpu MHz\t\t: 2400.999\nphysical id\t: 0\n"
    "core id\t\t: 1\ncpu cores\t: 2\n\n"
    "processor\t: 3\nmodel name\t: Example CPU B\ncpu MHz\t\t: 1800.0\nphysical id\t: 1\n"
    "core id\t\t: 0\ncpu cores\t: 4\n\n";

// A small but complete host: 8 GiB with 3 GiB available, two sockets, four logical processors.
void writeHost(const ScratchDir& root) {
    root.write("proc/meminfo",
               "MemTotal:        8388608 kB\nMemFree:  1 kB\nMemAvailable:    3145728 kB\n");
    root.write("proc/stat", "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 1 1 1 1\nbtime 1700000000\n");
    root.write("proc/sys/kernel/hostname", "fixture-host\n");
    root.write("proc/sys/kernel/osrelease", "6.1.0-test\n");
    root.write("etc/os-release",
               "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    root.write("etc/machine-id", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
    root.write("proc/cpuinfo", kTwoSocketCpuinfo);
    root.write("sys/devices/system/cpu/online", "0-3\n");
    for (const char* pid : {"1", "42", "1000"}) {
        root.mkdir(std::string("proc/") + pid);
    }
    root.mkdir("proc/self");
    root.mkdir("proc/sys2");
}

}  // namespace

TEST(SysInfo, FixtureHostFillsEveryField) {
    ScratchDir root;
    writeHost(root);
    setenv("TZ", "UTC", 1);
    tzset();
    sysinfo::SysInfo s = sysinfo::collectSysInfo(root.path(), kNoSample);
    EXPECT_EQ(s.os, "linux");
    EXPECT_EQ(s.arch, platform::buildArch());
    EXPECT_EQ(s.memSummary,
              "总内存：8192 MB 已用内存：5120 MB 可用内存：3072 MB 内存使用率：62.00%");
    EXPECT_EQ(s.memTotalMb, "8192");
    EXPECT_EQ(s.bootTime, "2023-11-14 22:13:20");
    EXPECT_EQ(s.hostname, "fixture-host");
    EXPECT_EQ(s.procCount, "3");
    EXPECT_EQ(s.kernelOs, "linux");
    EXPECT_EQ(s.platform, "Debian GNU/Linux 12 (bookworm) (6.1.0-test)");
    EXPECT_EQ(s.hostId, "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
    EXPECT_EQ(s.cpuName, "Example CPU A");
    EXPECT_EQ(s.cpuCores, "2");
    EXPECT_EQ(s.cpuMhz, "2400");
    EXPECT_EQ(s.cpuLogical, "4");
    EXPECT_EQ(s.cpuPhysical, "3");  // distinct (socket, core) pairs over both sockets
    EXPECT_EQ(s.cpuUsage, "");      // the fixture's counters do not move
    EXPECT_EQ(sysinfo::otherText(s),
              "系统启动时间：2023-11-14 22:13:20\n系统_进程数：3\n系统_系统类型：linux\n"
              "系统_系统类型_系统架构：" +
                  s.kernelArch +
                  "\n系统_CPU_逻辑数量：4\n"
                  "系统_CPU_物理数量：3\n系统_CPU_名称：Example CPU A\n系统_CPU_Cores：2\n"
                  "系统_CPU_Mhz：2400");
}

TEST(SysInfo, MaxFrequencyWinsOverCurrentSpeed) {
    ScratchDir root;
    writeHost(root);
    root.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
    EXPECT_EQ(sysinfo::collectSysInfo(root.path(), kNoSample).cpuMhz, "3500");
}

TEST(SysInfo, HostQueryIsAllOrNothing) {
    const char* breakers[] = {"etc/machine-id:0123",
                              "etc/machine-id:", "etc/machine-id:3d1219c7c4c5404aaa1f6d2a48adfdzz",
                              "etc/machine-id:3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"};
    for (const char* b : breakers) {
        ScratchDir root;
        writeHost(root);
        std::string spec = b;
        size_t colon = spec.find(':');
        root.write(spec.substr(0, colon), spec.substr(colon + 1));
        sysinfo::SysInfo s = sysinfo::collectSysInfo(root.path(), kNoSample);
        EXPECT_EQ(s.hostname + s.procCount + s.kernelOs + s.platform + s.kernelArch + s.hostId, "")
            << b;
        EXPECT_EQ(s.memTotalMb, "8192") << "other queries stand alone";
        EXPECT_EQ(s.cpuName, "Example CPU A");
    }
    ScratchDir noRelease;
    writeHost(noRelease);
    std::filesystem::remove(noRelease.file("etc/os-release"));
    EXPECT_EQ(sysinfo::collectSysInfo(noRelease.path(), kNoSample).hostname, "");
}

TEST(SysInfo, EveryQueryFailingStillGivesFivePrintableLines) {
    ScratchDir empty;
    sysinfo::SysInfo s = sysinfo::collectSysInfo(empty.path(), kNoSample);
    EXPECT_EQ(s.os, "linux");
    EXPECT_EQ(s.memSummary + s.bootTime + s.hostname + s.hostId + s.cpuName + s.cpuLogical +
                  s.cpuPhysical + s.cpuUsage,
              "");
    EXPECT_EQ(sysinfo::startupLines(s), "操作系统： linux " + platform::buildArch() +
                                            "\n设备名称： \n系统信息： \n内存信息： \n"
                                            "CPU 信息：  逻辑核数：  使用率： \n");
}

TEST(SysInfo, LogicalCountFallsBackToProcessorEntries) {
    ScratchDir root;
    writeHost(root);
    std::filesystem::remove(root.file("sys/devices/system/cpu/online"));
    EXPECT_EQ(sysinfo::collectSysInfo(root.path(), kNoSample).cpuLogical, "4");
    root.write("sys/devices/system/cpu/online", "0-1,4,6-7\n");
    EXPECT_EQ(sysinfo::collectSysInfo(root.path(), kNoSample).cpuLogical, "5");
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

TEST(SysInfo, RealHostGivesWellFormedValues) {
    sysinfo::SysInfo s = sysinfo::collectSysInfo("/", std::chrono::milliseconds(200));
    EXPECT_THAT(s.memSummary,
                ::testing::MatchesRegex("总内存：[0-9]+ MB 已用内存：[0-9]+ MB "
                                        "可用内存：[0-9]+ MB 内存使用率：[0-9]+\\.00%"));
    EXPECT_THAT(s.cpuUsage, ::testing::MatchesRegex("[0-9]+\\.[0-9]{2}%"));
    EXPECT_THAT(s.bootTime, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"));
    EXPECT_TRUE(s.hostId.empty() || s.hostId.size() == 36);
    EXPECT_FALSE(s.cpuLogical.empty());
}

// The one-second load sample ends with the stop: one requested before it or during it (here an
// hour-long sample) ends the collection at once, the load left empty and the other facts there.
TEST(SysInfo, AStopEndsTheLoadSample) {
    ScratchDir root;
    writeHost(root);
    std::stop_source before;
    before.request_stop();
    sysinfo::SysInfo s =
        sysinfo::collectSysInfo(root.path(), std::chrono::hours(1), before.get_token());
    EXPECT_EQ(s.cpuUsage, "");
    EXPECT_EQ(s.hostname, "fixture-host");

    std::stop_source during;
    std::thread collecting([&] {
        s = sysinfo::collectSysInfo(root.path(), std::chrono::hours(1), during.get_token());
    });
    during.request_stop();
    collecting.join();
    EXPECT_EQ(s.cpuUsage, "");
    EXPECT_EQ(s.memTotalMb, "8192");
}
