// Host facts from /proc, /sys and /etc below a root directory, so tests can feed fixture trees.
#include <dirent.h>
#include <sys/utsname.h>

#include <cctype>
#include <charconv>
#include <set>
#include <sstream>

#include "platform/platform.h"
#include "platform/portable.h"

namespace platform {
namespace {

// `rel` starts with "/"; a root of "/" or "fixture/" gives no doubled slash.
std::string belowRoot(const std::string& root, const std::string& rel) {
    std::string base = root;
    // An empty root leaves `rel` as it is, so the same code reads the real files of the running
    // system.
    if (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + rel;
}

std::optional<std::string> readBelow(const std::string& root, const std::string& rel) {
    // The error text is dropped: callers see only that the file could not be read, and then try
    // another source or give up.
    std::string err;
    return readFile(belowRoot(root, rel), &err);
}

template <class T>
std::optional<T> parseNumber(std::string_view s) {
    // Only the leading number counts and what follows it is ignored, so "16384 kB" gives 16384.
    // Empty text, text that starts with no digit and a value too large for T all give nullopt.
    // With an unsigned T a minus sign fails too.
    s = trimSpace(s);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p == s.data()) {
        return std::nullopt;
    }
    return v;
}

// "Key:   value" lines of /proc/meminfo and /proc/cpuinfo.
struct KeyValue {
    // Both are views into the text that was split, so that text must outlive them.
    std::string_view key, value;
};
std::optional<KeyValue> splitColon(std::string_view line) {
    // Splits at the first colon, so a value may hold colons of its own.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return KeyValue{trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1))};
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // Without a newline `nl` is npos and the rest of the text is the last line. A final
        // newline adds no empty line: "a\n\nb\n" gives "a", "" and "b". The results are views into
        // `text`.
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The processor blocks of /proc/cpuinfo, separated by blank lines.
std::vector<std::vector<KeyValue>> cpuinfoBlocks(std::string_view text) {
    // Starts with one open block, so back() is valid from the first line on.
    std::vector<std::vector<KeyValue>> blocks(1);
    for (auto line : lines(text)) {
        if (trimSpace(line).empty()) {
            // Opens a new block only when the current one holds something, so several blank lines
            // in a row separate just once.
            if (!blocks.back().empty()) {
                blocks.emplace_back();
            }
            continue;
        }
        if (auto kv = splitColon(line)) {
            blocks.back().push_back(*kv);
        }
    }
    // Drops the block left open by a closing blank line; a text without any "key: value" line
    // gives no blocks at all.
    if (blocks.back().empty()) {
        blocks.pop_back();
    }
    return blocks;
}

std::optional<std::string_view> lookup(const std::vector<KeyValue>& block, std::string_view key) {
    // The first match wins when a key is repeated. A key with an empty value is found, which
    // differs from nullopt.
    for (const auto& kv : block) {
        if (kv.key == key) {
            return kv.value;
        }
    }
    return std::nullopt;
}

bool isProcessorBlock(const std::vector<KeyValue>& block) {
    // Key case matters here: a block with only the older "Processor" line does not count as a
    // processor.
    return lookup(block, "processor").has_value();
}

// x86 and 32-bit ARM kernels name the processor in each processor's "model name", older 32-bit
// ARM kernels in one "Processor" line; 64-bit ARM kernels do neither, and the board's "Model" or
// "Hardware" line after the processors (the Raspberry Pi's kernels) or the device tree's model
// names the machine instead.
std::string processorName(const std::vector<std::vector<KeyValue>>& blocks,
                          const std::string& root) {
    // Keys are the outer loop, so a better key in a later block beats a weaker one in an earlier
    // block.
    for (const char* key : {"model name", "Processor", "Model", "Hardware"}) {
        for (const auto& b : blocks) {
            if (auto v = lookup(b, key); v && !v->empty()) {
                return std::string(*v);
            }
        }
    }
    if (auto model = readBelow(root, "/proc/device-tree/model")) {
        // Device tree strings end in a zero byte, which must not get into the name.
        return std::string(trimSpace(std::string_view(*model).substr(0, model->find('\0'))));
    }
    return "";
}

std::optional<std::string> osPrettyName(const std::string& root) {
    auto text = readBelow(root, "/etc/os-release");
    if (!text) {
        text = readBelow(root, "/usr/lib/os-release");
    }
    if (!text) {
        return std::nullopt;
    }
    for (auto line : lines(*text)) {
        if (line.substr(0, 12) != "PRETTY_NAME=") {
            continue;
        }
        std::string_view v = trimSpace(line.substr(12));
        // The size check keeps a lone quote from being taken as both the opening and the closing
        // one.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        // The first PRETTY_NAME line decides. An empty name counts as missing, which makes
        // queryHost fail as a whole.
        return v.empty() ? std::nullopt : std::optional<std::string>(std::string(v));
    }
    return std::nullopt;
}

std::optional<std::string> countProcesses(const std::string& root) {
    const std::string dir = belowRoot(root, "/proc");
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return std::nullopt;
    }
    unsigned count = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // Each process has a directory in /proc named by its number, so entries made only of
        // digits are counted and names like "self" or "meminfo" are not.
        bool numeric = !name.empty();
        for (char c : name) {
            numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
        }
        count += numeric ? 1 : 0;
    }
    ::closedir(d);
    return std::to_string(count);
}

}  // namespace

