// The broker's byte stream as the client reads it, cut into WebSocket frames anywhere: the first
// input byte seeds the cuts, the rest is the stream. Reading it in pieces must give exactly the
// packets (or the error) that reading it whole gives, and what is kept stays within the bounds.
#include "fuzz_support.h"
#include "mqtt/mqtt.h"

namespace {

constexpr std::size_t kLimit = 64;

std::size_t limitFor(std::string_view topic) {
    return topic == "cmd" ? kLimit / 4 : kLimit;
}

struct Reading {
    std::vector<mqtt::Packet> packets;
    bool failed = false;
};

Reading read(std::string_view stream, std::uint8_t seed) {
    Reading r;
    mqtt::StreamReader reader(limitFor);
    std::size_t at = 0;
    std::uint32_t state = seed | 1u;
    while (at < stream.size() && !r.failed) {
        std::size_t piece = stream.size() - at;
        if (seed != 0) {
            state = state * 1103515245u + 12345u;
            piece = std::min<std::size_t>(piece, 1 + (state >> 16) % 9);
        }
        r.failed = bool(reader.feed(stream.substr(at, piece), &r.packets));
        at += piece;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string stream = fuzz_support::text(data + 1, size - 1);
    const Reading whole = read(stream, 0);
    const Reading pieces = read(stream, data[0]);
    fuzz_support::check(whole.failed == pieces.failed, "the same verdict in pieces");
    fuzz_support::check(whole.packets.size() == pieces.packets.size(),
                        "the same packets in pieces");
    for (std::size_t i = 0; i < whole.packets.size(); ++i) {
        const mqtt::Packet& a = whole.packets[i];
        const mqtt::Packet& b = pieces.packets[i];
        fuzz_support::check(a.type == b.type && a.flags == b.flags && a.body == b.body &&
                                a.dropped == b.dropped && a.length == b.length,
                            "the same packet in pieces");
        // A kept packet is whole; a dropped one keeps only its head.
        fuzz_support::check(a.dropped ? a.body.size() <= 2 + 65535 + 2 : a.body.size() == a.length,
                            "bounded body");
        if (a.type == mqtt::PacketType::Publish) {
            mqtt::Publish p;
            if (!mqtt::decodePublish(a, &p)) {
                fuzz_support::check(p.payload.size() <= limitFor(p.topic),
                                    "payload within its limit");
                fuzz_support::check(!mqtt::checkTopicName(p.topic), "a valid topic name");
                fuzz_support::check(p.qos < 2 && (p.qos == 0) == (p.packetId == 0), "QoS and id");
            }
        } else {
            fuzz_support::check(a.body.size() <= 1024, "control packets are small");
        }
    }
    return 0;
}
