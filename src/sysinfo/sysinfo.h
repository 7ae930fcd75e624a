// The host facts the terminal prints at start, derives its machine code from and uploads.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace sysinfo {

// Display texts; a field whose query failed is empty.
struct SysInfo {
    std::string os;
    std::string arch;
    std::string memSummary;
    std::string memTotalMb;
    std::string bootTime;
    std::string hostname;
    std::string procCount;
    std::string kernelOs;
    std::string platform;
    std::string kernelArch;
    std::string hostId;
    std::string cpuName;
    std::string cpuCores;
    std::string cpuMhz;
    std::string cpuLogical;
    std::string cpuPhysical;
    std::string cpuUsage;
};

// Never fails. Each query stands alone; the load sample makes the call last `loadSample`, unless
// `stop` ends it sooner (the load is then left empty). `root` is "/" for the real system; tests
// point it at a fixture tree.
SysInfo collectSysInfo(const std::string& root = "/",
                       std::chrono::milliseconds loadSample = std::chrono::seconds(1),
                       std::stop_token stop = {});

// The nine-line summary sent as "other" with the device information (no final line break).
std::string otherText(const SysInfo& info);

// The five host-fact lines printed at start, each ending with a line break.
std::string startupLines(const SysInfo& info);

}  // namespace sysinfo
