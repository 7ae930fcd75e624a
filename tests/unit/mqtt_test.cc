/*
 * Checks MQTT from the bytes upward: encoders and decoders against hex strings, the incremental
 * stream reader on streams cut in different places, then a real client, and last the reconnection
 * delays. The decoders take packets that a StreamReader has produced, so their tests feed it
 * first. The client tests talk over loopback TCP to a ScriptedBroker, which records each packet
 * and passes it to a script that answers on the broker's own thread. Test bodies follow progress
 * by waiting on condition variables in the broker, in Events or in RecordedEnds. Brokers and event
 * collectors are declared before the client, so the client is destroyed first, while what it
 * refers to still exists.
 */
#include "mqtt/mqtt.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "base/base.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

std::string hex(std::string_view bytes) {
    return base::hexEncode(bytes);
}

// Turns two hex digits into one byte, so "4002" gives 0x40 0x02. Spaces are not skipped here,
// unlike in the expected strings of the encoder table, and an odd last digit is ignored.
std::string unhex(std::string_view h) {
    std::string out;
    // Written as i + 1 < size because size() - 1 would wrap round to a huge value for an empty
    // string.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The expected bytes are written out by hand from the protocol's packet layouts.
TEST(MqttCodec, EncodesPacketsByteForByte) {
    // The options set just a topic and a payload for the will; its QoS 1 and retain bits in the
    // expected bytes come from the encoder or the option defaults.
    mqtt::ConnectOptions plain;
    plain.clientId = "c";
    mqtt::ConnectOptions full = plain;
    full.username = "u";
    full.password = "p";
    full.willTopic = "w";
    full.willPayload = "0";
    // How the expected bytes add up: the full CONNECT has length 0x19 = 25, which is 10 fixed
    // bytes plus five one-letter strings of 3 bytes each. Its flags 0xee are 0x80 user name + 0x40
    // password + 0x20 will retain + 0x08 will QoS 1 + 0x04 will + 0x02 clean session. The QoS 0
    // publish is given packet id 7, yet no id appears in its output, because QoS 0 carries none.
    const struct {
        const char* name;
        std::string got;
        const char* want;
    } cases[] = {
        {"connect, clean session, keep-alive 60", mqtt::encodeConnect(plain).value,
         "100d00044d5154540402003c000163"},
        {"connect with a QoS 1 retained will and credentials", mqtt::encodeConnect(full).value,
         "101900044d51545404ee003c0001630001770001300001750001 70"},
        {"publish QoS 1 retained", mqtt::encodePublish("a/b", "hi", 1, true, 0x0102).value,
         "3309000361 2f62010268 69"},
        {"publish QoS 0", mqtt::encodePublish("t", "", 0, false, 7).value, "3003000174"},
        {"subscribe QoS 1", mqtt::encodeSubscribe(10, "a/+", 1).value, "8208000a0003612f2b01"},
        {"unsubscribe", mqtt::encodeUnsubscribe(10, "a/#").value, "a207000a0003612f23"},
        {"puback", mqtt::encodePuback(0xfffe), "4002fffe"},
        {"pingreq", mqtt::encodePingreq(), "c000"},
        {"disconnect", mqtt::encodeDisconnect(), "e000"},
    };
    for (const auto& c : cases) {
        std::string want = c.want;
        // Some expected strings hold a space to set bytes apart; the encoder's hex has none, so it
        // goes before the comparison.
        std::erase(want, ' ');
        EXPECT_EQ(hex(c.got), want) << c.name;
    }
}

// The length is written seven bits a byte, lowest first, with the high bit meaning that another
// byte follows: 127 is 7f, 128 is 80 01, 16384 is 80 80 01. The table takes the values on both
// sides of each step to a longer form.
TEST(MqttCodec, RemainingLengthUsesOneToFourBytes) {
    // A QoS 0 publish to "t" has 3 bytes before its payload.
    const struct {
        std::size_t length;
        const char* header;
    } cases[] = {
        {3, "3003"},         {127, "307f"},         {128, "308001"},        {16383, "30ff7f"},
        {16384, "30808001"}, {2097151, "30ffff7f"}, {2097152, "3080808001"}};
    for (const auto& c : cases) {
        // The 3 bytes ahead of the payload are taken off so that the whole remaining length is
        // exactly c.length; the smallest case therefore has an empty payload.
        const auto packet = mqtt::encodePublish("t", std::string(c.length - 3, 'x'), 0, false, 0);
        ASSERT_FALSE(packet.error) << c.length;
        // Two hex digits stand for one byte, so half the header string's size is the number of
        // packet bytes to compare.
        EXPECT_EQ(hex(packet.value.substr(0, std::string_view(c.header).size() / 2)), c.header)
            << c.length;
        std::vector<mqtt::Packet> out;
        // A limit of 4 MiB lies above the largest payload here, 2097149 bytes, so no packet is
        // dropped for its size and the lengths compare directly.
        mqtt::StreamReader reader([](std::string_view) { return std::size_t{4} << 20; });
        ASSERT_FALSE(reader.feed(packet.value, &out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].length, c.length);
    }
    std::vector<mqtt::Packet> out;
    // These two readers get nothing but a header. The first announces 268435455 bytes and merely
    // waits for them, which is no error; the second has the continuation bit set in its fourth
    // length byte and must be refused.
    mqtt::StreamReader largest([](std::string_view) { return std::size_t{0}; });
    EXPECT_FALSE(largest.feed(unhex("30ffffff7f"), &out)) << "256 MB is the largest length";
    mqtt::StreamReader tooLong([](std::string_view) { return std::size_t{0}; });
    EXPECT_TRUE(tooLong.feed(unhex("30ffffffff01"), &out)) << "a fifth length byte";
}

TEST(MqttCodec, RefusesWhatTheProtocolCannotCarry) {
    EXPECT_TRUE(mqtt::encodePublish("a/#", "", 1, false, 1).error);
    // The explicit size 3 keeps the NUL in the string; built from the bare literal it would end at
    // "a", which is a valid topic.
    EXPECT_TRUE(mqtt::encodePublish(std::string("a\0b", 3), "", 1, false, 1).error);
    // Strings go out behind a 16-bit length, so 65535 bytes is the most that fits and 65536 is the
    // first size to refuse. The client id below meets the same bound.
    EXPECT_TRUE(mqtt::encodePublish(std::string(65536, 't'), "", 1, false, 1).error);
    mqtt::ConnectOptions o;
    o.clientId = std::string(65536, 'c');
    EXPECT_TRUE(mqtt::encodeConnect(o).error);
}

// A wildcard has to fill a whole level and '#' has to be the last one, which is why "wol/a#",
// "wol/#/x" and "wol/a+/b" fail even as filters. Text that is not well-formed UTF-8, or that holds
// a NUL, fails as both.
TEST(MqttTopics, NamesAndFilters) {
    const struct {
        std::string topic;
        bool name, filter;
    } cases[] = {
        {"wol/alice", true, true},
        {"wol/alice/Ssh/x-1_2/Up", true, true},
        {"", false, false},
        {"wol/+", false, true},
        {"wol/#", false, true},
        {"#", false, true},
        {"wol/a#", false, false},
        {"wol/#/x", false, false},
        {"wol/a+/b", false, false},
        {std::string("a\0b", 3), false, false},
        {"\xff\xfe", false, false},
        {"caf\xc3\xa9", true, true},
        {"\xed\xa0\x80", false, false},  // a UTF-16 surrogate
        {"\xc0\xaf", false, false},      // an overlong '/'
    };
    for (const auto& c : cases) {
        // The checks return an error that tests true when the topic is bad, so the negation gives
        // "valid". Failures print the topic as hex because some cases are not printable text.
        EXPECT_EQ(!mqtt::checkTopicName(c.topic), c.name) << hex(c.topic);
        EXPECT_EQ(!mqtt::checkTopicFilter(c.topic), c.filter) << hex(c.topic);
    }
}

TEST(MqttCodec, AcknowledgementsAndTheirRefusals) {
    const struct {
        const char* bytes;
        std::uint8_t code;
        const char* words;
    } connacks[] = {
        {"20020000", 0, "connection accepted"},
        {"20020001", 1, "connection refused: unacceptable protocol version"},
        {"20020002", 2, "connection refused: client identifier rejected"},
        {"20020003", 3, "connection refused: server unavailable"},
        {"20020004", 4, "connection refused: bad user name or password"},
        {"20020005", 5, "connection refused: not authorized"},
        {"20020009", 9, "connection refused: unknown return code 9"},
    };
    for (const auto& c : connacks) {
        std::vector<mqtt::Packet> out;
        mqtt::StreamReader reader([](std::string_view) { return std::size_t{100}; });
        ASSERT_FALSE(reader.feed(unhex(c.bytes), &out));
        // Starts as true so that the EXPECT_FALSE below proves decodeConnack wrote it, rather than
        // finding an untouched default.
        bool present = true;
        std::uint8_t code = 0;
        // A nonzero return code is not a decoding error: the packet is well formed, and the caller
        // learns of the refusal from the code.
        ASSERT_FALSE(mqtt::decodeConnack(out.at(0), &present, &code));
        EXPECT_FALSE(present);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(mqtt::connackReason(code), c.words);
    }
    std::vector<mqtt::Packet> out;
    mqtt::StreamReader reader([](std::string_view) { return std::size_t{100}; });
    // Four packets in one feed: a SUBACK for id 7 with failure code 0x80, a SUBACK for id 8
    // granting QoS 1, an UNSUBACK for id 9 and a PUBACK for id 1. The last two share decodeAck,
    // since both bodies are just a packet id.
    ASSERT_FALSE(reader.feed(unhex("9003000780"
                                   "90030008"
                                   "01"
                                   "b0020009"
                                   "40020001"),
                             &out));
    ASSERT_EQ(out.size(), 4u);
    std::uint16_t id = 0;
    std::vector<std::uint8_t> codes;
    ASSERT_FALSE(mqtt::decodeSuback(out[0], &id, &codes));
    EXPECT_EQ(id, 7);
    EXPECT_EQ(codes, std::vector<std::uint8_t>{0x80});
    // The vector still holds 0x80 from the first SUBACK, so comparing it with a single 1 also
    // shows that decodeSuback replaces the contents instead of appending.
    ASSERT_FALSE(mqtt::decodeSuback(out[1], &id, &codes));
    EXPECT_EQ(codes, std::vector<std::uint8_t>{1});
    ASSERT_FALSE(mqtt::decodeAck(out[2], &id));
    EXPECT_EQ(id, 9);
    ASSERT_FALSE(mqtt::decodeAck(out[3], &id));
    EXPECT_EQ(id, 1);

    // In order: a CONNACK body one byte short, a CONNACK with a reserved acknowledge flag set, a
    // SUBACK with no return code, a SUBACK with the undefined code 3, and a PUBACK with a byte too
    // many. Whether the reader or the decoder turns one down is left open.
    const char* malformed[] = {"200100", "20020200", "90020007", "9003000703", "4003000100"};
    for (const char* m : malformed) {
        std::vector<mqtt::Packet> got;
        mqtt::StreamReader r([](std::string_view) { return std::size_t{100}; });
        if (r.feed(unhex(m), &got) || got.empty()) {
            continue;  // refused by the reader already
        }
        bool present = false;
        std::uint8_t code = 0;
        const mqtt::Packet& p = got[0];
        const bool refused =
            p.type == mqtt::PacketType::Connack  ? bool(mqtt::decodeConnack(p, &present, &code))
            : p.type == mqtt::PacketType::Suback ? bool(mqtt::decodeSuback(p, &id, &codes))
                                                 : bool(mqtt::decodeAck(p, &id));
        EXPECT_TRUE(refused) << m;
    }
}

// Several packets of every kind a broker sends, as one stream.
std::string brokerStream() {
    // The order matters to the caller, which picks packets by index: 0 CONNACK, 1 the QoS 1
    // PUBLISH with id 5, 2 SUBACK, 3 the retained PUBLISH with an empty payload, 4 PINGRESP, 5
    // PUBACK.
    return unhex("20020000") + mqtt::encodePublish("wol/alice", "{\"code\":1}", 1, false, 5).value +
           unhex(
               "90030001"
               "01") +
           mqtt::encodePublish("t", "", 0, true, 0).value + unhex("d000") + unhex("40020002");
}

// One reader takes all the pieces, so a packet begun in one feed has to be finished from state
// kept until the next. The limit of 1000 exceeds both payloads in the stream. EXPECT is used
// because gtest's ASSERT macros need a function that returns void.
std::vector<mqtt::Packet> readAll(const std::vector<std::string>& pieces) {
    std::vector<mqtt::Packet> out;
    mqtt::StreamReader reader([](std::string_view) { return std::size_t{1000}; });
    for (const auto& piece : pieces) {
        EXPECT_FALSE(reader.feed(piece, &out));
    }
    return out;
}

TEST(MqttStreamReader, TakesPacketsInAnySplit) {
    const std::string stream = brokerStream();
    const auto whole = readAll({stream});
    ASSERT_EQ(whole.size(), 6u);
    mqtt::Publish first;
    ASSERT_FALSE(mqtt::decodePublish(whole[1], &first));
    EXPECT_EQ(first.topic, "wol/alice");
    EXPECT_EQ(first.payload, "{\"code\":1}");
    EXPECT_EQ(first.packetId, 5);
    EXPECT_EQ(first.qos, 1);
    mqtt::Publish retained;
    ASSERT_FALSE(mqtt::decodePublish(whole[3], &retained));
    EXPECT_TRUE(retained.retain);
    EXPECT_EQ(retained.payload, "");

    // Compares with the packets read from the uncut stream. A failed ASSERT leaves just this
    // lambda, and the remaining cuts are still tried.
    auto same = [&](const std::vector<mqtt::Packet>& got, const std::string& how) {
        ASSERT_EQ(got.size(), whole.size()) << how;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, whole[i].type) << how;
            EXPECT_EQ(got[i].flags, whole[i].flags) << how;
            EXPECT_EQ(got[i].body, whole[i].body) << how;
        }
    };
    // Runs from 1 to size - 1, so both pieces hold at least one byte and the cut falls in turn at
    // every inner position: after a type byte, inside a topic length, between two packets.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        same(readAll({stream.substr(0, cut), stream.substr(cut)}), "cut at " + std::to_string(cut));
    }
    std::vector<std::string> bytes;
    for (char c : stream) {
        bytes.emplace_back(1, c);
    }
    same(readAll(bytes), "byte by byte");
}

