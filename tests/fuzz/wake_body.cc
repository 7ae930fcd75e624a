// The wake command's own field, read from the command's message as the router hands it over,
// and the MAC text it carries.
#include "fuzz_support.h"
#include "wol/wol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = fuzz_support::commandBody<wol::WakeBody>(data, size, wol::decodeWakeBody);
    if (!body) {
        return 0;
    }
    auto packet = wol::magicPacketFor(body->mac);
    if (!packet.error) {
        fuzz_support::check(wol::encodeMagicPacket(packet.value).size() == 102,
                            "a magic packet is 102 bytes");
    }
    return 0;
}
