#include "wol/wol.h"

#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "cloud/cloud.h"
#include "platform/platform.h"

namespace wol {
namespace {

constexpr int kAttemptsPerInterface = 11;
constexpr auto kAttemptPause = std::chrono::milliseconds(100);
constexpr std::size_t kPacketSize = 102;

const std::string kSeparators = ":-";

// Written once before any sender runs; read-only afterwards.
BroadcastSettings g_broadcast;

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool hexByte(const std::string& s, std::size_t at, std::uint8_t* out) {
    int hi = hexValue(s[at]), lo = hexValue(s[at + 1]);
    if (hi < 0 || lo < 0) {
        return false;
    }
    *out = static_cast<std::uint8_t>(hi << 4 | lo);
    return true;
}

// Hardware addresses of 6, 8 or 20 bytes: pairs joined by ":" or "-", or groups of four hex
// digits joined by ".".
bool parseHardwareAddress(const std::string& s, std::vector<std::uint8_t>* out) {
    const std::size_t n = s.size();
    if (n < 14) {
        return false;
    }
    auto validCount = [](std::size_t bytes) { return bytes == 6 || bytes == 8 || bytes == 20; };
    if (s[2] == ':' || s[2] == '-') {
        if ((n + 1) % 3 != 0 || !validCount((n + 1) / 3)) {
            return false;
        }
        for (std::size_t x = 0; x < n; x += 3) {
            std::uint8_t b = 0;
            if (!hexByte(s, x, &b) || (x + 2 < n && s[x + 2] != s[2])) {
                return false;
            }
            out->push_back(b);
        }
        return true;
    }
    if (s[4] == '.') {
        if ((n + 1) % 5 != 0 || !validCount(2 * (n + 1) / 5)) {
            return false;
        }
        for (std::size_t x = 0; x < n; x += 5) {
            std::uint8_t hi = 0, lo = 0;
            if (!hexByte(s, x, &hi) || !hexByte(s, x + 2, &lo) || (x + 4 < n && s[x + 4] != '.')) {
                return false;
            }
            out->push_back(hi);
            out->push_back(lo);
        }
        return true;
    }
    return false;
}

// ^([0-9a-fA-F]{2}[:-]){5}([0-9a-fA-F]{2})$ : six hex pairs, each of the first five followed by
// one separator of the set (not necessarily the same one).
bool isMac48Text(const std::string& s) {
    if (s.size() != 17) {
        return false;
    }
    for (std::size_t i = 0; i < 17; ++i) {
        bool ok = i % 3 == 2 ? kSeparators.find(s[i]) != std::string::npos : hexValue(s[i]) >= 0;
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

base::Result<MagicPacket> New(const std::string& mac) {
    std::vector<std::uint8_t> bytes;
    if (!parseHardwareAddress(mac, &bytes)) {
        return base::Result<MagicPacket>::failure(
            base::Error("address " + mac + ": invalid MAC address"));
    }
    if (!isMac48Text(mac)) {
        return base::Result<MagicPacket>::failure(
            base::Error(mac + " is not a IEEE 802 MAC-48 address"));
    }
    MagicPacket p;
    p.header.fill(0xFF);
    MACAddress addr{};
    std::copy(bytes.begin(), bytes.begin() + 6, addr.begin());
    p.payload.fill(addr);
    return {p, {}};
}

std::string Marshal(const MagicPacket& packet) {
    std::string out(packet.header.begin(), packet.header.end());
    for (const auto& addr : packet.payload) {
        out.append(addr.begin(), addr.end());
    }
    return out;
}

void setBroadcastSettings(const BroadcastSettings& settings) {
    g_broadcast = settings;
}

base::Error sendWake(const std::string& mac, const std::string& iface) {
    std::string local;
    if (!iface.empty()) {
        std::string ignored;
        local = platform::interfaceIPv4(iface, &ignored).value_or("");
    }
    auto packet = New(mac);
    if (packet.error) {
        return packet.error;
    }
    const std::string bytes = Marshal(packet.value);
    std::string err;
    auto sent = platform::sendDatagram(local, g_broadcast.addr, g_broadcast.port, bytes, &err);
    if (!sent) {
        return base::Error(err);
    }
    if (*sent != bytes.size() || *sent != kPacketSize) {
        return base::Error(
            fmt::format("magic packet 发送了 {} 字节（期望 {} 字节）", *sent, kPacketSize));
    }
    base::print(fmt::format("[WOL] 已通过网卡[{}]向 {} 发送唤醒包\n", iface, mac));
    return {};
}

base::Error sendWakeAll(const std::string& mac) {
    std::vector<std::string> names;
    if (!g_broadcast.iface.empty()) {
        names.push_back(g_broadcast.iface);
    } else {
        std::string err;
        auto listed = platform::listInterfaceNames(&err);
        if (!listed) {
            return base::Error::wrap("获取网卡列表失败: ", base::Error(err));
        }
        names = std::move(*listed);
    }
    if (names.empty()) {
        return base::Error("未找到可用网卡");
    }
    base::Error first;
    for (const auto& name : names) {
        for (int attempt = 0; attempt < kAttemptsPerInterface; ++attempt) {
            if (attempt > 0) {
                std::this_thread::sleep_for(kAttemptPause);
            }
            base::Error err = sendWake(mac, name);
            if (err && !first) {
                first = err;
            }
        }
    }
    return first;
}

void reportWake(gateway::Gateway& g, const gateway::Command& cmd, bool ok,
                const std::string& detail) {
    if (cmd.Mac.empty()) {
        return;
    }
    nlohmann::json body = {{"mac", base::asciiLower(cmd.Mac)},
                           {"ok", ok ? 1 : 0},
                           {"detail", detail},
                           {"type", cmd.Type}};
    const config::Config c = g.cfgSnapshot();
    auto resp = cloud::ApiClient(c, g.clock()).post("Api/wake_result", body);
    if (resp.error) {
        base::logLine("[唤醒] 结果上报失败: " + resp.error.message());
    } else if (cloud::responseCode(resp.value) != 200) {
        base::logLine("[唤醒] 结果上报被拒: " + cloud::responseMsg(resp.value));
    }
}

void handleWake(gateway::Gateway& g, const gateway::Command& cmd) {
    if (cmd.Mac.empty()) {
        g.reply(cmd, "指令错误：缺少 MAC 地址。");
        return;
    }
    if (!g.checkServerCredential(cmd, "Start_Device", cmd.Mac, gateway::kCredentialFailureReply,
                                 gateway::kCredentialExpiredReply)) {
        return;
    }
    if (!g.acceptWakeNow()) {
        g.reply(cmd, "指令过于频繁，请稍后再试。");
        return;
    }
    base::logLine("[WOL] 开始唤醒 " + cmd.Mac + " ...");
    if (auto err = sendWakeAll(cmd.Mac)) {
        base::logLine("[WOL] 唤醒执行出现错误: " + err.message());
        reportWake(g, cmd, false, "发送唤醒包时出现错误：" + err.message());
        g.reply(cmd, "指令已执行，但发送唤醒包时出现错误：" + err.message());
        return;
    }
    reportWake(g, cmd, true, "唤醒包已发送");
    g.reply(cmd, "指令正确：远程开机指令已执行。");
}

}  // namespace wol
