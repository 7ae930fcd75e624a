// Host facts from the system's own sources: the memory status, the tick count, the registry's
// product, machine and processor keys, the native system information and the processor topology.
// The `root` parameters only serve the fixture trees of the Linux version; here they are ignored.
#include "platform/windows/sysfacts.h"

#include <windows.h>

#include <psapi.h>

#include <cstddef>
#include <cwchar>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/platform.h"
#include "platform/portable.h"
#include "platform/windows/windows_util.h"

namespace platform::win {

// Reads Windows host facts and shapes them into the strings and numbers of the platform interface.
// The functions in platform::win only format the values passed to them; the queries further down
// ask the system and feed them. queryHost succeeds only when host name, process count, platform
// text and machine GUID are all there, while queryProcessors tolerates a missing name or
// frequency. Registry reads pass through openMachineKey, and processor records are pointers into a
// Topology buffer that must outlive them. Nothing is cached, so each query asks the system anew.
std::string productName(std::string_view recorded, std::uint32_t build,
                        std::string_view servicePack) {
    std::string name(recorded);
    constexpr std::string_view kTen = "Windows 10";
    if (const auto at = name.find(kTen); at != std::string::npos && build >= 22000) {
        name.replace(at, kTen.size(), "Windows 11");
    }
    if (name.rfind("Microsoft", 0) != 0) {
        name = "Microsoft " + name;
    }
    if (!servicePack.empty()) {
        name += " ";
        name += servicePack;
    }
    return name;
}

std::string productTypeText(std::uint8_t productType) {
    switch (productType) {
        case VER_NT_WORKSTATION:
            return "Standalone Workstation";
        case VER_NT_DOMAIN_CONTROLLER:
            return "Server (Domain Controller)";
        case VER_NT_SERVER:
            return "Server";
        default:
            return "";
    }
}

std::string nativeArchText(std::uint16_t architecture, std::uint16_t processorLevel) {
    switch (architecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "x86_64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "aarch64";
        case PROCESSOR_ARCHITECTURE_ARM:
            return "arm";
        case PROCESSOR_ARCHITECTURE_IA64:
            return "ia64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            // Levels are clamped to the range 3 to 6: level 2 gives "i386", 5 gives "i586" and 15
            // gives "i686".
            if (processorLevel < 3) {
                return "i386";
            }
            if (processorLevel > 6) {
                return "i686";
            }
            return "i" + std::to_string(processorLevel) + "86";
        default:
            return "";
    }
}

std::string versionText(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
    // The build appears twice: 10, 0 and 19045 give "10.0.19045 Build 19045".
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) +
           " Build " + std::to_string(build);
}

std::string platformText(std::string_view name, std::string_view type, std::string_view version) {
    std::string text(name);
    text += " ";
    text += type;
    text += " (";
    text += version;
    text += ")";
    return text;
}

}  // namespace platform::win

