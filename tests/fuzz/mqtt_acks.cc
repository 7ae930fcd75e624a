// The broker's answers the client acts on: CONNACK (accepted or refused in words), SUBACK (granted
// or refused), PUBACK/UNSUBACK and PINGRESP, each read from any bytes the stream reader takes. An
// answer decoded must be one the protocol allows; the packets the client itself sends from what
// it read (PUBACK for a QoS 1 delivery) must read back to the same id.
#include "fuzz_support.h"
#include "mqtt/mqtt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<mqtt::Packet> packets;
    mqtt::StreamReader reader([](std::string_view) { return std::size_t{256}; });
    (void)reader.feed(fuzz_support::text(data, size), &packets);
    for (const mqtt::Packet& p : packets) {
        bool present = false;
        std::uint8_t code = 0;
        std::uint16_t id = 0;
        std::vector<std::uint8_t> codes;
        switch (p.type) {
            case mqtt::PacketType::Connack:
                if (!mqtt::decodeConnack(p, &present, &code)) {
                    fuzz_support::check(p.body.size() == 2, "CONNACK has two bytes");
                    fuzz_support::check(!mqtt::connackReason(code).empty(), "a refusal in words");
                }
                break;
            case mqtt::PacketType::Suback:
                if (!mqtt::decodeSuback(p, &id, &codes)) {
                    fuzz_support::check(!codes.empty(), "SUBACK grants or refuses something");
                    for (auto c : codes) {
                        fuzz_support::check(c <= 2 || c == 0x80, "a SUBACK code the protocol has");
                    }
                }
                break;
            case mqtt::PacketType::Puback:
            case mqtt::PacketType::Unsuback:
                if (!mqtt::decodeAck(p, &id)) {
                    fuzz_support::check(p.body.size() == 2, "an acknowledgement has two bytes");
                }
                break;
            case mqtt::PacketType::Publish: {
                mqtt::Publish msg;
                if (!mqtt::decodePublish(p, &msg) && msg.qos == 1) {
                    std::vector<mqtt::Packet> ack;
                    mqtt::StreamReader back([](std::string_view) { return std::size_t{0}; });
                    fuzz_support::check(!back.feed(mqtt::encodePuback(msg.packetId), &ack) &&
                                            ack.size() == 1 && !mqtt::decodeAck(ack[0], &id) &&
                                            id == msg.packetId,
                                        "the PUBACK names the delivery's id");
                }
                break;
            }
            case mqtt::PacketType::Pingresp:
                fuzz_support::check(bool(mqtt::checkPingresp(p)) == !p.body.empty(), "PINGRESP");
                break;
            default:
                fuzz_support::check(false, "the reader passes only what a broker may send");
        }
    }
    return 0;
}
