// The broker connection: the seam to the broker client, and the Connection that owns the
// client: connection loop, presence, and the subscriptions made again after every reconnection
// (the command topic and topic-bound handlers).
//
// Threads: the connection loop runs on the caller of Connection::run. Each broker client has a
// delivery thread that hands messages over one at a time in arrival order, and an on-connect
// thread that subscribes and announces the terminal online. Every topic-bound handler runs on an
// ordered queue of its own. Connection::goOffline stops them; no thread outlives its owner.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "config/config.h"
#include "config/live_config.h"
#include "mqtt/reconnect.h"
#include "platform/platform.h"

namespace gateway {

// ---- Broker client seam -----------------------------------------------------------------------

struct BrokerSettings {
    std::string url;
    std::string clientId;
    std::string username;  // credentials are sent only when the user name is not empty
    std::string password;
    std::string willTopic;  // empty: no will
    std::string willPayload;
    // False: the broker keeps the session (subscriptions, QoS-1 messages for the client while it
    // is away) for the client's own reconnections under the same identifier. True: the broker
    // drops whatever session the identifier had, and keeps none after this connection.
    bool cleanSession = false;
    std::chrono::seconds connectTimeout{30};
    // The wait before each of the client's own reconnections (null: the client's default).
    std::shared_ptr<mqtt::ReconnectStrategy> reconnect;
    // The largest payload taken in on a topic; a larger message is acknowledged, logged and
    // dropped before it is buffered whole. Null: kMaxMessageBytes on every topic.
    std::function<std::size_t(std::string_view topic)> payloadLimit;
    // The terminal's stop: every wait on the broker ends when it is requested, but that of
    // publishAtStop.
    std::stop_token stop;
};

// Larger than any command the service sends: such a message is not even decoded.
inline constexpr std::size_t kMaxCommandBytes = 64 * 1024;
// The limit on every other topic (a console's keystrokes, a paste).
inline constexpr std::size_t kMaxMessageBytes = std::size_t{2} << 20;

// The longest wait for the broker's answer to a subscribe, publish or disconnect.
inline constexpr std::chrono::seconds kBrokerWait{30};

// A QoS-1 publication already sent, its acknowledgement not yet awaited.
class Publication {
  public:
    virtual ~Publication() = default;
    // The broker's acknowledgement, or what ended the publication, within `limit`. Once.
    virtual base::Error wait(std::chrono::milliseconds limit) = 0;
};
// A publication already ended with `err` (none: acknowledged).
std::unique_ptr<Publication> finishedPublication(base::Error err);

// One MQTT 3.1.1 client over ws/wss. Every operation blocks until the broker answered, the
// client's own time-outs ran out or the given limit passed. Safe to call from any thread.
class BrokerClient {
  public:
    virtual ~BrokerClient() = default;
    // A publication whose acknowledgement is awaited later, by the handle: a sender of one
    // message at a time prepares its next one during the round trip. By default the publication
    // is made here, whole, and the handle only gives its outcome.
    virtual std::unique_ptr<Publication> startPublish(const std::string& topic, std::string payload,
                                                      bool retained);
    // Also returns (with an error) once `stop` is requested.
    virtual base::Error connect(std::stop_token stop) = 0;
    virtual base::Error subscribe(const std::string& topic) = 0;
    virtual base::Error unsubscribe(const std::string& topic) = 0;
    virtual base::Error publish(const std::string& topic, const std::string& payload, bool retained,
                                std::chrono::milliseconds limit = kBrokerWait) = 0;
    // The last message of a stop (the offline status): awaited for `limit` although the stop
    // has been requested. By default a publish.
    virtual base::Error publishAtStop(const std::string& topic, const std::string& payload,
                                      bool retained, std::chrono::milliseconds limit) {
        return publish(topic, payload, retained, limit);
    }
    virtual bool isConnected() const = 0;
    virtual void disconnect(std::chrono::milliseconds grace) = 0;
};

using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

// `onConnect` runs on a thread of the client's own after every successful connection (automatic
// reconnections included) and is handed the client itself; `onMessage` runs on the client's
// delivery thread and must not block.
struct ClientCallbacks {
    std::function<void(BrokerClient&)> onConnect;
    MessageHandler onMessage;
};
using ClientFactory =
    std::function<std::shared_ptr<BrokerClient>(const BrokerSettings&, ClientCallbacks)>;
// The real client (the mqtt module's, on an event loop of its own).
std::shared_ptr<BrokerClient> makeBrokerClient(const BrokerSettings& settings,
                                               ClientCallbacks callbacks);

// "ws://host:port/mqtt" when MqttNoTLS (port default 8083), else "wss://…" (default 8084).
std::string brokerUrl(const config::Config& cfg);

// ---- Connection -------------------------------------------------------------------------------

// Loop intervals; the program always uses the defaults, tests may shorten them.
struct Timing {
    std::chrono::seconds watchTick{60};
    std::chrono::seconds firstRetryDelay = mqtt::kFirstReconnectDelay;
    std::chrono::seconds maxRetryDelay = mqtt::kMaxLoopReconnectDelay;
    // How the loop waits for its delays and ticks: false once the stop came first. Tests replace
    // it to run the loop through its delays without waiting them out.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep = base::sleepFor;
};

class Connection {
  public:
    // Run at every watch tick on the loop's thread, with the client and the command topic of the
    // connection being watched.
    using PeriodicDuties =
        std::function<void(BrokerClient&, const std::string& commandTopic, std::stop_token)>;