namespace platform {
namespace {

struct KeyCloser {
    // unique_ptr calls this only for a non-null key, so a failed open never reaches RegCloseKey.
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// A key of the machine's hive in its native view: a 32-bit build would otherwise read the
// WOW64 copy of SOFTWARE, whose product name and machine GUID are not the system's.
Key openMachineKey(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    return Key(key);
}

std::optional<std::string> registryText(const wchar_t* path, const wchar_t* value) {
    Key key = openMachineKey(path);
    if (!key) {
        return std::nullopt;
    }
    // RegGetValueW terminates the text, which a plain query of a REG_SZ does not promise. The
    // value may grow between the size query and the read: ask again then.
    for (;;) {
        DWORD bytes = 0;
        // Without a buffer the call only reports the size in bytes. A missing value, or a number
        // under that name, already fails here.
        if (RegGetValueW(key.get(), nullptr, value, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        // One character more than reported: 20 bytes give room for 11 characters, and the next
        // line passes the full 22 bytes as the capacity.
        std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        const LSTATUS rc =
            RegGetValueW(key.get(), nullptr, value, RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
        if (rc == ERROR_MORE_DATA) {
            continue;
        }
        if (rc != ERROR_SUCCESS) {
            return std::nullopt;
        }
        // The buffer still holds the terminator and the spare character; cutting at the first null
        // keeps them out of the result. An empty value yields an empty string, not nullopt.
        text.resize(wcsnlen(text.c_str(), text.size()));
        return win::narrow(text);
    }
}

std::optional<DWORD> registryNumber(const wchar_t* path, const wchar_t* value) {
    Key key = openMachineKey(path);
    DWORD number = 0;
    // In and out: the capacity on entry, the size read on return. The null check on the key comes
    // first in the condition, so no query is made without a key.
    DWORD bytes = sizeof number;
    if (!key || RegGetValueW(key.get(), nullptr, value, RRF_RT_REG_DWORD, nullptr, &number,
                             &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return number;
}

// RtlGetVersion rather than GetVersionExW: the latter reports 6.2 to any program whose manifest
// does not name the newer systems.
std::optional<OSVERSIONINFOEXW> systemVersion() {
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    // ntdll is loaded in every Windows process, so its handle can be looked up without loading the
    // library or releasing it later.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC proc = ntdll != nullptr ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    if (proc == nullptr) {
        return std::nullopt;
    }
    // Through void(*)() so the compiler accepts the change of signature.
    const auto rtlGetVersion =
        reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(proc));
    OSVERSIONINFOEXW info{};
    // The size must be set before the call: it tells RtlGetVersion that the extended structure is
    // given, and only that one has the wProductType that platformOfSystem needs.
    info.dwOSVersionInfoSize = sizeof info;
    if (rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)) != 0) {
        return std::nullopt;
    }
    return info;
}

constexpr const wchar_t* kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::optional<std::string> platformOfSystem() {
    const auto version = systemVersion();
    const auto recorded = registryText(kCurrentVersion, L"ProductName");
    if (!version || !recorded) {
        return std::nullopt;
    }
    // Unlike the version and the product name, the service pack is optional; without one,
    // productName adds nothing.
    const std::string servicePack = registryText(kCurrentVersion, L"CSDVersion").value_or("");
    return win::platformText(
        win::productName(*recorded, version->dwBuildNumber, servicePack),
        win::productTypeText(version->wProductType),
        win::versionText(version->dwMajorVersion, version->dwMinorVersion, version->dwBuildNumber));
}

std::optional<std::string> countProcesses() {
    // Room for 1024 ids, or 4096 bytes. EnumProcesses does not say when it ran out of room, so
    // with exactly 1024 processes the list counts as cut and is read again with 2048.
    std::vector<DWORD> ids(1024);
    for (;;) {
        const auto bytes = static_cast<DWORD>(ids.size() * sizeof(DWORD));
        DWORD used = 0;
        if (!EnumProcesses(ids.data(), bytes, &used)) {
            return std::nullopt;
        }
        // A full buffer may have cut the list short.
        if (used < bytes) {
            return std::to_string(used / sizeof(DWORD));
        }
        ids.resize(ids.size() * 2);
    }
}

std::optional<std::string> machineGuid() {
    auto guid = registryText(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
    // 32 hexadecimal digits and four hyphens make 36 characters. Any other length counts as no
    // GUID, which makes queryHost fail as a whole.
    if (!guid || guid->size() != 36) {
        return std::nullopt;
    }
    for (char& c : *guid) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return guid;
}

// The processor topology: one record per package and one per core, each naming its logical
// processors by group and mask.
struct Topology {
    std::vector<std::uint64_t> words;  // 64-bit words keep the records aligned
    // The part of words that the system filled. The vector is rounded up, so a walk over the
    // records must end here and not at the vector's size.
    std::size_t bytes = 0;
};

std::optional<Topology> processorTopology() {
    DWORD bytes = 0;
    // This call is meant to fail with ERROR_INSUFFICIENT_BUFFER and set the size, so its result is
    // not checked; the loop looks at the error code instead. Any other error ends in nullopt.
    GetLogicalProcessorInformationEx(RelationAll, nullptr, &bytes);
    // The topology may grow between the size query and the read: ask again then.
    while (GetLastError() == ERROR_INSUFFICIENT_BUFFER && bytes > 0) {
        Topology t;
        // Rounds up to whole words: 100 bytes give 13 words, and 104 bytes are then offered.
        t.words.resize(bytes / sizeof(std::uint64_t) + 1);
        bytes = static_cast<DWORD>(t.words.size() * sizeof(std::uint64_t));
        if (GetLogicalProcessorInformationEx(
                RelationAll,
                reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(t.words.data()),
                &bytes)) {
            t.bytes = bytes;
            return t;
        }
    }
    return std::nullopt;
}

// The records of one relation, in the system's order.
std::vector<const PROCESSOR_RELATIONSHIP*> records(const Topology& topology,
                                                   LOGICAL_PROCESSOR_RELATIONSHIP relation) {
    std::vector<const PROCESSOR_RELATIONSHIP*> out;
    const auto* at = reinterpret_cast<const char*>(topology.words.data());
    const char* end = at + topology.bytes;
    while (at + offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) <= end) {
        const auto* info = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(at);
        // A size of zero would keep the walk on the same record for good, and one reaching past
        // the end would lead outside the buffer.
        if (info->Size == 0 || at + info->Size > end) {
            break;
        }
        if (info->Relationship == relation) {
            // Points into the topology's buffer, so the result is valid only while that is alive
            // and unchanged. The Processor member of the union applies to package and core
            // records, the two relations asked for here.
            out.push_back(&info->Processor);
        }
        // Records differ in length because each carries its own number of group masks, so they
        // cannot be indexed like an array.
        at += info->Size;
    }
    return out;
}

bool sharesProcessors(const PROCESSOR_RELATIONSHIP& package, const GROUP_AFFINITY& core) {
    const GROUP_AFFINITY* masks = package.GroupMask;
    for (WORD i = 0; i < package.GroupCount; ++i) {
        // A mask means nothing without its group, since bit 0 of group 0 and bit 0 of group 1 are
        // different processors. Within one group, a package mask of 0xFF and a core mask of 0x0C
        // overlap.
        if (masks[i].Group == core.Group && (masks[i].Mask & core.Mask) != 0) {
            return true;
        }
    }
    return false;
}

constexpr const wchar_t* kFirstProcessor = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

}  // namespace

std::string buildOs() {
    return "windows";
}

// The architecture this program was built for, not the machine's: a 32-bit build on 64-bit Windows
// says "386" here while queryHost reports "x86_64" as the kernel's.
std::string buildArch() {
#if defined(_WIN64) && (defined(__x86_64__) || defined(_M_AMD64))
    return "amd64";
#elif defined(__i386__) || defined(_M_IX86)
    return "386";
#else
#error "unsupported architecture"
#endif
}

std::optional<MemoryStatus> queryMemory(const std::string& /*root*/) {
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx fails unless the length is set beforehand.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) {
        return std::nullopt;
    }
    MemoryStatus m;
    m.totalBytes = status.ullTotalPhys;
    m.availableBytes = status.ullAvailPhys;
    m.loadPercent = status.dwMemoryLoad;
    return m;
}

std::optional<std::int64_t> queryBootTime(const std::string& /*root*/) {
    // 100-nanosecond intervals since 1601, the system's own epoch.
    constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    const auto upMillis = static_cast<std::int64_t>(GetTickCount64());
    // Both parts are cut to whole seconds separately, so the result can move by one between calls:
    // a clock at 1700000000.2 with 100.9 seconds up gives 1699999900, and half a second later
    // 1699999899.
    return (ticks - kUnixEpochAsFileTime) / 10000000 - upMillis / 1000;
}

std::optional<HostFacts> queryHost(const std::string& /*root*/) {
    auto name = hostName();
    auto procs = countProcesses();
    auto platformName = platformOfSystem();
    auto guid = machineGuid();
    if (!name || name->empty() || !procs || !platformName || !guid) {
        return std::nullopt;
    }
    SYSTEM_INFO native{};
    // In a 32-bit process on 64-bit Windows, GetSystemInfo would describe the emulated x86
    // processor instead.
    GetNativeSystemInfo(&native);
    HostFacts h;
    h.hostname = *name;
    h.procCount = *procs;
    h.kernelOs = buildOs();
    h.platform = *platformName;
    h.kernelArch = win::nativeArchText(native.wProcessorArchitecture, native.wProcessorLevel);
    h.hostId = *guid;
    return h;
}

std::optional<ProcessorFacts> queryProcessors(const std::string& /*root*/) {
    const auto topology = processorTopology();
    if (!topology) {
        return std::nullopt;
    }
    const auto packages = records(*topology, RelationProcessorPackage);
    const auto cores = records(*topology, RelationProcessorCore);
    if (packages.empty()) {
        return std::nullopt;
    }
    std::size_t firstCores = 0;
    std::size_t allCores = 0;
    for (const PROCESSOR_RELATIONSHIP* core : cores) {
        for (std::size_t p = 0; p < packages.size(); ++p) {
            // A core lies within one processor group, so its first mask is its only one. The break
            // below counts it for one package at most.
            if (sharesProcessors(*packages[p], core->GroupMask[0])) {
                firstCores += p == 0 ? 1 : 0;
                ++allCores;
                break;
            }
        }
    }
    ProcessorFacts facts;
    facts.name =
        std::string(trimSpace(registryText(kFirstProcessor, L"ProcessorNameString").value_or("")));
    facts.cores = std::to_string(firstCores);
    if (auto mhz = registryNumber(kFirstProcessor, L"~MHz")) {
        facts.mhz = std::to_string(*mhz);
    }
    // Cores over all packages, not the number of packages: two packages of 8 cores give cores "8"
    // and physical "16".
    facts.physical = std::to_string(allCores);
    return facts;
}

std::optional<unsigned> queryLogicalProcessors(const std::string& /*root*/) {
    // Counts across all processor groups. The fallback below sees just one group, at most 64
    // processors, so it comes second.
    if (const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); active > 0) {
        return active;
    }
    SYSTEM_INFO native{};
    GetNativeSystemInfo(&native);
    if (native.dwNumberOfProcessors == 0) {
        return std::nullopt;
    }
    return native.dwNumberOfProcessors;
}

std::optional<CpuTimes> queryCpuTimes(const std::string& /*root*/) {
    FILETIME idle{}, kernel{}, user{};
    if (!GetSystemTimes(&idle, &kernel, &user)) {
        return std::nullopt;
    }
    const auto value = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // The kernel time includes the idle time.
    CpuTimes times;
    times.total = value(kernel) + value(user);
    // With kernel 900, user 200 and idle 700, total is 1100 and busy 400. These are running sums,
    // so a load figure needs the difference between two readings.
    times.busy = times.total - value(idle);
    return times;
}

}  // namespace platform