std::string buildOs() {
    return "linux";
}

std::string buildArch() {
#if defined(__x86_64__)
    // Fixed when the program is built, so a 32-bit build on a 64-bit kernel still gives its own
    // architecture; queryHost asks uname for the kernel's.
    return "amd64";
#elif defined(__i386__)
    return "386";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__arm__)
    return "arm";
#else
#error "unsupported architecture"
#endif
}

std::optional<MemoryStatus> queryMemory(const std::string& root) {
    auto text = readBelow(root, "/proc/meminfo");
    if (!text) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> totalKB, availKB;
    for (auto line : lines(*text)) {
        auto kv = splitColon(line);
        if (!kv) {
            continue;
        }
        if (kv->key == "MemTotal") {
            totalKB = parseNumber<std::uint64_t>(kv->value);
        } else if (kv->key == "MemAvailable") {
            availKB = parseNumber<std::uint64_t>(kv->value);
        }
    }
    // These checks protect the arithmetic below: a zero total would divide by zero, and more
    // available than total would wrap the unsigned subtraction.
    if (!totalKB || !availKB || *totalKB == 0 || *availKB > *totalKB) {
        return std::nullopt;
    }
    MemoryStatus m;
    m.totalBytes = *totalKB * 1024;
    m.availableBytes = *availKB * 1024;
    // Rounds down: with 8000 kB in total and 3000 kB available, 5000 * 100 / 8000 gives 62.
    m.loadPercent = static_cast<unsigned>((m.totalBytes - m.availableBytes) * 100 / m.totalBytes);
    return m;
}

std::optional<std::int64_t> queryBootTime(const std::string& root) {
    auto text = readBelow(root, "/proc/stat");
    if (!text) {
        return std::nullopt;
    }
    for (auto line : lines(*text)) {
        if (line.substr(0, 6) == "btime ") {
            return parseNumber<std::int64_t>(line.substr(6));
        }
    }
    return std::nullopt;
}

std::optional<HostFacts> queryHost(const std::string& root) {
    HostFacts h;
    auto name = readBelow(root, "/proc/sys/kernel/hostname");
    auto release = readBelow(root, "/proc/sys/kernel/osrelease");
    auto pretty = osPrettyName(root);
    auto procs = countProcesses(root);
    auto machineId = readBelow(root, "/etc/machine-id");
    struct utsname uts {};
    // All or nothing: one missing fact fails the query. uname describes the running machine
    // whatever `root` is, so a fixture tree does not change kernelArch.
    if (!name || trimSpace(*name).empty() || !release || !pretty || !procs || !machineId ||
        ::uname(&uts) != 0) {
        return std::nullopt;
    }
    h.hostId = hostIdFromMachineId(*machineId);
    if (h.hostId.size() != 36) {
        return std::nullopt;
    }
    h.hostname = std::string(trimSpace(*name));
    h.procCount = *procs;
    h.kernelOs = buildOs();
    h.platform = *pretty + " (" + std::string(trimSpace(*release)) + ")";
    h.kernelArch = kernelArchFromMachine(uts.machine);
    return h;
}

