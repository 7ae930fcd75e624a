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
constexpr std::int64_t kWakeInterval = 5;

const std::string kSeparators = ":-";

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

base::Result<MagicPacket> magicPacketFor(const std::string& mac) {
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
    MacAddress addr{};
    std::copy(bytes.begin(), bytes.begin() + 6, addr.begin());
    p.payload.fill(addr);
    return {p, {}};
}

std::string encodeMagicPacket(const MagicPacket& packet) {
    std::string out(packet.header.begin(), packet.header.end());
    for (const auto& addr : packet.payload) {
        out.append(addr.begin(), addr.end());
    }
    return out;
}

namespace {

// One datagram of an already built packet from the interface's address (empty: the system
// chooses).
base::Error sendPacket(const BroadcastSettings& to, const base::Result<MagicPacket>& packet,
                       const std::string& mac, const std::string& iface, const std::string& local) {
    if (packet.error) {
        return packet.error;
    }
    const std::string bytes = encodeMagicPacket(packet.value);
    std::string err;
    auto sent = platform::sendDatagram(local, to.addr, to.port, bytes, &err);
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

// The attempts of sendWakeAll for packets made already (each with its MAC's error, if any).
std::vector<base::Error> sendPackets(const BroadcastSettings& to,
                                     const std::vector<std::string>& macs,
                                     const std::vector<base::Result<MagicPacket>>& packets) {
    std::vector<std::string> names;
    if (!to.iface.empty()) {
        names.push_back(to.iface);
    } else {
        std::string err;
        auto listed = platform::listInterfaceNames(&err);
        if (!listed) {
            return std::vector<base::Error>(
                macs.size(), base::Error::wrap("获取网卡列表失败: ", base::Error(err)));
        }
        names = std::move(*listed);
    }
    if (names.empty()) {
        return std::vector<base::Error>(macs.size(), base::Error("未找到可用网卡"));
    }
    // An interface without a usable address sends unbound: why it has none does not matter.
    std::vector<std::string> locals;
    for (const auto& local : platform::interfaceIPv4s(names, nullptr)) {
        locals.push_back(local.value_or(""));
    }
    // The error returned for a MAC is the one an interface-by-interface order would meet
    // first: the earliest of the first interface that had one.
    std::vector<std::vector<base::Error>> firstOf(macs.size(),
                                                  std::vector<base::Error>(names.size()));
    // Attempts are paced from the first one, so the pauses do not add up the sending time; each
    // attempt goes to every MAC before the next, so MACs sent together take the time of one.
    const auto start = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < kAttemptsPerInterface; ++attempt) {
        std::this_thread::sleep_until(start + attempt * kAttemptPause);
        for (std::size_t m = 0; m < macs.size(); ++m) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                base::Error err = sendPacket(to, packets[m], macs[m], names[i], locals[i]);
                if (err && !firstOf[m][i]) {
                    firstOf[m][i] = err;
                }
            }
        }
    }
    std::vector<base::Error> out(macs.size());
    for (std::size_t m = 0; m < macs.size(); ++m) {
        for (const base::Error& err : firstOf[m]) {
            if (err) {
                out[m] = err;
                break;
            }
        }
    }
    return out;
}

}  // namespace

std::vector<base::Error> sendWakeAll(const BroadcastSettings& to,
                                     const std::vector<std::string>& macs) {
    std::vector<base::Result<MagicPacket>> packets;
    packets.reserve(macs.size());
    for (const auto& mac : macs) {
        packets.push_back(magicPacketFor(mac));
    }
    return sendPackets(to, macs, packets);
}

base::Error sendWakeAll(const BroadcastSettings& to, const std::string& mac,
                        const MagicPacket& packet) {
    return sendPackets(to, {mac}, {base::Result<MagicPacket>{packet, {}}}).front();
}

base::Error decodeWakeBody(const nlohmann::ordered_json& body, WakeBody* out) {
    return base::decodeJsonFields(body, {{"mac", base::jsonText("mac", &out->mac)}});
}

Waker::Waker(cloud::Api& api, const base::Clock& clock, Sender send)
    : api_(api), clock_(clock), send_(std::move(send)) {}

bool Waker::acceptWakeNow() {
    const std::int64_t now = clock_.unixSeconds();
    base::MutexLock lock(mu_);
    if (now - lastWakeAt_ < kWakeInterval) {
        return false;
    }
    lastWakeAt_ = now;
    return true;
}

void Waker::reportWake(const gateway::Command& cmd, const std::string& mac, bool ok,
                       const std::string& detail) {
    if (mac.empty()) {
        return;
    }
    nlohmann::json body = {
        {"mac", base::asciiLower(mac)}, {"ok", ok ? 1 : 0}, {"detail", detail}, {"type", cmd.type}};
    auto resp = api_.post("Api/wake_result", std::move(body));
    if (resp.error) {
        if (!api_.cancelled()) {  // a stop cut it short: nothing to tell
            base::logLine("[唤醒] 结果上报失败: " + resp.error.message());
        }
    } else if (cloud::responseCode(resp.value) != 200) {
        base::logLine("[唤醒] 结果上报被拒: " + cloud::responseMsg(resp.value));
    }
}

void Waker::registerWith(gateway::Router& router) {
    router.handle(kWakeCommand, [this](const gateway::Command& cmd, const WakeBody& body) {
        return handleWake(cmd, body);
    });
}

gateway::Answer Waker::handleWake(const gateway::Command& cmd, const WakeBody& body) {
    const std::string& mac = body.mac;
    // A MAC no packet can be made for fails before the rate limit: it must not take the turn of
    // the corrected command that follows it.
    const base::Result<MagicPacket> packet = magicPacketFor(mac);
    if (packet.error) {
        return answerFailedSend(cmd, mac, packet.error);
    }
    if (!acceptWakeNow()) {
        return "指令过于频繁，请稍后再试。";
    }
    base::logLine("[WOL] 开始唤醒 " + mac + " ...");
    if (auto err = send_(mac, packet.value)) {
        return answerFailedSend(cmd, mac, err);
    }
    reportWake(cmd, mac, true, "唤醒包已发送");
    return "指令正确：远程开机指令已执行。";
}

std::string Waker::answerFailedSend(const gateway::Command& cmd, const std::string& mac,
                                    const base::Error& err) {
    base::logLine("[WOL] 唤醒执行出现错误: " + err.message());
    reportWake(cmd, mac, false, "发送唤醒包时出现错误：" + err.message());
    return "指令已执行，但发送唤醒包时出现错误：" + err.message();
}

}  // namespace wol
