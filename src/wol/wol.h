// Wake-on-LAN: the magic packet, its broadcast on the LAN's interfaces, and the wake command.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/base.h"
#include "cloud/cloud.h"
#include "gateway/router.h"

namespace wol {

using MacAddress = std::array<std::uint8_t, 6>;

struct MagicPacket {
    std::array<std::uint8_t, 6> header{};
    std::array<MacAddress, 16> payload{};
};

// Accepts six hex pairs all separated by ":" or all by "-" (upper or lower case).
base::Result<MagicPacket> magicPacketFor(const std::string& mac);
// The 102-byte wire form.
std::string encodeMagicPacket(const MagicPacket& packet);

// Where packets go: one interface (empty: every interface), the destination address and port.
// The command line's.
struct BroadcastSettings {
    std::string iface;
    std::string addr = "255.255.255.255";
    std::string port = "9";
};

// 11 attempts 100 ms apart; each attempt goes out on every interface (or the one named) at
// once. The first error of any attempt is returned after all attempts. Prints one line per
// datagram sent, with `mac` as given. The packet is `mac`'s, made by the caller.
base::Error sendWakeAll(const BroadcastSettings& to, const std::string& mac,
                        const MagicPacket& packet);
// The same for several MACs at once, each packet made here: each attempt sends every MAC's
// packet (in their order) on every interface, so MACs sent together take the time of one. Each
// MAC's error, in order.
std::vector<base::Error> sendWakeAll(const BroadcastSettings& to,
                                     const std::vector<std::string>& macs);

// The wake command's own field.
struct WakeBody {
    std::string mac;
};
base::Error decodeWakeBody(const nlohmann::ordered_json& body, WakeBody* out);
// The wake command: its row (the credential covers the MAC), its field and decoder.
inline constexpr gateway::CommandDef<WakeBody> kWakeCommand{
    .spec = {.code = 100001,
             .credentialType = "Start_Device",
             .covers = gateway::Covers::Mac,
             .credentialFailureReply = gateway::kCredentialFailure,
             .expiryReply = gateway::kCredentialExpired,
             .lane = gateway::LaneId::Wake},
    .decode = decodeWakeBody,
    .mac = &WakeBody::mac};

// The wake command once the router has checked its credential (which covers the
// MAC): MAC, rate limit, broadcast, report, answer.
class Waker {
  public:
    // Puts `mac`'s packet, already made from it, on the LAN.
    using Sender = std::function<base::Error(const std::string& mac, const MagicPacket& packet)>;

    // `clock` times the rate limit; `send` puts the packets on the LAN (sendWakeAll with the
    // command line's settings).
    Waker(cloud::Api& api, const base::Clock& clock, Sender send);

    // Registers kWakeCommand with handleWake.
    void registerWith(gateway::Router& router);
    gateway::Answer handleWake(const gateway::Command& cmd, const WakeBody& body);
    // Posts the outcome to the service; failures are only logged.
    void reportWake(const gateway::Command& cmd, const std::string& mac, bool ok,
                    const std::string& detail);
    // The rate limit: true (and the time noted) when at least 5 s passed since the last
    // accepted wake. A command refused for its credential or its MAC is not accepted.
    bool acceptWakeNow() EXCLUDES(mu_);

  private:
    // The failure's log line and report; returns its answer.
    std::string answerFailedSend(const gateway::Command& cmd, const std::string& mac,
                                 const base::Error& err);

    cloud::Api& api_;
    const base::Clock& clock_;
    Sender send_;
    base::Mutex mu_;
    std::int64_t lastWakeAt_ GUARDED_BY(mu_) = 0;
};

}  // namespace wol