TEST(MqttStreamReader, SkipsAPayloadOverItsTopicsLimitAsItArrives) {
    mqtt::StreamReader reader([](std::string_view topic) {
        return topic == "cmd" ? std::size_t{10} : std::size_t{1000};
    });
    const std::string big = mqtt::encodePublish("cmd", std::string(5000, 'x'), 1, false, 3).value;
    const std::string fits = mqtt::encodePublish("cmd", "0123456789", 1, false, 4).value;
    const std::string other = mqtt::encodePublish("up", std::string(500, 'y'), 0, false, 0).value;
    std::vector<mqtt::Packet> out;
    // The encoded packet is 5010 bytes, a 3-byte header and 5007 after it, so it comes in eight
    // pieces; substr shortens the last one to 110. The limit has to be applied while the payload
    // is still arriving.
    for (std::size_t at = 0; at < big.size(); at += 700) {
        ASSERT_FALSE(reader.feed(big.substr(at, 700), &out));
    }
    // Both packets follow straight after the skipped one in a single feed, so the reader must have
    // stopped skipping at exactly the right byte or it would take payload for a header.
    ASSERT_FALSE(reader.feed(fits + other, &out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].dropped);
    // The length reported is that of the packet as announced: 2 + 3 for the topic, 2 for the
    // packet id and 5000 of payload. The body kept is the first 7 of those bytes.
    EXPECT_EQ(out[0].length, 5007u);
    EXPECT_EQ(out[0].body.size(), 7u) << "only the topic and the packet id are kept";
    mqtt::Publish dropped;
    ASSERT_FALSE(mqtt::decodePublish(out[0], &dropped));
    EXPECT_EQ(dropped.topic, "cmd");
    EXPECT_EQ(dropped.packetId, 3) << "still acknowledged";
    EXPECT_EQ(dropped.payload, "");
    EXPECT_FALSE(out[1].dropped) << "exactly at the limit";
    EXPECT_FALSE(out[2].dropped) << "another topic's limit";

    // An empty topic with QoS 0: its head is the length field alone (this once looped for ever).
    std::vector<mqtt::Packet> empty;
    // The reader itself accepts this packet, as its framing is sound; the empty topic is turned
    // down one step later, by decodePublish.
    ASSERT_FALSE(reader.feed(unhex("30020000"), &empty));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(mqtt::decodePublish(empty[0], &dropped)) << "an empty topic is refused";

    // A PUBLISH too short to hold its topic's length, then another packet: the head it waited
    // for must not limit the next one (this too once looped for ever).
    std::vector<mqtt::Packet> next;
    // The same reader goes on, and the bodiless PUBLISH is still handed out as next[0]. The SUBACK
    // after it must arrive whole, with its 3 bytes: id 7 and one return code.
    ASSERT_FALSE(reader.feed(unhex("3000"
                                   "9003000701"),
                             &next));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[1].type, mqtt::PacketType::Suback);
    EXPECT_EQ(next[1].body.size(), 3u);
}

