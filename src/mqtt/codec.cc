// MQTT 3.1.1 packets: encoding of what the client sends, decoding of what a broker sends, and
// the stream reader.
#include <fmt/format.h>

#include "mqtt/mqtt.h"

namespace mqtt {
namespace {

constexpr std::size_t kMaxString = 65535;

std::uint8_t typeByte(PacketType type, std::uint8_t flags) {
    return static_cast<std::uint8_t>((static_cast<unsigned>(type) << 4) | (flags & 0x0F));
}

// Most significant byte first, as MQTT orders all its 16-bit fields.
void appendU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

// Writes nothing when the text is too long, since the two-byte length in front could not hold it.
// Callers that discard the result have already checked the length.
base::Error appendString(std::string& out, std::string_view text, const char* what) {
    if (text.size() > kMaxString) {
        return base::Error(fmt::format("{} is longer than 65535 bytes", what));
    }
    appendU16(out, static_cast<std::uint16_t>(text.size()));
    out.append(text);
    return {};
}

// The fixed header (type, flags, remaining length) in front of `body`.
base::Result<std::string> framed(PacketType type, std::uint8_t flags, std::string_view body) {
    if (body.size() > kMaxRemainingLength) {
        return base::Result<std::string>::failure(base::Error("packet larger than 256 MB"));
    }
    std::string out;
    out.reserve(body.size() + 5);
    out.push_back(static_cast<char>(typeByte(type, flags)));
    std::size_t n = body.size();
    // The length goes out in base 128, lowest digit first, with the top bit marking that another
    // follows: 200 becomes 0xC8 0x01, from 72 + 128 and 1. The loop runs at least once because an
    // empty body still needs its zero byte.
    do {
        std::uint8_t digit = n % 128;
        n /= 128;
        if (n > 0) {
            digit |= 0x80;
        }
        out.push_back(static_cast<char>(digit));
    } while (n > 0);
    out.append(body);
    return {std::move(out), {}};
}

std::string framedSmall(PacketType type, std::uint8_t flags, std::string_view body) {
    return framed(type, flags, body).value;  // bodies of a few bytes always fit
}

// The caller makes sure that both bytes exist. The casts matter where char is signed: without them
// 0xFF would be -1 and spoil the upper bits.
std::uint16_t readU16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[at]) << 8) |
                                      static_cast<std::uint8_t>(bytes[at + 1]));
}

// Well-formed UTF-8 without surrogates or overlong forms.
bool isUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // text is refused and not read past it.
        if (i + len > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<std::uint8_t>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point that needs each length, by index. 0xC0 0xAF decodes to 0x2F,
        // below the 0x80 that two bytes require, and is refused as overlong; 0xED 0xA0 0x80
        // decodes to 0xD800 and is refused as a surrogate.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

base::Error checkTopicText(std::string_view topic, const char* what) {
    if (topic.empty()) {
        return base::Error(fmt::format("empty {}", what));
    }
    if (topic.size() > kMaxString) {
        return base::Error(fmt::format("{} is longer than 65535 bytes", what));
    }
    // NUL is valid UTF-8 but forbidden in an MQTT topic, so it is looked for separately.
    if (topic.find('\0') != std::string_view::npos || !isUtf8(topic)) {
        return base::Error(fmt::format("{} is not valid UTF-8 text", what));
    }
    return {};
}

// Applied to the first byte of each packet, before its length is known. QoS 2 gets through here
// and is refused by decodePublish().
bool allowedFlags(PacketType type, std::uint8_t flags) {
    switch (type) {
        case PacketType::Publish:
            return (flags & 0x06) != 0x06;  // QoS 3 does not exist
        case PacketType::Connack:
        case PacketType::Puback:
        case PacketType::Suback:
        case PacketType::Unsuback:
        case PacketType::Pingresp:
            return flags == 0;
        default:
            return false;  // not sent by a broker to a client that speaks QoS 0 and 1 only
    }
}

}  // namespace

base::Error checkTopicName(std::string_view topic) {
    if (auto err = checkTopicText(topic, "topic")) {
        return err;
    }
    if (topic.find_first_of("+#") != std::string_view::npos) {
        return base::Error("topic contains a wildcard (+ or #)");
    }
    return {};
}

base::Error checkTopicFilter(std::string_view filter) {
    if (auto err = checkTopicText(filter, "topic filter")) {
        return err;
    }
    // Goes through the filter level by level. A wildcard must be the whole level, and # also the
    // last one: a/+/c and a/# pass, a+/c and #/a do not. Empty levels are allowed, so a/ is
    // accepted with an empty second level.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = filter.find('/', start);
        const std::string_view level = filter.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1) {
            return base::Error("wildcard inside a topic level");
        }
        if (level == "#" && end != std::string_view::npos) {
            return base::Error("# is not the last topic level");
        }
        if (end == std::string_view::npos) {
            return {};
        }
        start = end + 1;
    }
}

