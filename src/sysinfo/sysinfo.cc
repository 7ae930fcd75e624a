#include "sysinfo/sysinfo.h"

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
    std::uint64_t total = m->totalBytes / kMiB;
    std::uint64_t used = (m->totalBytes - m->availableBytes) / kMiB;
    std::uint64_t avail = m->availableBytes / kMiB;
    s.memTotalMb = std::to_string(total);
    s.memSummary = fmt::format("总内存：{} MB 已用内存：{} MB 可用内存：{} MB 内存使用率：{:.2f}%",
                               total, used, avail, static_cast<double>(m->loadPercent));
}

void fillHost(SysInfo& s, const std::string& root) {
    auto h = platform::queryHost(root);
    if (!h) {
        return;
    }
    s.hostname = h->hostname;
    s.procCount = h->procCount;
    s.kernelOs = h->kernelOs;
    s.platform = h->platform;
    s.kernelArch = h->kernelArch;
    s.hostId = h->hostId;
}

void fillProcessors(SysInfo& s, const std::string& root) {
    auto p = platform::queryProcessors(root);
    if (!p) {
        return;
    }
    s.cpuName = p->name;
    s.cpuCores = p->cores;
    s.cpuMhz = p->mhz;
    s.cpuPhysical = p->physical;
}

void fillLoad(SysInfo& s, const std::string& root, std::chrono::milliseconds sample,
              std::stop_token stop) {
    auto before = platform::queryCpuTimes(root);
    // A stop does not wait for the sample: what it was for is not sent then.
    if (!base::sleepFor(stop, sample)) {
        return;
    }
    auto after = platform::queryCpuTimes(root);
    if (!before || !after || after->total <= before->total || after->busy < before->busy) {
        return;
    }
    double share = static_cast<double>(after->busy - before->busy) /
                   static_cast<double>(after->total - before->total);
    s.cpuUsage = fmt::format("{:.2f}%", share * 100);
}

}  // namespace

SysInfo collectSysInfo(const std::string& root, std::chrono::milliseconds loadSample,
                       std::stop_token stop) {
    SysInfo s;
    s.os = platform::buildOs();
    s.arch = platform::buildArch();
    fillMemory(s, root);
    if (auto boot = platform::queryBootTime(root)) {
        s.bootTime = base::formatLocalDateTime(*boot);
    }
    fillHost(s, root);
    fillProcessors(s, root);
    if (auto logical = platform::queryLogicalProcessors(root)) {
        s.cpuLogical = std::to_string(*logical);
    }
    fillLoad(s, root, loadSample, std::move(stop));
    return s;
}

std::string otherText(const SysInfo& s) {
    return "系统启动时间：" + s.bootTime + "\n系统_进程数：" + s.procCount + "\n系统_系统类型：" +
           s.kernelOs + "\n系统_系统类型_系统架构：" + s.kernelArch + "\n系统_CPU_逻辑数量：" +
           s.cpuLogical + "\n系统_CPU_物理数量：" + s.cpuPhysical + "\n系统_CPU_名称：" +
           s.cpuName + "\n系统_CPU_Cores：" + s.cpuCores + "\n系统_CPU_Mhz：" + s.cpuMhz;
}

std::string startupLines(const SysInfo& s) {
    return "操作系统： " + s.os + " " + s.arch + "\n" +  //
           "设备名称： " + s.hostname + "\n" +           //
           "系统信息： " + s.platform + "\n" +           //
           "内存信息： " + s.memSummary + "\n" +         //
           "CPU 信息： " + s.cpuName + " 逻辑核数： " + s.cpuLogical + " 使用率： " + s.cpuUsage +
           "\n";
}

}  // namespace sysinfo