TEST(MqttStreamReader, RefusesMalformedStreamsForGood) {
    // Several of these are refused before the packet is complete. The bytes 88 08 announce 8 + 8 *
    // 128 = 1032 bytes while just two follow, and the last case claims a topic of 65535 bytes
    // inside a 4-byte packet.
    const struct {
        const char* name;
        const char* bytes;
    } cases[] = {
        {"a CONNECT from the broker", "100c00044d5154540402003c0000"},
        {"PUBACK with flags", "42020001"},
        {"PUBLISH with QoS 3", "36050001740001"},
        {"a SUBSCRIBE from the broker", "8206000100017401"},
        {"type 0", "0000"},
        {"type 15", "f000"},
        {"a control packet over its bound", "9088080001"},
        {"a topic longer than its packet", "3004ffff7474"},
    };
    for (const auto& c : cases) {
        mqtt::StreamReader reader([](std::string_view) { return std::size_t{100}; });
        std::vector<mqtt::Packet> out;
        EXPECT_TRUE(reader.feed(unhex(c.bytes), &out)) << c.name;
        // The second feed is a valid PINGRESP. It must fail as well: once the framing is in doubt,
        // nothing in the stream marks where the next packet starts.
        EXPECT_TRUE(reader.feed(unhex("d000"), &out)) << c.name << ": the stream stays refused";
    }
}