base::Result<std::string> encodeConnect(const ConnectOptions& o) {
    using R = base::Result<std::string>;
    std::string body;
    (void)appendString(body, "MQTT", "protocol name");
    body.push_back(4);  // protocol level of 3.1.1
    // A clean session with a will and a user name gives 0x02 + 0x2C + 0xC0 = 0xEE. The flags say
    // which fields follow, so each condition here must match the one that writes the field below,
    // and the fields must keep their order: client id, will topic, will message, user name,
    // password.
    std::uint8_t flags = 0;
    if (o.cleanSession) {
        flags |= 0x02;
    }
    if (o.willTopic) {
        flags |= 0x04 | 0x08 | 0x20;  // will, will QoS 1, will retain
    }
    // The password flag goes with the user name, so an empty password is sent as a field of length
    // zero; a password without a user name is not sent.
    if (o.username) {
        flags |= 0x80 | 0x40;
    }
    body.push_back(static_cast<char>(flags));
    appendU16(body, o.keepAliveSeconds);
    if (auto err = appendString(body, o.clientId, "client id")) {
        return R::failure(err);
    }
    if (o.willTopic) {
        if (auto err = checkTopicName(*o.willTopic)) {
            return R::failure(base::Error::wrap("will: ", err));
        }
        (void)appendString(body, *o.willTopic, "will topic");
        if (auto err = appendString(body, o.willPayload, "will message")) {
            return R::failure(err);
        }
    }
    if (o.username) {
        if (auto err = appendString(body, *o.username, "user name")) {
            return R::failure(err);
        }
        if (auto err = appendString(body, o.password, "password")) {
            return R::failure(err);
        }
    }
    return framed(PacketType::Connect, 0, body);
}

base::Result<std::string> encodePublish(std::string_view topic, std::string_view payload, int qos,
                                        bool retain, std::uint16_t packetId) {
    using R = base::Result<std::string>;
    if (auto err = checkTopicName(topic)) {
        return R::failure(err);
    }
    std::string body;
    body.reserve(topic.size() + payload.size() + 4);
    (void)appendString(body, topic, "topic");
    // QoS 0 has no packet id; writing one would make it part of the payload.
    if (qos > 0) {
        appendU16(body, packetId);
    }
    body.append(payload);
    // QoS 1 with retain gives (1 << 1) | 1 = 3. The DUP bit, 8, is left clear.
    const auto flags = static_cast<std::uint8_t>((qos << 1) | (retain ? 1 : 0));
    return framed(PacketType::Publish, flags, body);
}

namespace {

// SUBSCRIBE (with the requested QoS) and UNSUBSCRIBE (without) of one topic filter.
base::Result<std::string> encodeFilterPacket(PacketType type, std::uint16_t packetId,
                                             std::string_view filter, std::optional<int> qos) {
    if (auto err = checkTopicFilter(filter)) {
        return base::Result<std::string>::failure(err);
    }
    std::string body;
    appendU16(body, packetId);
    (void)appendString(body, filter, "topic filter");
    if (qos) {
        body.push_back(static_cast<char>(*qos));
    }
    return framed(type, 0x02, body);
}

}  // namespace

base::Result<std::string> encodeSubscribe(std::uint16_t packetId, std::string_view filter,
                                          int qos) {
    return encodeFilterPacket(PacketType::Subscribe, packetId, filter, qos);
}

base::Result<std::string> encodeUnsubscribe(std::uint16_t packetId, std::string_view filter) {
    return encodeFilterPacket(PacketType::Unsubscribe, packetId, filter, std::nullopt);
}

std::string encodePuback(std::uint16_t packetId) {
    std::string body;
    appendU16(body, packetId);
    return framedSmall(PacketType::Puback, 0, body);
}

std::string encodePingreq() {
    return framedSmall(PacketType::Pingreq, 0, {});
}

std::string encodeDisconnect() {
    return framedSmall(PacketType::Disconnect, 0, {});
}

std::string connackReason(std::uint8_t code) {
    switch (code) {
        case 0:
            return "connection accepted";
        case 1:
            return "connection refused: unacceptable protocol version";
        case 2:
            return "connection refused: client identifier rejected";
        case 3:
            return "connection refused: server unavailable";
        case 4:
            return "connection refused: bad user name or password";
        case 5:
            return "connection refused: not authorized";
        default:
            return fmt::format("connection refused: unknown return code {}", code);
    }
}

