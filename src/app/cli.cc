// Command-line parsing with the flag semantics the service's tooling uses everywhere: one or two
// dashes, values after "=" or in the next argument, switches that never take the next argument.
#include <algorithm>

#include <fmt/format.h>

#include "app/app.h"

namespace app {
namespace {

struct OptionSpec {
    const char* name;
    bool isSwitch;
    const char* help;
    const char* defaultValue;
    bool Options::*flag;
    std::string Options::*text;
};

// Registration order; the usage listing sorts by name. The entry without a member is the help
// request, listed with the others.
const OptionSpec kOptions[] = {
    {"v", true, "显示版本号", "", &Options::version, nullptr},
    {"version", true, "显示版本号（同 -v）", "", &Options::version, nullptr},
    {"h", true, "显示本帮助（同 -help）", "", nullptr, nullptr},
    {"n", true, "禁用彩色输出", "", &Options::noColour, nullptr},
    {"u", true, "发现新版本时自动更新", "", &Options::autoUpdate, nullptr},
    {"i", false, "指定广播网卡名（默认遍历全部网卡）", "", nullptr, &Options::broadcastIface},
    {"b", false, "广播地址", "255.255.255.255", nullptr, &Options::broadcastAddr},
    {"p", false, "UDP 广播端口", "9", nullptr, &Options::broadcastPort},
};

const OptionSpec* findOption(std::string_view name) {
    for (const auto& o : kOptions) {
        if (name == o.name) {
            return &o;
        }
    }
    return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (v == t) {
            return true;
        }
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (v == f) {
            return false;
        }
    }
    return std::nullopt;
}

// The port goes to the resolver as text, which would take a service name or wrap a number past
// 65535 into another port; only a plain decimal 1-65535 is a port here.
bool isPortNumber(std::string_view v) {
    if (v.empty() || v.size() > 5 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    int n = std::stoi(std::string(v));
    return n >= 1 && n <= 65535;
}

ParsedCommandLine bad(std::string complaint) {
    ParsedCommandLine r;
    r.outcome = ParsedCommandLine::Outcome::Bad;
    r.complaint = std::move(complaint);
    return r;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine result;
    Options& opts = result.options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            break;  // first non-option ends the options
        }
        size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) {
                break;  // "--" ends the options
            }
            dashes = 2;
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return bad("bad flag syntax: " + arg);
        }
        std::optional<std::string> value;
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionSpec* spec = findOption(name);
        if (name == "help" || (spec != nullptr && spec->flag == nullptr && spec->text == nullptr)) {
            result.outcome = ParsedCommandLine::Outcome::Help;
            return result;
        }
        if (spec == nullptr) {
            return bad("flag provided but not defined: -" + name);
        }
        if (spec->isSwitch) {
            std::optional<bool> on = value ? parseBool(*value) : std::optional<bool>(true);
            if (!on) {
                return bad(
                    fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
            }
            opts.*(spec->flag) = *on;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                return bad("flag needs an argument: -" + name);
            }
            value = args[++i];
        }
        opts.*(spec->text) = *value;
    }
    if (!isPortNumber(opts.broadcastPort)) {
        return bad(fmt::format("invalid value \"{}\" for flag -p: not a port number (1-65535)",
                               opts.broadcastPort));
    }
    return result;
}

std::string usageText(const std::string& programName) {
    std::vector<const OptionSpec*> sorted;
    for (const auto& o : kOptions) {
        sorted.push_back(&o);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](auto* a, auto* b) { return std::string_view(a->name) < b->name; });
    std::string out = fmt::format(
        "wol terminal v{:.1f}：网络唤醒终端，经云服务接收远程开机、定时任务与 SSH 控制台指令，"
        "向局域网发送唤醒魔术包\nUsage of {}:\n",
        base::kProgramVersion, programName);
    for (const auto* o : sorted) {
        std::string line = std::string("  -") + o->name + (o->isSwitch ? "" : " string");
        // Short entries keep the help on the same line, as in the common flag listing layout.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += o->help;
        if (*o->defaultValue != '\0') {
            line += fmt::format(" (default \"{}\")", o->defaultValue);
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace app
