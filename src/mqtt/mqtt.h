// An MQTT 3.1.1 client over WebSocket (ws://, wss://) on one event-loop thread, in two layers:
//
//   codec   the packets the client sends and receives, and a stream reader that takes bytes in
//           pieces of any size (a packet split across WebSocket frames, several in one frame)
//           and bounds what it buffers before a packet is whole;
//   Client  the connection: transport (TCP with TCP_NODELAY, TLS with SNI and verification of
//           peer and host name, the WebSocket handshake with subprotocol "mqtt"), keep-alive,
//           packet ids, acknowledgements, automatic reconnection.
//
// Threads: a Client owns one thread that runs its event loop; every socket, timer and packet is
// handled there. Its public operations may be called from any other thread: they hand the work
// to the loop and block until the broker answered, the client's time-outs ran out, the given
// limit passed or the settings' stop was requested. Callbacks run on the loop thread and must not
// block. The destructor stops the loop and joins the thread; it must not run on the loop thread.
//
// Memory: what the client holds for one connection is bounded whatever the broker does. The
// reader takes no more bytes off the socket while the packets waiting to be sent (its own
// acknowledgements among them) pass kOutboxLimit, so a broker that sends without reading meets
// its own flow control, and the keep-alive ends a connection that stays stuck.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "mqtt/reconnect.h"

namespace mqtt {

// ---- Codec ------------------------------------------------------------------------------------

enum class PacketType : std::uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

// The largest remaining length the four-byte encoding can carry (256 MB).
inline constexpr std::size_t kMaxRemainingLength = 268435455;

struct ConnectOptions {
    std::string clientId;
    bool cleanSession = true;
    std::uint16_t keepAliveSeconds = 60;
    std::optional<std::string> username;  // the password is sent only with a user name
    std::string password;
    std::optional<std::string> willTopic;  // the will is QoS 1 and retained
    std::string willPayload;
};

// Each returns one whole packet, or an error for a field the protocol cannot carry (a string
// over 65535 bytes, a packet over 256 MB, a topic with a wildcard or a NUL).
base::Result<std::string> encodeConnect(const ConnectOptions& options);
base::Result<std::string> encodePublish(std::string_view topic, std::string_view payload, int qos,
                                        bool retain, std::uint16_t packetId);
base::Result<std::string> encodeSubscribe(std::uint16_t packetId, std::string_view filter, int qos);
base::Result<std::string> encodeUnsubscribe(std::uint16_t packetId, std::string_view filter);
std::string encodePuback(std::uint16_t packetId);
std::string encodePingreq();
std::string encodeDisconnect();

// A topic name a client may publish to (1..65535 bytes, valid UTF-8, no NUL, no wildcard), and
// a topic filter it may subscribe to ('#' only as the whole last level, '+' only as a whole
// level).
base::Error checkTopicName(std::string_view topic);
base::Error checkTopicFilter(std::string_view filter);

// One packet as read off the stream: the type, the four flag bits and the bytes after the fixed
// header. A PUBLISH whose payload was over the reader's limit has `dropped` set: `body` then
// holds only its variable header (topic and packet id) and `length` its whole remaining length.
struct Packet {
    PacketType type{};
    std::uint8_t flags = 0;
    std::string body;
    std::size_t length = 0;
    bool dropped = false;
};

struct Publish {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    bool dup = false;
    std::uint16_t packetId = 0;  // 0 for QoS 0
};

// The texts are the protocol's refusal reasons in words ("bad user name or password", ...).
base::Error decodeConnack(const Packet& p, bool* sessionPresent, std::uint8_t* returnCode);
std::string connackReason(std::uint8_t returnCode);
base::Error decodePublish(const Packet& p, Publish* out);
// PUBACK and UNSUBACK: the packet id.
base::Error decodeAck(const Packet& p, std::uint16_t* packetId);
base::Error decodeSuback(const Packet& p, std::uint16_t* packetId,
                         std::vector<std::uint8_t>* returnCodes);
base::Error checkPingresp(const Packet& p);

// Reads packets from a byte stream given in pieces. What it buffers is bounded: a packet other
// than PUBLISH may have at most `maxControlBody` bytes after its fixed header (larger is a
// protocol error); a PUBLISH whose payload is over `payloadLimit(topic)` is skipped as it
// arrives and handed on as `dropped`, so a flood of large messages never sits in memory whole.
class StreamReader {
  public:
    using PayloadLimit = std::function<std::size_t(std::string_view topic)>;
    explicit StreamReader(PayloadLimit payloadLimit, std::size_t maxControlBody = 1024);