base::Error decodeConnack(const Packet& p, bool* sessionPresent, std::uint8_t* returnCode) {
    if (p.type != PacketType::Connack || p.body.size() != 2) {
        return base::Error("malformed CONNACK");
    }
    const auto ack = static_cast<std::uint8_t>(p.body[0]);
    if ((ack & 0xFE) != 0) {
        return base::Error("malformed CONNACK");
    }
    *sessionPresent = (ack & 1) != 0;
    *returnCode = static_cast<std::uint8_t>(p.body[1]);
    return {};
}

// Works for dropped packets too: their body still holds the topic and packet id, so the message
// can be acknowledged and reported, and only the payload stays empty. On an error the output may
// be partly filled.
base::Error decodePublish(const Packet& p, Publish* out) {
    if (p.type != PacketType::Publish) {
        return base::Error("not a PUBLISH");
    }
    const std::string_view body = p.body;
    out->qos = (p.flags >> 1) & 3;
    out->retain = (p.flags & 1) != 0;
    out->dup = (p.flags & 8) != 0;
    if (out->qos > 1) {
        return base::Error("PUBLISH with QoS 2 on a QoS 1 subscription");
    }
    if (body.size() < 2) {
        return base::Error("malformed PUBLISH");
    }
    const std::size_t topicLen = readU16(body, 0);
    std::size_t at = 2 + topicLen;
    // The topic length comes from the packet, so it is checked against what is there before the
    // topic is cut out and the packet id read.
    if (body.size() < at + (out->qos > 0 ? 2 : 0)) {
        return base::Error("malformed PUBLISH");
    }
    out->topic.assign(body.substr(2, topicLen));
    if (auto err = checkTopicName(out->topic)) {
        return base::Error::wrap("PUBLISH: ", err);
    }
    out->packetId = 0;
    if (out->qos > 0) {
        out->packetId = readU16(body, at);
        at += 2;
        if (out->packetId == 0) {
            return base::Error("PUBLISH with packet id 0");
        }
    }
    out->payload.assign(p.dropped ? std::string_view{} : body.substr(at));
    return {};
}

base::Error decodeAck(const Packet& p, std::uint16_t* packetId) {
    if ((p.type != PacketType::Puback && p.type != PacketType::Unsuback) || p.body.size() != 2) {
        return base::Error("malformed acknowledgement");
    }
    *packetId = readU16(p.body, 0);
    return {};
}

base::Error decodeSuback(const Packet& p, std::uint16_t* packetId,
                         std::vector<std::uint8_t>* returnCodes) {
    // At least three bytes: the packet id and one return code. take() in the client relies on that
    // when it reads the first code.
    if (p.type != PacketType::Suback || p.body.size() < 3) {
        return base::Error("malformed SUBACK");
    }
    *packetId = readU16(p.body, 0);
    returnCodes->clear();
    for (std::size_t i = 2; i < p.body.size(); ++i) {
        const auto code = static_cast<std::uint8_t>(p.body[i]);
        if (code > 2 && code != 0x80) {
            return base::Error("malformed SUBACK");
        }
        returnCodes->push_back(code);
    }
    return {};
}

base::Error checkPingresp(const Packet& p) {
    if (p.type != PacketType::Pingresp || !p.body.empty()) {
        return base::Error("malformed PINGRESP");
    }
    return {};
}

// ---- Stream reader ----------------------------------------------------------------------------

StreamReader::StreamReader(PayloadLimit payloadLimit, std::size_t maxControlBody)
    : payloadLimit_(std::move(payloadLimit)), maxControlBody_(maxControlBody) {}