// ---- The client against a scripted broker over plain TCP ---------------------------------------

struct RawPacket {
    std::uint8_t header = 0;
    std::string body;
    // The upper four bits of the first byte are the type; the lower four, the flags, stay in
    // header.
    mqtt::PacketType type() const { return static_cast<mqtt::PacketType>(header >> 4); }
};

// A broker that listens on 127.0.0.1, reads the client's packets plainly and answers as the test
// says. One connection at a time; each is served on a thread of its own.
class ScriptedBroker {
  public:
    using Script = std::function<void(ScriptedBroker&, const RawPacket&)>;
    using Socket = boost::asio::ip::tcp::socket;

    explicit ScriptedBroker(Script script) : script_(std::move(script)) {
        // Port 0 asks the system for a free port, so tests that run side by side do not collide.
        // The port chosen can be read back once the socket is bound, and url() hands it to the
        // client.
        const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
        acceptor_.open(loopback.protocol());
        acceptor_.bind(loopback);
        acceptor_.listen(4);
        address_ = acceptor_.local_endpoint();
        // Started last, when the socket already listens: a client may connect as soon as the
        // constructor returns, even if the thread has not yet reached accept.
        acceptor_thread_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedBroker() {
        {
            // The flag is set before the connection is dropped, under the lock that acceptLoop
            // holds while it tests the flag and publishes conn_. A connection being accepted now
            // is therefore either turned away there or visible to dropConnection; otherwise the
            // join below could wait on a read that nobody ends.
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        dropConnection();
        // A connection of the broker's own ends the accept under way, which then sees the stop.
        Socket waker(io_);
        boost::system::error_code ignored;
        waker.connect(address_, ignored);
        acceptor_thread_.join();
    }

    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(address_.port()); }

    // Called by scripts on the broker's thread and by test bodies on theirs. The lock keeps two
    // packets from mixing on the wire and keeps the socket alive during the write. With no
    // connection the bytes are discarded, and write errors are ignored.
    void send(std::string_view bytes) {
        std::lock_guard lock(mu_);
        if (conn_ != nullptr) {
            boost::system::error_code ignored;
            boost::asio::write(*conn_, boost::asio::buffer(bytes), ignored);
        }
    }
    void dropConnection() {
        std::lock_guard lock(mu_);
        if (conn_ != nullptr) {
            boost::system::error_code ignored;
            // Shuts down without closing: the read blocked in serve() returns, and the accepting
            // thread, which owns the socket, then clears conn_ and destroys it.
            conn_->shutdown(Socket::shutdown_both, ignored);
        }
    }
    // Waits until `n` packets of `type` have come (over all connections); false after 10 s.
    bool waitFor(mqtt::PacketType type, std::size_t n = 1) {
        std::unique_lock lock(mu_);
        // The count covers everything since the broker started, as received_ is never cleared, so
        // a packet that came before the call satisfies the wait at once.
        return changed_.wait_for(lock, 10s, [&] { return countLocked(type) >= n; });
    }
    // Returns a copy because the broker's thread may append while the caller goes through the
    // list.
    std::vector<RawPacket> received() {
        std::lock_guard lock(mu_);
        return received_;
    }
    int connections() {
        std::lock_guard lock(mu_);
        return connections_;
    }

  private:
    // The caller must hold mu_. It is not locked here because the wait predicate already runs
    // under it, and a std::mutex cannot be locked twice by one thread.
    std::size_t countLocked(mqtt::PacketType type) {
        return std::count_if(received_.begin(), received_.end(),
                             [&](const RawPacket& p) { return p.type() == type; });
    }

    void acceptLoop() {
        for (;;) {
            Socket conn(io_);
            boost::system::error_code ec;
            acceptor_.accept(conn, ec);
            if (ec) {
                return;
            }
            {
                std::lock_guard lock(mu_);
                if (stopping_) {
                    // The destructor's own connection normally ends here: it is accepted, the stop
                    // is seen, and it is neither served nor counted.
                    return;
                }
                conn_ = &conn;
                ++connections_;
            }
            // Serves on this same thread until the client goes away, so a further connection waits
            // in the listen queue meanwhile.
            serve(conn);
            // conn_ must be cleared under the lock before the socket leaves scope. Locals are
            // destroyed in reverse order, so the lock is released first and the socket goes after
            // it, when no other thread can still reach it.
            std::lock_guard lock(mu_);
            conn_ = nullptr;
        }
    }

    // False covers an orderly close, a reset and a shutdown alike; serve() takes each as the end
    // of the connection.
    static bool readExactly(Socket& conn, char* into, std::size_t n) {
        boost::system::error_code ec;
        return boost::asio::read(conn, boost::asio::buffer(into, n), ec) == n && !ec;
    }

    void serve(Socket& conn) {
        for (;;) {
            RawPacket p;
            char byte = 0;
            if (!readExactly(conn, &byte, 1)) {
                return;
            }
            p.header = static_cast<std::uint8_t>(byte);
            std::size_t length = 0;
            // Undoes the seven-bits-a-byte length: 80 01 gives 0 | 1 << 7 = 128. The mask comes
            // before the cast because char may be signed and a negative value would spread into
            // the upper bits.
            for (int shift = 0;; shift += 7) {
                if (!readExactly(conn, &byte, 1)) {
                    return;
                }
                length |= static_cast<std::size_t>(byte & 0x7F) << shift;
                if ((byte & 0x80) == 0) {
                    break;
                }
            }
            p.body.resize(length);
            if (length > 0 && !readExactly(conn, p.body.data(), length)) {
                return;
            }
            {
                std::lock_guard lock(mu_);
                received_.push_back(p);
            }
            changed_.notify_all();
            // Runs after mu_ is released, since scripts call send(), which locks it. The packet
            // has been recorded and announced by then, so waitFor() may return before the answer
            // has gone out.
            script_(*this, p);
        }
    }

    Script script_;
    boost::asio::io_context io_;                    // never run: the broker's calls all block
    boost::asio::ip::tcp::acceptor acceptor_{io_};  // the accepting thread's alone once it runs
    boost::asio::ip::tcp::endpoint address_;
    std::thread acceptor_thread_;
    std::mutex mu_;
    std::condition_variable changed_;
    Socket* conn_ = nullptr;  // the connection being served, on the accepting thread's stack
    int connections_ = 0;
    bool stopping_ = false;
    std::vector<RawPacket> received_;
};

// Accepts the connection and acknowledges what a broker acknowledges; SUBSCRIBE to "refused"
// gets 0x80.
void friendlyBroker(ScriptedBroker& b, const RawPacket& p) {
    // This is the packet id for SUBSCRIBE and UNSUBSCRIBE, the two cases that use it. For a packet
    // with no body substr(0, 2) just gives an empty string.
    const std::string id = p.body.substr(0, 2);
    switch (p.type()) {
        case mqtt::PacketType::Connect:
            b.send(unhex("20020000"));
            break;
        case mqtt::PacketType::Subscribe:
            b.send(unhex("9003") + id +
                   (p.body.find("refused") != std::string::npos ? "\x80" : "\x01"));
            break;
        case mqtt::PacketType::Unsubscribe:
            b.send(unhex("b002") + id);
            break;
        case mqtt::PacketType::Publish:
            // In a PUBLISH the id comes after the topic: for "wol/alice/Re", 12 bytes long, it is
            // at offset 2 + 12 = 14. Just the low byte of the topic's length is read, so topics
            // must stay under 256 bytes, and the publication must be QoS 1 to have an id at all.
            b.send(unhex("4002") + p.body.substr(2 + static_cast<std::uint8_t>(p.body[1]), 2));
            break;
        case mqtt::PacketType::Pingreq:
            b.send(unhex("d000"));
            break;
        default:
            break;
    }
}

// The friendly broker, except that it acknowledges no publication while `hold` is set.
auto holdingPublishAcks(const std::atomic<bool>& hold) {
    // The flag is held by reference, so it has to outlive the broker. It is read as each packet
    // arrives: clearing it later does not acknowledge a publication that was already passed over.
    return [&hold](ScriptedBroker& b, const RawPacket& p) {
        if (p.type() != mqtt::PacketType::Publish || !hold) {
            friendlyBroker(b, p);
        }
    };
}

// Gathers what the client's callbacks report, with one mutex and one condition for all of it, so
// that a test can wait for any combination. The callbacks keep a pointer to this object, which
// therefore has to outlive the client.
struct Events {
    std::mutex mu;
    std::condition_variable changed;
    int connected = 0;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::pair<std::string, std::size_t>> dropped;

