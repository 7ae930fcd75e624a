// Wake-on-LAN: the magic packet, its broadcast on the LAN's interfaces, and the wake command.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/base.h"
#include "gateway/gateway.h"

namespace wol {

using MACAddress = std::array<std::uint8_t, 6>;

struct MagicPacket {
    std::array<std::uint8_t, 6> header{};
    std::array<MACAddress, 16> payload{};
};

// Accepts six hex pairs all separated by ":" or all by "-" (upper or lower case).
base::Result<MagicPacket> New(const std::string& mac);
// The 102-byte wire form.
std::string Marshal(const MagicPacket& packet);

// Where packets go: one interface (empty: every interface), the destination address and port.
// Written once from the command line before anything sends.
struct BroadcastSettings {
    std::string iface;
    std::string addr = "255.255.255.255";
    std::string port = "9";
};
void setBroadcastSettings(const BroadcastSettings& settings);

// 11 attempts 100 ms apart on every interface (or the one named); the first error of any
// attempt is returned after all attempts. Prints one line per datagram sent.
base::Error sendWakeAll(const std::string& mac);
base::Error sendWake(const std::string& mac, const std::string& iface);

// The wake command (code 100001).
void handleWake(gateway::Gateway& g, const gateway::Command& cmd);
void reportWake(gateway::Gateway& g, const gateway::Command& cmd, bool ok,
                const std::string& detail);

}  // namespace wol