// Bytes may come in pieces of any size; all progress is kept in members between calls. One call
// can complete several packets, and those already handed out stay there when a later one fails.
base::Error StreamReader::feed(std::string_view bytes, std::vector<Packet>* out) {
    // After an error the next packet boundary is unknown, so the reader stays failed and a new one
    // is needed.
    if (failed_) {
        return failed_;
    }
    // A packet with an empty body, such as PINGRESP, is complete at its length byte. The stage
    // conditions let it be delivered at once, not when the next packet's bytes arrive.
    while (!bytes.empty() || stage_ == Stage::Body || stage_ == Stage::Skip) {
        switch (stage_) {
            case Stage::Header: {
                const auto b = static_cast<std::uint8_t>(bytes[0]);
                bytes.remove_prefix(1);
                current_ = Packet{};
                current_.type = static_cast<PacketType>(b >> 4);
                current_.flags = b & 0x0F;
                if (!allowedFlags(current_.type, current_.flags)) {
                    failed_ = base::Error(
                        fmt::format("unexpected packet from the broker (type {}, flags {:#x})",
                                    b >> 4, current_.flags));
                    return failed_;
                }
                remaining_ = 0;
                lengthShift_ = 0;
                stage_ = Stage::Length;
                break;
            }
            case Stage::Length: {
                const auto b = static_cast<std::uint8_t>(bytes[0]);
                bytes.remove_prefix(1);
                // Seven bits per byte, lowest first: 0xC8 0x01 gives 72 + (1 << 7) = 200.
                remaining_ |= static_cast<std::size_t>(b & 0x7F) << lengthShift_;
                // The shift is 28 after the fourth byte; if that byte still announces another, the
                // length is malformed.
                lengthShift_ += 7;
                if ((b & 0x80) == 0) {
                    if (auto err = startBody()) {
                        failed_ = err;
                        return failed_;
                    }
                } else if (lengthShift_ >= 28) {
                    failed_ = base::Error("malformed remaining length (more than four bytes)");
                    return failed_;
                }
                break;
            }
            case Stage::Body:
            case Stage::Skip:
                if (auto err = takeBody(&bytes, out)) {
                    failed_ = err;
                    return failed_;
                }
                // takeBody() leaves a packet unfinished only when the bytes have run out. Without
                // the return the loop would spin, as an unfinished body keeps it going on empty
                // input.
                if (stage_ != Stage::Header) {
                    return {};  // the packet goes on in the next piece
                }
                break;
        }
    }
    return {};
}

base::Error StreamReader::startBody() {
    current_.length = remaining_;
    // A PUBLISH's topic length first, then its topic and packet id; nothing for other packets.
    headNeed_ = current_.type == PacketType::Publish ? 2 : 0;
    topicLengthRead_ = false;
    if (current_.type != PacketType::Publish && remaining_ > maxControlBody_) {
        return base::Error(fmt::format("control packet of {} bytes from the broker", remaining_));
    }
    // Capped at 4096 because the length is only announced so far; a large body grows as its bytes
    // arrive.
    current_.body.reserve(std::min(remaining_, std::size_t{4096}));
    stage_ = Stage::Body;
    return {};
}

// Reads a PUBLISH in steps to decide on its payload before storing it. With QoS 1, topic a/b and
// 10 payload bytes the length is 17: headNeed_ is 2, then 2 + 3 + 2 = 7, which leaves 17 - 7 = 10
// to compare with the limit. Other packets have headNeed_ 0 and are simply collected.
base::Error StreamReader::takeBody(std::string_view* bytes, std::vector<Packet>* out) {
    for (;;) {
        if (stage_ == Stage::Body && current_.type == PacketType::Publish && headNeed_ > 0 &&
            current_.body.size() >= headNeed_) {
            if (!topicLengthRead_) {
                topicLengthRead_ = true;
                const int qos = (current_.flags >> 1) & 3;
                headNeed_ = 2 + readU16(current_.body, 0) + (qos > 0 ? 2 : 0);
                // The two together are the packet's whole length, 15 + 2 = 17 in the example. A
                // head that does not fit could never be completed, so it is refused at once. A
                // PUBLISH of under two bytes does not get this far and is refused by
                // decodePublish().
                if (headNeed_ > remaining_ + current_.body.size()) {
                    return base::Error("malformed PUBLISH (topic longer than the packet)");
                }
                continue;
            }
            const std::size_t topicLen = readU16(current_.body, 0);
            const std::string_view topic = std::string_view(current_.body).substr(2, topicLen);
            const std::size_t payload = current_.length - headNeed_;
            // Zero marks the head as done, so the limit is asked at most once per packet and the
            // rest is taken in larger pieces.
            headNeed_ = 0;
            if (payload > payloadLimit_(topic)) {
                current_.dropped = true;
                // From here the bytes are counted but not stored; the body keeps the head.
                stage_ = Stage::Skip;
            }
            continue;
        }
        if (remaining_ == 0) {
            out->push_back(std::move(current_));
            current_ = Packet{};
            stage_ = Stage::Header;
            return {};
        }
        if (bytes->empty()) {
            return {};
        }
        std::size_t take = std::min(remaining_, bytes->size());
        // Without this cap payload bytes would enter the body before the limit is known.
        if (stage_ == Stage::Body && headNeed_ > 0) {
            take = std::min(take, headNeed_ - current_.body.size());  // look at the head first
        }
        if (stage_ == Stage::Body) {
            current_.body.append(bytes->substr(0, take));
        }
        bytes->remove_prefix(take);
        remaining_ -= take;
    }
}

}  // namespace mqtt