    // Takes the next piece; whole packets are appended to `out`. After an error (malformed
    // length, a type or flags the protocol does not allow, a control packet over its bound) the
    // stream cannot be read on and every later call fails.
    base::Error feed(std::string_view bytes, std::vector<Packet>* out);

  private:
    enum class Stage { Header, Length, Body, Skip };
    base::Error startBody();
    base::Error takeBody(std::string_view* bytes, std::vector<Packet>* out);

    PayloadLimit payloadLimit_;
    const std::size_t maxControlBody_;
    Stage stage_ = Stage::Header;
    Packet current_;
    std::size_t remaining_ = 0;  // bytes of the current packet still to come
    std::size_t lengthShift_ = 0;
    std::size_t headNeed_ = 0;  // PUBLISH: bytes of variable header needed to know the topic
    bool topicLengthRead_ = false;
    base::Error failed_;
};

// ---- Client -----------------------------------------------------------------------------------

struct Settings {
    // ws://host:port/path or wss://host:port/path; mqtt://host:port (plain TCP) exists for tests
    // against brokers without a WebSocket listener. An IPv6 host is written in brackets.
    std::string url;
    ConnectOptions connect;
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds pingTimeout{10};
    // The wait before each of the client's own reconnection attempts (null: a ClientReconnect).
    std::shared_ptr<ReconnectStrategy> reconnect;
    // The largest payload taken in on a topic; a larger one is acknowledged and dropped.
    StreamReader::PayloadLimit payloadLimit = [](std::string_view) { return std::size_t{1} << 20; };
    // The owner's stop: once it is requested, every wait for the broker ends at once with an
    // error (connect, subscribe, unsubscribe, publish, a publication's wait), except that of
    // publishAtStop. The packets already handed over still go out.
    std::stop_token stop;
};

// What the packets waiting to be sent may take before the reader pauses (each counted with the
// bookkeeping it costs), and the share below which it reads again.
inline constexpr std::size_t kOutboxLimit = std::size_t{1} << 20;
inline constexpr std::size_t kOutboxResume = kOutboxLimit / 2;

struct Callbacks {
    // After every accepted connection, the client's automatic reconnections included.
    std::function<void()> onConnected;
    std::function<void(std::string topic, std::string payload)> onMessage;
    // A message over the payload limit, acknowledged and not kept.
    std::function<void(const std::string& topic, std::size_t bytes)> onDropped;
    // The end of an accepted connection that nobody asked for (not a disconnect, not the
    // client's destruction), with its reason: a malformed packet, the broker's close, the
    // keep-alive's time-out, a socket error. The client then connects again by itself.
    std::function<void(const base::Error& why)> onConnectionLost;
};

class Outcome;

class Client {
    class Loop;

  public:
    Client(Settings settings, Callbacks callbacks);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The first connection: no retry of its own. Once it succeeded, a lost connection is made
    // again by the client itself. Returns early (with an error) once `stop` is requested. A
    // server certificate that failed the checks gives an error of the kind Certificate, whose
    // message names the check.
    base::Error connect(std::stop_token stop);
    // QoS 1 each; the broker's acknowledgement is awaited for at most `limit`.
    base::Error subscribe(const std::string& filter, std::chrono::milliseconds limit);
    base::Error unsubscribe(const std::string& filter, std::chrono::milliseconds limit);
    // QoS 1: waits for the PUBACK.
    base::Error publish(const std::string& topic, const std::string& payload, bool retain,
                        std::chrono::milliseconds limit);
    // The same for the last message of a stop (the offline status): its wait ends only at the
    // PUBACK, an error or `limit`, also after the settings' stop was requested.
    base::Error publishAtStop(const std::string& topic, const std::string& payload, bool retain,
                              std::chrono::milliseconds limit);

    // A QoS-1 publication started without waiting, so the caller can prepare its next message
    // during the broker's round trip. Waited for once; one never waited for is forgotten when
    // its acknowledgement comes.
    class Publication {
      public:
        Publication(std::shared_ptr<Loop> loop, std::shared_ptr<Outcome> outcome);
        ~Publication();
        Publication(Publication&&) noexcept;
        Publication& operator=(Publication&&) noexcept;
        // The PUBACK, or the error that ended the publication, within `limit`.
        base::Error wait(std::chrono::milliseconds limit);

      private:
        std::shared_ptr<Loop> loop_;
        std::shared_ptr<Outcome> outcome_;
    };
    Publication startPublish(const std::string& topic, std::string payload, bool retain);

    bool isConnected() const;
    // Lets publications under way finish for up to `grace`, then sends DISCONNECT and closes the
    // WebSocket; no reconnection follows. Returns once the connection is closed.
    void disconnect(std::chrono::milliseconds grace);

  private:
    std::shared_ptr<Loop> loop_;
};

}  // namespace mqtt