    mqtt::Callbacks callbacks() {
        mqtt::Callbacks c;
        c.onConnected = [this] {
            std::lock_guard lock(mu);
            ++connected;
            changed.notify_all();
        };
        c.onMessage = [this](std::string topic, std::string payload) {
            std::lock_guard lock(mu);
            messages.emplace_back(std::move(topic), std::move(payload));
            changed.notify_all();
        };
        c.onDropped = [this](const std::string& topic, std::size_t bytes) {
            std::lock_guard lock(mu);
            dropped.emplace_back(topic, bytes);
            changed.notify_all();
        };
        return c;
    }
    // `done` is called with mu held: it may read the fields directly but must not lock mu itself.
    // The result is false if the condition has not come true within 10 s.
    bool waitUntil(const std::function<bool()>& done) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 10s, done);
    }
};

mqtt::Settings settingsFor(const ScriptedBroker& b) {
    mqtt::Settings s;
    s.url = b.url();
    s.connect.clientId = "tarmo_wol_test";
    s.connect.willTopic = "wol/alice/Status/j";
    s.connect.willPayload = "{\"status\":0}";
    // The low limit on "wol/alice" is what makes a 100-byte payload oversized there while the same
    // size passes on other topics.
    s.payloadLimit = [](std::string_view topic) { return topic == "wol/alice" ? 64u : 4096u; };
    return s;
}