    Connection(config::LiveConfig& cfg, Timing timing = {},
               const base::Clock& clock = base::systemClock(),
               ClientFactory factory = makeBrokerClient);
    ~Connection();

    // Both set before the first connection. Messages on the command topic go to `sink` on the
    // delivery thread.
    void setCommandSink(MessageHandler sink) { commandSink_ = std::move(sink); }
    void setPeriodicDuties(PeriodicDuties duties) { duties_ = std::move(duties); }
    // Run on the loop's thread before a reconnection that changed broker settings ask for.
    void setBeforeReconnect(std::function<void()> hook) { beforeReconnect_ = std::move(hook); }

    // Binds `topic` to `handler`: its messages go there, one at a time in arrival order, on a
    // queue of the topic's own. Subscribed now when connected, and again after every connection
    // until `unbind`. A later bind of the same topic replaces this one. The error is the
    // subscription's when it was made now.
    base::Error bind(const std::string& topic, MessageHandler handler, const void* owner = nullptr)
        EXCLUDES(mu_);
    // Ends the binding `owner` made; one made since by another owner stays.
    void unbind(const std::string& topic, const void* owner = nullptr) EXCLUDES(mu_);

    // The connection loop: connects, watches, reconnects after a growing delay; returns once
    // `stop` is requested, leaving the client for goOffline.
    void run(std::stop_token stop);
    // One connection's life; no error means `stop` was requested.
    base::Error connectAndWatch(std::stop_token stop);
    // The start of the stop path: a connection made from now on neither subscribes nor announces
    // the terminal online.
    void beginStop() EXCLUDES(mu_);
    // The end of the stop path: waits for an on-connect duty under way (so "online" never follows
    // "offline"), publishes the offline status when connected (a short grace: the will covers a
    // broker that does not answer), disconnects and drops the client, joining its threads.
    void goOffline(bool announce = true) EXCLUDES(mu_);

    // Asks the watch loop to reconnect at its next tick.
    void requestReconnect() EXCLUDES(mu_);
    // A stop cuts it short, and a resubscription cut so is not logged as failed.
    void resubscribe(BrokerClient& client, const std::string& topic, std::stop_token stop = {})
        EXCLUDES(mu_);
    std::int64_t lastResubAt() EXCLUDES(mu_);

