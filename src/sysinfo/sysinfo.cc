/*
 * Gathers host facts through the platform queries into one SysInfo of ready-made texts, then joins
 * those texts into two reports. collectSysInfo starts from an empty struct and passes it by
 * reference through the fill helpers, which each write their own fields and return early when
 * their query yields nothing. The two text functions read only the finished struct, so they can
 * run in any order and query nothing again.
 */
#include "sysinfo/sysinfo.h"

#include <thread>

#include <fmt/format.h>

#include "base/base.h"
#include "platform/platform.h"

namespace sysinfo {
namespace {

constexpr std::uint64_t kMiB = 1048576;

void fillMemory(SysInfo& s, const std::string& root) {
    auto m = platform::queryMemory(root);
    if (!m) {
        return;
    }
    // Each figure is cut to whole MiB separately, so used and available may add up to less than
    // the total: 3 MiB with 1.5 MiB available shows 3, 1 and 1.
    std::uint64_t total = m->totalBytes / kMiB;
    std::uint64_t used = (m->totalBytes - m->availableBytes) / kMiB;
    std::uint64_t avail = m->availableBytes / kMiB;
    s.MemTotalMB = std::to_string(total);
    s.MemSummary = fmt::format("总内存：{} MB 已用内存：{} MB 可用内存：{} MB 内存使用率：{:.2f}%",
                               total, used, avail, static_cast<double>(m->loadPercent));
}

void fillHost(SysInfo& s, const std::string& root) {
    auto h = platform::queryHost(root);
    if (!h) {
        return;
    }
    s.Hostname = h->hostname;
    s.ProcCount = h->procCount;
    s.KernelOS = h->kernelOS;
    s.Platform = h->platform;
    s.KernelArch = h->kernelArch;
    s.HostID = h->hostID;
}

void fillProcessors(SysInfo& s, const std::string& root) {
    auto p = platform::queryProcessors(root);
    if (!p) {
        return;
    }
    s.CPUName = p->name;
    s.CPUCores = p->cores;
    s.CPUMhz = p->mhz;
    s.CPUPhysical = p->physical;
}

// CPU time counters are cumulative, so usage comes from the difference between two readings: busy
// up 50 while total rises 200 gives "25.00%". The sleep blocks the calling thread, even when the
// first reading failed.
void fillLoad(SysInfo& s, const std::string& root, std::chrono::milliseconds sample) {
    auto before = platform::queryCpuTimes(root);
    std::this_thread::sleep_for(sample);
    auto after = platform::queryCpuTimes(root);
    // A total that has not grown would make the divisor zero or negative, and a shrinking busy
    // count has no meaningful share.
    if (!before || !after || after->total <= before->total || after->busy < before->busy) {
        return;
    }
    double share = static_cast<double>(after->busy - before->busy) /
                   static_cast<double>(after->total - before->total);
    s.CPUUsage = fmt::format("{:.2f}%", share * 100);
}

}  // namespace

SysInfo collectSysInfo(const std::string& root, std::chrono::milliseconds loadSample) {
    SysInfo s;
    // These two take no root, so a fixture tree does not change them.
    s.OS = platform::buildOS();
    s.Arch = platform::buildArch();
    fillMemory(s, root);
    if (auto boot = platform::queryBootTime(root)) {
        s.BootTime = base::formatLocalDateTime(*boot);
    }
    fillHost(s, root);
    fillProcessors(s, root);
    if (auto logical = platform::queryLogicalProcessors(root)) {
        s.CPULogical = std::to_string(*logical);
    }
    fillLoad(s, root, loadSample);
    return s;
}

// An empty field still keeps its label and line.
std::string otherText(const SysInfo& s) {
    return "系统启动时间：" + s.BootTime + "\n系统_进程数：" + s.ProcCount + "\n系统_系统类型：" +
           s.KernelOS + "\n系统_系统类型_系统架构：" + s.KernelArch + "\n系统_CPU_逻辑数量：" +
           s.CPULogical + "\n系统_CPU_物理数量：" + s.CPUPhysical + "\n系统_CPU_名称：" +
           s.CPUName + "\n系统_CPU_Cores：" + s.CPUCores + "\n系统_CPU_Mhz：" + s.CPUMhz;
}

std::string startupLines(const SysInfo& s) {
    return "操作系统： " + s.OS + " " + s.Arch + "\n" +  //
           "设备名称： " + s.Hostname + "\n" +           //
           "系统信息： " + s.Platform + "\n" +           //
           "内存信息： " + s.MemSummary + "\n" +         //
           "CPU 信息： " + s.CPUName + " 逻辑核数： " + s.CPULogical + " 使用率： " + s.CPUUsage +
           "\n";
}

}  // namespace sysinfo