TEST(MqttClient, ConnectsSubscribesPublishesAndAcknowledges) {
    ScriptedBroker broker(friendlyBroker);
    Events events;
    mqtt::Client client(settingsFor(broker), events.callbacks());
    ASSERT_FALSE(client.connect({}));
    EXPECT_TRUE(client.isConnected());
    ASSERT_TRUE(events.waitUntil([&] { return events.connected == 1; }));

    EXPECT_FALSE(client.subscribe("wol/alice", 5s));
    const base::Error refused = client.subscribe("refused", 5s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.message(), "subscription refused by the broker");
    EXPECT_FALSE(client.unsubscribe("wol/alice", 5s));
    EXPECT_FALSE(client.publish("wol/alice/Re", "{\"msg\":\"ok\"}", false, 5s));
    EXPECT_TRUE(client.publish("wol/#", "x", false, 5s)) << "a wildcard is refused before sending";

    broker.send(mqtt::encodePublish("wol/alice", "{\"code\":100001}", 1, false, 77).value);
    broker.send(mqtt::encodePublish("wol/alice", std::string(100, 'x'), 1, false, 78).value);
    broker.send(
        mqtt::encodePublish("wol/alice/Ssh/s/Up", std::string(100, 'y'), 0, false, 0).value);
    // The oversized packet was sent between the two that are delivered, and one connection keeps
    // their order. So once the second message is in, the drop has been reported too and can be
    // checked without a wait of its own.
    ASSERT_TRUE(events.waitUntil([&] { return events.messages.size() == 2; }));
    EXPECT_EQ(events.messages[0],
              std::make_pair(std::string("wol/alice"), std::string("{\"code\":100001}")));
    EXPECT_EQ(events.messages[1].first, "wol/alice/Ssh/s/Up");
    ASSERT_EQ(events.dropped.size(), 1u);
    // The size told is that of the whole packet: 2 + 9 for the topic, 2 for the id and 100 of
    // payload make 113.
    EXPECT_EQ(events.dropped[0], std::make_pair(std::string("wol/alice"), std::size_t{113}));
    ASSERT_TRUE(broker.waitFor(mqtt::PacketType::Puback, 2)) << "QoS 1 deliveries are acknowledged";
    std::vector<std::string> acks;
    for (const auto& p : broker.received()) {
        if (p.type() == mqtt::PacketType::Puback) {
            acks.push_back(hex(p.body));
        }
    }
    // 0x4d and 0x4e are the ids 77 and 78. Without an acknowledgement for the dropped delivery a
    // broker would keep it as undelivered.
    EXPECT_EQ(acks, (std::vector<std::string>{"004d", "004e"})) << "the oversized one too";

    client.disconnect(100ms);
    EXPECT_FALSE(client.isConnected());
    ASSERT_TRUE(broker.waitFor(mqtt::PacketType::Disconnect));
    const auto first = broker.received().front();
    EXPECT_EQ(first.type(), mqtt::PacketType::Connect);
    // Flags 0x2e are 0x20 will retain + 0x08 will QoS 1 + 0x04 will + 0x02 clean session, and
    // 0x003c is the default keep-alive of 60 s, which settingsFor leaves alone.
    EXPECT_EQ(hex(first.body.substr(0, 10)), "00044d515454042e003c")
        << "will, QoS 1, retained, clean";
    EXPECT_TRUE(client.publish("wol/alice/Re", "late", false, 1s)) << "nothing after the close";
}

TEST(MqttClient, ARefusedConnectionSaysWhyInWords) {
    ScriptedBroker broker([](ScriptedBroker& b, const RawPacket& p) {
        if (p.type() == mqtt::PacketType::Connect) {
            b.send(unhex("20020004"));
        }
    });
    Events events;
    mqtt::Client client(settingsFor(broker), events.callbacks());
    const base::Error err = client.connect({});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "connection refused: bad user name or password");
    EXPECT_EQ(events.connected, 0);
    EXPECT_EQ(broker.connections(), 1) << "the first connection is not retried by the client";

    mqtt::Settings nowhere;
    nowhere.url = "ws://127.0.0.1:1/mqtt";
    mqtt::Client unreachable(nowhere, {});
    const base::Error refusedTcp = unreachable.connect({});
    ASSERT_TRUE(refusedTcp);
    EXPECT_THAT(refusedTcp.message(), testing_support::systemMessage(
                                          "cannot connect to 127.0.0.1:1: ", "Connection refused"));

    // Same host and port as above but another scheme. The different message shows that the address
    // is turned down for its scheme rather than after a failed connect.
    mqtt::Settings odd;
    odd.url = "http://127.0.0.1:1/mqtt";
    EXPECT_EQ(mqtt::Client(odd, {}).connect({}).message(),
              "unsupported broker address http://127.0.0.1:1/mqtt");
}

TEST(MqttClient, ALostConnectionIsMadeAgainByTheClient) {
    ScriptedBroker broker(friendlyBroker);
    Events events;
    mqtt::Client client(settingsFor(broker), events.callbacks());
    ASSERT_FALSE(client.connect({}));
    broker.dropConnection();
    // The count is 1 from the first connect and 2 once the client has reconnected on its own; the
    // test makes no second connect() call.
    ASSERT_TRUE(events.waitUntil([&] { return events.connected == 2; }))
        << "on-connect runs again after the client's own reconnection";
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(broker.connections(), 2);
    EXPECT_FALSE(client.publish("wol/alice/Re", "again", false, 5s));
}

TEST(MqttClient, AnUnansweredPingEndsTheConnection) {
    ScriptedBroker broker([](ScriptedBroker& b, const RawPacket& p) {
        if (p.type() != mqtt::PacketType::Pingreq) {
            friendlyBroker(b, p);
        }
    });
    Events events;
    mqtt::Settings s = settingsFor(broker);
    // One second each for keep-alive and answer bring the ping, the time-out and the reconnection
    // within the 10 s waits. The TCP connection stays open throughout, so the missing PINGRESP is
    // the client's only sign of trouble.
    s.connect.keepAliveSeconds = 1;
    s.pingTimeout = 1s;
    mqtt::Client client(s, events.callbacks());
    ASSERT_FALSE(client.connect({}));
    ASSERT_TRUE(broker.waitFor(mqtt::PacketType::Pingreq));
    ASSERT_TRUE(events.waitUntil([&] { return events.connected == 2; }))
        << "the silent connection was given up and made again";
}