std::optional<ProcessorFacts> queryProcessors(const std::string& root) {
    auto text = readBelow(root, "/proc/cpuinfo");
    if (!text) {
        return std::nullopt;
    }
    const auto all = cpuinfoBlocks(*text);
    // The full list is kept for processorName, since the board's lines can stand in a block
    // without a "processor" key. The views in both lists point into `text`.
    auto blocks = all;
    std::erase_if(blocks, [](const auto& b) { return !isProcessorBlock(b); });
    if (blocks.empty()) {
        return std::nullopt;
    }
    const auto& first = blocks.front();
    ProcessorFacts p;
    p.name = processorName(all, root);
    p.cores = std::string(lookup(first, "cpu cores").value_or(""));
    auto maxKHz = readBelow(root, "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    // The file gives kHz, so 3600000 becomes "3600". Otherwise the first processor's "cpu MHz" is
    // cut at the point: "2400.000" becomes "2400".
    if (auto khz = maxKHz ? parseNumber<std::uint64_t>(*maxKHz) : std::nullopt) {
        p.mhz = std::to_string(*khz / 1000);
    } else if (auto mhz = lookup(first, "cpu MHz")) {
        p.mhz = std::string(mhz->substr(0, mhz->find('.')));
    }
    // Core ids repeat across sockets and hardware threads share one, so distinct pairs count the
    // physical cores: 2 sockets of 4 cores with 2 threads each list 16 processors but 8 pairs.
    std::set<std::pair<std::string_view, std::string_view>> cores;
    for (const auto& b : blocks) {
        auto socket = lookup(b, "physical id");
        auto core = lookup(b, "core id");
        if (socket && core) {
            cores.emplace(*socket, *core);
        }
    }
    if (!cores.empty()) {
        p.physical = std::to_string(cores.size());
    } else if (lookup(first, "CPU implementer")) {
        // ARM's processors name no sockets or cores, and they have no hardware threads: each
        // processor entry is a core of the one chip.
        p.physical = std::to_string(blocks.size());
        if (p.cores.empty()) {
            p.cores = p.physical;
        }
    }
    return p;
}

std::optional<unsigned> queryLogicalProcessors(const std::string& root) {
    // "0-3,6,8-9": the online processors over all groups.
    if (auto online = readBelow(root, "/sys/devices/system/cpu/online")) {
        // The example adds up as 4 + 1 + 2 = 7.
        unsigned count = 0;
        bool ok = !trimSpace(*online).empty();
        std::stringstream ss{std::string(trimSpace(*online))};
        std::string range;
        while (ok && std::getline(ss, range, ',')) {
            size_t dash = range.find('-');
            auto lo = parseNumber<unsigned>(range.substr(0, dash));
            auto hi =
                dash == std::string::npos ? lo : parseNumber<unsigned>(range.substr(dash + 1));
            // A malformed or reversed range ends the loop, and the count falls back to
            // /proc/cpuinfo instead of returning a partial sum.
            ok = lo && hi && *hi >= *lo;
            count += ok ? *hi - *lo + 1 : 0;
        }
        if (ok) {
            return count;
        }
    }
    auto text = readBelow(root, "/proc/cpuinfo");
    if (!text) {
        return std::nullopt;
    }
    unsigned count = 0;
    for (const auto& b : cpuinfoBlocks(*text)) {
        count += isProcessorBlock(b) ? 1 : 0;
    }
    return count > 0 ? std::optional<unsigned>(count) : std::nullopt;
}

std::optional<CpuTimes> queryCpuTimes(const std::string& root) {
    auto text = readBelow(root, "/proc/stat");
    if (!text) {
        return std::nullopt;
    }
    for (auto line : lines(*text)) {
        // The space picks the line that sums all processors and skips "cpu0", "cpu1" and so on.
        if (line.substr(0, 4) != "cpu ") {
            continue;
        }
        // user nice system idle iowait irq softirq steal (guest time is already in user)
        std::stringstream ss{std::string(line.substr(4))};
        std::uint64_t v[8] = {};
        int n = 0;
        while (n < 8 && ss >> v[n]) {
            ++n;
        }
        // The first four fields, up to idle, are required; later ones that are absent count as
        // zero.
        if (n < 4) {
            return std::nullopt;
        }
        CpuTimes t;
        for (int i = 0; i < n; ++i) {
            t.total += v[i];
        }
        // Idle and iowait are both time not busy: for "100 0 50 800 50 0 0 0" the total is 1000
        // and busy is 150. The counters run from boot, so a current load needs the difference of
        // two readings.
        t.busy = t.total - v[3] - (n > 4 ? v[4] : 0);
        return t;
    }
    return std::nullopt;
}

}  // namespace platform