    // Where the broker client stands: none (before the first connection, or once the stop has
    // dropped it), made but not connected, connected.
    enum class ClientState { None, Down, Up };
    ClientState clientState() EXCLUDES(mu_);
    // Every message the terminal sends outside the connection's own duties goes out here, on the
    // current client; the client is kept inside (nothing is copied but its reference). Without a
    // client nothing goes out and there is nobody to tell: no error. Otherwise the client's
    // answer, also when it is not connected (a sender that must not wait checks clientState).
    base::Error publish(const std::string& topic, const std::string& payload, bool retained,
                        std::chrono::milliseconds limit = kBrokerWait) EXCLUDES(mu_);
    // The same, started on the current client and awaited later; null without a client.
    std::unique_ptr<Publication> startPublish(const std::string& topic, std::string payload,
                                              bool retained) EXCLUDES(mu_);
    // The status message on the status topic, retained. `atStop`: the offline status of the
    // stop, awaited for `limit` although the stop has been requested. A failure is logged and
    // returned.
    base::Error publishStatusOn(BrokerClient& client, int status,
                                std::chrono::milliseconds limit = kBrokerWait, bool atStop = false);

    // ---- Command-topic subscription, for the update's self-check ----
    // True while the current client is connected and its subscription of the command topic
    // succeeded.
    bool commandTopicSubscribed() EXCLUDES(mu_);
    // Set before the first connection; run on the client's callback thread after each
    // successful subscription of the command topic. Must not block.
    void setAfterCommandSubscription(std::function<void()> hook) {
        afterCommandSubscription_ = std::move(hook);
    }

  private:
    std::shared_ptr<BrokerClient> currentClient() EXCLUDES(mu_);
    void subscribeCommandTopic(BrokerClient& client, const std::string& commandTopic,
                               std::stop_token stop) EXCLUDES(mu_);
    const BrokerClient* commandSubscribedOn_ GUARDED_BY(mu_) = nullptr;
    std::function<void()> afterCommandSubscription_;

    struct Binding {
        MessageHandler handler;
        std::shared_ptr<base::Lane> lane;
        const void* owner = nullptr;
    };

    void deliver(const std::string& topic, const std::string& payload) EXCLUDES(mu_);
    void onConnected(BrokerClient& client, const std::string& commandTopic, std::stop_token stop)
        EXCLUDES(mu_);
    void subscribeAll(BrokerClient& client, const std::string& commandTopic, std::stop_token stop)
        EXCLUDES(mu_);
    void joinRetiredLanes() EXCLUDES(mu_);
    void explainCertificateFailure(const base::Error& err);

    // The settings that end the session of `settings`' identifier: a clean session, no will.
    static BrokerSettings sessionEnding(BrokerSettings settings);
    // Keeps the identifier of a client being replaced, to clear its session before the next one.
    void giveUp(const BrokerSettings& settings);
    void clearGivenUpSessions(std::stop_token stop);
    // Connects once with `settings` (a clean session) and disconnects.
    base::Error clearSession(const BrokerSettings& settings, std::stop_token stop);

    config::LiveConfig& cfg_;
    Timing timing_;
    const base::Clock& clock_;
    ClientFactory factory_;
    MessageHandler commandSink_;
    PeriodicDuties duties_;
    std::function<void()> beforeReconnect_;
    bool certificateExplained_ = false;  // only the connection loop's thread reads or sets it
    // The connection loop thread's own: the delay between clients, and the identifiers given up
    // whose sessions are still to be cleared.
    mqtt::LoopReconnect backoff_;
    struct GivenUp {
        BrokerSettings settings;  // sessionEnding's
        int attempts = 0;
    };
    std::vector<GivenUp> givenUp_;

    base::Mutex mu_;
    std::shared_ptr<BrokerClient> client_ GUARDED_BY(mu_);
    BrokerSettings clientSettings_ GUARDED_BY(mu_);  // client_'s
    bool needReconnect_ GUARDED_BY(mu_) = false;
    std::int64_t lastResub_ GUARDED_BY(mu_) = 0;
    std::map<std::string, Binding> bindings_ GUARDED_BY(mu_);
    std::vector<std::shared_ptr<base::Lane>> retired_ GUARDED_BY(mu_);  // ended from inside
    // On-connect duties under way, and whether the stop path has begun: the offline status must
    // be the last one published.
    int connectDuties_ GUARDED_BY(mu_) = 0;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::condition_variable_any connectDutiesDone_;
};

}  // namespace gateway