TEST(MqttClient, AStopEndsAConnectionAttemptAtOnce) {
    ScriptedBroker broker([](ScriptedBroker&, const RawPacket&) {});  // never answers CONNECT
    mqtt::Client client(settingsFor(broker), {});
    std::stop_source stop;
    std::thread stopper([&] {
        // Waiting for the CONNECT first ensures that the stop meets an attempt already waiting for
        // its CONNACK, not one that has yet to begin.
        ASSERT_TRUE(broker.waitFor(mqtt::PacketType::Connect));
        stop.request_stop();
    });
    const base::Error err = client.connect(stop.get_token());
    stopper.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "connection attempt cancelled");
    EXPECT_FALSE(client.isConnected());
}

// Once the owner's stop is requested, no wait for a broker that does not answer holds the caller:
// subscriptions and publications end at once, but the stop's own last message still gets its
// limit (this broker acknowledges only the status topic).
TEST(MqttClient, TheStopEndsEveryWaitButThatOfTheLastMessage) {
    ScriptedBroker broker([](ScriptedBroker& b, const RawPacket& p) {
        // "Status" is looked for in topic and payload together; the payloads spell it "status", so
        // the topic decides. A PUBLISH to another topic gets no answer, nor does a SUBSCRIBE.
        if (p.type() == mqtt::PacketType::Connect ||
            (p.type() == mqtt::PacketType::Publish && p.body.find("Status") != std::string::npos)) {
            friendlyBroker(b, p);
        }
    });
    std::stop_source stop;
    mqtt::Settings s = settingsFor(broker);
    s.stop = stop.get_token();
    mqtt::Client client(s, {});
    ASSERT_FALSE(client.connect({}));
    base::Error waited;
    std::thread subscriber([&] { waited = client.subscribe("wol/alice", 600s); });
    // The SUBSCRIBE must have arrived before the stop, so that the stop interrupts a wait under
    // way. With a limit of 600 s the test would hang visibly if it did not. `waited` is read after
    // the join, when its thread has finished writing it.
    ASSERT_TRUE(broker.waitFor(mqtt::PacketType::Subscribe));
    stop.request_stop();
    subscriber.join();
    EXPECT_EQ(waited.message(), "stopped before the broker answered");
    // This one starts after the stop: the packet still goes out, and the wait then ends without
    // using its limit.
    EXPECT_EQ(client.publish("wol/alice/Re", "{}", false, 600s).message(),
              "stopped before the broker answered");
    EXPECT_FALSE(client.publishAtStop("wol/alice/Status/j", "{\"status\":0}", true, 5s));
    // Nobody acknowledges this topic, so the call runs out its own 100 ms. The time-out message,
    // unlike the two above, shows that the stop did not cut it short.
    EXPECT_EQ(client.publishAtStop("wol/alice/Re", "{}", false, 100ms).message(),
              "timed out waiting for the broker");
    ASSERT_TRUE(broker.waitFor(mqtt::PacketType::Publish, 3)) << "each still went out";
}

// A connection that ends by itself (here a packet of a reserved type) is told once, with why;
// the client's own reconnection follows, and a disconnect asked for is not told.
TEST(MqttClient, AnEndNobodyAskedForIsToldOnceWithItsReason) {
    ScriptedBroker broker([](ScriptedBroker& b, const RawPacket& p) {
        // The SUBACK is written first, on the same thread and connection, so the subscription
        // succeeds before the reserved type 15 ends the connection.
        friendlyBroker(b, p);
        if (p.type() == mqtt::PacketType::Subscribe) {
            b.send(unhex("f000"));
        }
    });
    Events events;
    std::vector<std::string> lost;
    mqtt::Callbacks callbacks = events.callbacks();
    callbacks.onConnectionLost = [&](const base::Error& why) {
        // Shares the mutex and condition of Events, so that `lost` is guarded together with the
        // counters.
        std::lock_guard lock(events.mu);
        lost.push_back(why.message());
        events.changed.notify_all();
    };
    mqtt::Client client(settingsFor(broker), callbacks);
    ASSERT_FALSE(client.connect({}));
    EXPECT_FALSE(client.subscribe("wol/alice", 5s)) << "its SUBACK comes before the bad packet";
    ASSERT_TRUE(events.waitUntil([&] { return events.connected == 2; }));
    client.disconnect(100ms);
    std::lock_guard lock(events.mu);
    // Two connections have ended by now, but the list has one entry: the end asked for by
    // disconnect() adds none.
    EXPECT_EQ(lost, (std::vector<std::string>{
                        "protocol error: unexpected packet from the broker (type 15, flags 0x0)"}));
}

// The console relay starts a chunk's publication and prepares the next while the broker answers:
// the started one is on the wire before its wait, ends with its own acknowledgement, and is
// waited for once.
TEST(MqttClient, AStartedPublicationIsSentBeforeItsWaitAndEndsWithItsAck) {
    std::atomic<bool> holdAcks{true};
    ScriptedBroker broker(holdingPublishAcks(holdAcks));
    mqtt::Client client(settingsFor(broker), {});
    ASSERT_FALSE(client.connect({}));
    auto started = client.startPublish("wol/alice/Ssh/s/Down", "{\"seq\":1}", false);
    ASSERT_TRUE(broker.waitFor(mqtt::PacketType::Publish)) << "sent without a wait";
    // The wait must fail here. The script has passed this publication over for good, so it stays
    // unacknowledged even after the flag is cleared.
    EXPECT_TRUE(started.wait(50ms)) << "no acknowledgement yet";
    holdAcks = false;
    auto second = client.startPublish("wol/alice/Ssh/s/Down", "{\"seq\":2}", false);
    // Ends although the earlier publication is still open, so the acknowledgement is matched by
    // packet id and not by the order of sending.
    EXPECT_FALSE(second.wait(5s));
    const base::Error again = second.wait(5s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.message(), "no publication under way");
    auto refused = client.startPublish("wol/+/Down", "x", false);
    // startPublish has no error of its own to return, so a refusal made before sending is told by
    // the wait. The message is compared to make sure that this is not simply a time-out.
    const base::Error wildcard = refused.wait(5s);
    ASSERT_TRUE(wildcard) << "a wildcard is refused before sending";
    EXPECT_NE(wildcard.message(), "timed out waiting for the broker");
}

TEST(MqttClient, DisconnectLetsAPublicationUnderWayFinish) {
    std::atomic<bool> holdAcks{true};
    ScriptedBroker broker(holdingPublishAcks(holdAcks));
    mqtt::Client client(settingsFor(broker), {});
    ASSERT_FALSE(client.connect({}));
    std::thread publisher(
        [&] { EXPECT_FALSE(client.publish("wol/alice/Status/j", "{\"status\":0}", true, 5s)); });
    // The publication must be on the wire before disconnect() is called, otherwise it could be
    // turned away as coming after the close.
    ASSERT_TRUE(broker.waitFor(mqtt::PacketType::Publish));
    std::thread acker([&] {
        std::this_thread::sleep_for(50ms);  // the disconnect below is already waiting
        holdAcks = false;
        // Sent by hand, because the script has already let the PUBLISH go by. It relies on the
        // client giving its first publication the packet id 1. Should disconnect() not wait for
        // it, the publisher's expectation would fail.
        broker.send(unhex("40020001"));
    });
    client.disconnect(5s);
    publisher.join();
    acker.join();
    ASSERT_TRUE(broker.waitFor(mqtt::PacketType::Disconnect));
}

// ---- Reconnection delays ------------------------------------------------------------------------

// Records how each connection ended and answers with a short delay.
class RecordedEnds final : public mqtt::ReconnectStrategy {
  public:
    // Called by the client when a connection has ended, while the test waits in first(), hence the
    // lock. The short delay keeps the reconnection quick.
    std::chrono::milliseconds nextDelay(mqtt::ConnectionEnd end) override {
        {
            std::lock_guard lock(mu_);
            ends_.push_back(end);
        }
        changed_.notify_all();
        return 10ms;
    }
    // The first `n` ends, once they came (fewer after 10 s).
    std::vector<mqtt::ConnectionEnd> first(std::size_t n) {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, 10s, [&] { return ends_.size() >= n; });
        // min() keeps the range inside the vector when the wait has timed out. Later ends are left
        // out, since the client goes on reconnecting and may record more.
        return {ends_.begin(),
                ends_.begin() + static_cast<std::ptrdiff_t>(std::min(n, ends_.size()))};
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<mqtt::ConnectionEnd> ends_;
};

// A CONNACK proves nothing: only a connection on which a subscription was granted and one more
// request answered counts as held.
TEST(MqttClient, AConnectionHoldsOnlyOnceSubscribedAndAnsweredOnceMore) {
    using End = mqtt::ConnectionEnd;
    struct Case {
        const char* name;
        bool subscribe;
        bool publish;
        End want;
    } cases[] = {
        {"dropped just after CONNACK", false, false, End::DroppedEarly},
        {"dropped just after the SUBACK", true, false, End::DroppedEarly},
        {"subscribed and a publication acknowledged", true, true, End::Held},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBroker broker(friendlyBroker);
        mqtt::Settings s = settingsFor(broker);
        // Shared so that the test can still read the ends after the settings, with their own
        // reference, have gone to the client.
        auto ends = std::make_shared<RecordedEnds>();
        s.reconnect = ends;
        mqtt::Client client(s, {});
        ASSERT_FALSE(client.connect({}));
        // The SUBACK alone is not enough to hold; the publication's acknowledgement is the further
        // answer. Both calls return after the broker's reply, so the drop below cannot overtake
        // it.
        if (c.subscribe) {
            ASSERT_FALSE(client.subscribe("wol/alice", 5s));
        }
        if (c.publish) {
            ASSERT_FALSE(client.publish("wol/alice/Status/j", "{\"status\":1}", true, 5s));
        }
        broker.dropConnection();
        EXPECT_EQ(ends->first(1), (std::vector<End>{c.want}));
    }
}

TEST(Reconnect, DelaysDoubleAndStartAgainOnlyAfterAConnectionThatHeld) {
    using End = mqtt::ConnectionEnd;
    mqtt::ClientReconnect client(8s);
    std::vector<long long> got;
    ::testing::internal::CaptureStderr();
    // Traced with the 8 s cap: NeverUp gives 1, the early drops give 2, 4, 8 and 8 again at the
    // cap, Held goes back to 1 at once, and the NeverUp after it doubles to 2.
    for (End end : {End::NeverUp, End::DroppedEarly, End::DroppedEarly, End::DroppedEarly,
                    End::DroppedEarly, End::Held, End::NeverUp}) {
        got.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(client.nextDelay(end)).count());
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, (std::vector<long long>{1, 2, 4, 8, 8, 1, 2}));
    EXPECT_NE(log.find("[MQTT] 客户端自动重连：8 秒后再试（上次连接在订阅并得到往返应答前就断开，"
                       "不算稳定连接，间隔不重置）\n"),
              std::string::npos)
        << log;
    // A delay of 1 s is given twice, for the first NeverUp and for Held; the reason in the
    // brackets ties this line to Held.
    EXPECT_NE(log.find("[MQTT] 客户端自动重连：1 秒后再试（上次连接已订阅并得到往返应答，间隔从 1 "
                       "秒重新开始）\n"),
              std::string::npos)
        << log;

    // Doubles from 1 s up to its cap: after 32 would come 64, which is cut to 60. This one takes
    // no connection end; it starts again when watchPeriodHeld() is called, so the eighth delay is
    // 1.
    mqtt::LoopReconnect loop(1s, 60s);
    std::vector<long long> between;
    for (int i = 0; i < 7; ++i) {
        between.push_back(loop.nextDelay().count());
    }
    loop.watchPeriodHeld();
    between.push_back(loop.nextDelay().count());
    EXPECT_EQ(between, (std::vector<long long>{1, 2, 4, 8, 16, 32, 60, 1}));
}

}  // namespace
