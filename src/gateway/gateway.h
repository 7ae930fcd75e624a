// The gateway: four parts with one job each.
//
//   LiveConfig  the configuration record shared by every thread (snapshot, change, save);
//   Connection  the broker connection: connection loop, presence, and the subscriptions that are
//               made again after every reconnection (the command topic and topic-bound handlers);
//   DeviceSync  the terminal-information upload, the terminal secret and the broker-settings
//               refresh, run by the connection loop's periodic duties and by the upload command;
//   Router      the command table (code, credential type and what it covers, lane), each
//               code's decoder and handler, the envelope checks, the credential check before
//               the handler, and the replies (the handler's returned answer).
//
// Threads: the connection loop runs on the caller of Connection::run. Each broker client has a
// delivery thread that hands messages over one at a time in arrival order, and an on-connect
// thread that subscribes and announces the terminal online. The delivery thread only decodes,
// checks and routes: every command runs on the lane its table entry names (one worker thread
// per lane, jobs in arrival order), every topic-bound handler on an ordered queue of its own.
// Whoever owns these objects stops them (Router::stop, DeviceSync::stop, Connection::goOffline)
// before destroying them; no thread outlives its owner.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "mqtt/reconnect.h"
#include "platform/platform.h"
#include "sysinfo/sysinfo.h"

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
std::string brokerURL(const config::Config& cfg);

// Whole seconds in Go's duration form: "1s", "32s", "1m0s", "1h0m0s".
std::string goDuration(std::chrono::seconds d);

// ---- Live configuration -----------------------------------------------------------------------

// The one configuration record after start-up. Every reader takes a copy; every change is made
// under the lock; saves write a copy.
class LiveConfig {
  public:
    // `file` is where saves go (empty: config.json beside the program).
    explicit LiveConfig(config::Config initial = {}, std::string file = "")
        : cfg_(std::move(initial)), file_(std::move(file)) {}

    config::Config snapshot() const EXCLUDES(mu_);
    // Runs `edit` on the record under the lock and returns a copy of the result. `edit` must not
    // block.
    config::Config change(const std::function<void(config::Config&)>& edit) EXCLUDES(mu_);
    void replace(config::Config cfg) EXCLUDES(mu_);
    // Writes the record as it is now to the file. Saves take turns (they share the file's
    // temporary), so a save made after a change never leaves an older record in the file.
    base::Error save() const EXCLUDES(saveMu_);

  private:
    mutable base::Mutex mu_;
    config::Config cfg_ GUARDED_BY(mu_);
    mutable base::Mutex saveMu_;
    const std::string file_;
};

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

    Connection(LiveConfig& cfg, Timing timing = {}, const base::Clock& clock = base::systemClock(),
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

    LiveConfig& cfg_;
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

// ---- Commands ---------------------------------------------------------------------------------

struct ServerCode {
    std::int32_t code = 0;
    std::string msg;
    std::string serverToken;
    std::string serverTokenV2;
    std::int64_t serverTime = 0;
    // serverTokenV2 when set, else serverToken.
    const std::string& token() const { return serverTokenV2.empty() ? serverToken : serverTokenV2; }
};

// A command's envelope, with the whole message kept for the fields each feature decodes itself.
struct Command {
    std::int32_t code = 0;
    std::string type;
    std::string machineCode;
    std::string user;
    std::string sign;
    std::string signV2;
    std::int64_t time = 0;
    ServerCode server;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
};

// The envelope of a message; a value of the wrong type or an integer out of range fails the
// whole message.
base::Error decodeCommand(const std::string& payload, Command* out);

// HMAC-SHA256 over "user_key_time" keyed with `key`, compared in constant time.
bool verifyUserSignWith(const std::string& key, const std::string& user,
                        const std::string& signature, std::int64_t timeMillis);
// HMAC-SHA256 over "type|user|jiqima[|mac lower-cased]|serverTime" keyed with the terminal
// secret, compared in constant time. False without a secret or token.
bool verifyServerToken(const config::Config& cfg, const std::string& type, const std::string& mac,
                       std::int64_t serverTime, const std::string& token);

// The command codes.
inline constexpr std::int32_t kWakeCode = 100001;
inline constexpr std::int32_t kUploadCode = 100002;
inline constexpr std::int32_t kSshOpenCode = 100010;
inline constexpr std::int32_t kTaskSyncCode = 100020;
inline constexpr std::int32_t kTaskDeleteCode = 100021;
inline constexpr std::int32_t kUpgradeCode = 100040;

// Where a command's work runs. Commands of one lane run one at a time in arrival order, so their
// replies keep that order; a slow command holds only its own lane.
enum class LaneId { Device, Wake, Tasks, Console, Update };

// What a server credential is made over besides its type, the account, the terminal and its
// time.
enum class Covers { Nothing, Mac };

// One row of the command table.
struct CommandSpec {
    std::int32_t code;
    const char* credentialType;  // the server credential's type
    Covers covers;
    const char* credentialFailureReply;
    const char* expiryReply;
    LaneId lane;
    // A credential that may be used once: a second command with the same one is answered as
    // expired (the credential covers none of the command's own fields, so a copy could carry
    // others).
    bool singleUse = false;
};
// The row of `code`, or nullptr for a code the terminal does not know.
const CommandSpec* commandSpec(std::int32_t code);

// The longest record of used credentials read at start. The ledger never writes a longer one:
// fresh records take at most half of it (some 70,000 commands of five minutes; a record is
// about 110 bytes), and the file is compacted before it would pass it.
inline constexpr std::size_t kMaxUsedCredentialsBytes = 16 * 1024 * 1024;

// Keys that serve once while their moment is within the five-minute command window, kept in a
// file so a restart does not forget them. The file is a log: a header line, then one record a
// line ("<unix ms> <key> <checksum>"), each claim appended and flushed to the disk before the
// claimant hears that it may act, so a crash never forgets a command that was carried out. It
// is compacted (the fresh records written anew beside it, then renamed over it) at start and
// whenever the records no longer fresh take half of it. A record that does not end its line or
// whose checksum fails (a write torn by a power cut) is left out at start; the others are read.
// A file of the earlier form ("<unix ms> <key>" a line, written whole) is read as well.
//
// Threads: claims come from any thread; the file is written on the ledger's own writer, which
// gathers the claims that arrive while it writes into one append.
class OnceLedger {
  public:
    enum class Claim {
        Fresh,     // noted: the key is the claimant's
        Repeated,  // claimed before, and its moment is still fresh
        Full,      // the fresh records fill their share of the file: refused until some expire
    };

    // `maxFileBytes` is the read bound of the file and so the most it is let grow to.
    OnceLedger(std::string file, const base::Clock& clock,
               platform::FileOps& ops = platform::realFileOps(),
               std::size_t maxFileBytes = kMaxUsedCredentialsBytes);
    ~OnceLedger();
    OnceLedger(const OnceLedger&) = delete;
    OnceLedger& operator=(const OnceLedger&) = delete;

    // For a Fresh claim, `onDisk` (when given) runs on the writer once the record is on the
    // disk, or writing it failed (logged), in the order of the claims; after `stop`, never.
    // `key` is one line of text without a line break.
    Claim claim(const std::string& key, std::int64_t atMillis,
                std::function<void()> onDisk = nullptr) EXCLUDES(mu_);
    // Runs `then` once every claim made so far is on the disk and its `onDisk` has run: at
    // once on the caller's thread when none is waiting, else on the writer after them. Keeps
    // the claimant's other work in its order among the claims; after `stop`, never.
    void afterClaims(std::function<void()> then) EXCLUDES(mu_);
    // A claim that returns once its record is on the disk (or the ledger stopped).
    Claim claimDurably(const std::string& key, std::int64_t atMillis) EXCLUDES(mu_);
    // Blocks until every claim made so far is written and its `onDisk` has run.
    void drain();
    // Writes what is still queued, joins the writer and closes the file.
    void stop() EXCLUDES(mu_);

  private:
    Claim note(const std::string& key, std::int64_t atMillis, std::function<void()> onDisk,
               std::uint64_t* seq) EXCLUDES(mu_);
    // Queues the writer unless it is queued already.
    void queueFlushLocked() REQUIRES(mu_);
    void load();
    void forgetStaleLocked(std::int64_t nowMillis) REQUIRES(mu_);
    void addLocked(const std::string& key, std::int64_t atMillis) REQUIRES(mu_);
    std::string snapshotLocked() REQUIRES(mu_);
    // The writer's job: the claims gathered so far, appended, or the file compacted.
    void flush() EXCLUDES(mu_);
    // The fresh records' share of the file.
    std::size_t freshLimit() const;
    void append(const std::string& text);
    void rewrite(const std::string& text);
    void closeFile();

    const std::string file_;
    const base::Clock& clock_;
    platform::FileOps& ops_;
    const std::size_t maxFileBytes_;
    base::Mutex mu_;
    std::condition_variable_any written_;
    std::map<std::string, std::int64_t, std::less<>> used_ GUARDED_BY(mu_);  // key -> moment
    // (moment, key in used_), oldest first: what the window has left behind is at the front.
    std::set<std::pair<std::int64_t, std::string_view>> byTime_ GUARDED_BY(mu_);
    std::size_t freshBytes_ GUARDED_BY(mu_) = 0;  // the records of used_ as the file holds them
    std::string batch_ GUARDED_BY(mu_);           // records not yet handed to the writer
    std::vector<std::function<void()>> batchDone_ GUARDED_BY(mu_);
    std::uint64_t claimed_ GUARDED_BY(mu_) = 0;  // claims noted so far
    std::uint64_t onDisk_ GUARDED_BY(mu_) = 0;   // of which written (or given up)
    bool flushQueued_ GUARDED_BY(mu_) = false;
    bool writing_ GUARDED_BY(mu_) = false;  // a batch is with the writer, its work not yet run
    bool stopped_ GUARDED_BY(mu_) = false;
    // The writer's own: the open log (none: the next write compacts) and its length.
    std::optional<platform::FileOps::File> out_;
    std::size_t fileBytes_ = 0;
    base::Lane writer_;
};

// What a handler answers its command with: the reply's text, or nothing (std::nullopt) for a
// command it answers otherwise or not at all.
using Answer = std::optional<std::string>;

// Publishes the reply for `cmd`: the way to answer after the handler has returned (work that
// goes on elsewhere) or more than once. Safe from any thread.
using Replier = std::function<void(const Command& cmd, const std::string& text)>;

// A table code's work, run on the code's lane in three steps: the screen (when there is one),
// the credential check of the code's row, the work. Each answer is published as the command's
// reply.
template <class Body>
struct Handler {
    using Step = std::function<Answer(const Command&, const Body&)>;

    // The work once the credential holds.
    template <std::invocable<const Command&, const Body&> Work>
    Handler(Work w) : work(std::move(w)) {}
    // Checks of the command's own fields that come before its credential's. An answer refuses
    // the command: the credential is not looked at.
    Handler&& screenedBy(Step s) && {
        screen = std::move(s);
        return std::move(*this);
    }
    // Where the body holds the MAC, for a code whose credential covers it; a command without
    // one is refused before its credential is checked.
    Handler&& macIn(std::string Body::*field) && {
        mac = field;
        return std::move(*this);
    }
    Step work;
    Step screen;
    std::string Body::*mac = nullptr;
};

class Router {
  public:
    // `credentialRejected` runs after a failed server credential check (it starts an upload that
    // fetches the secret the service holds now); it must not block.
    // `usedCredentialsFile` keeps the signatures and single-use credentials accepted and still
    // fresh across restarts (an update restarts the terminal well within their five minutes).
    Router(LiveConfig& cfg, Connection& conn, const base::Clock& clock,
           std::function<void()> credentialRejected, std::string usedCredentialsFile);
    ~Router();

    // Registers the handler of a table code, before the first connection. `decode` reads the
    // command's own fields; every message is read by the decoder of every code, with its
    // envelope, before any check, so a field of the wrong type or out of range in any known
    // field makes the whole message undecodable (logged, not answered). A decoder therefore
    // checks kinds and ranges only; what a command requires is its handler's to answer. The
    // handler runs on the code's lane with the fields of its own code.
    template <class Body>
    void handle(std::int32_t code, base::Error (*decode)(const nlohmann::ordered_json&, Body*),
                Handler<Body> handler) {
        checkRegistration(code, handler.mac != nullptr);
        auto check = [decode](const nlohmann::ordered_json& body) {
            Body ignored;
            return decode(body, &ignored);
        };
        auto h = std::make_shared<const Handler<Body>>(std::move(handler));
        auto prepare = [this, decode,
                        h](const Command& cmd) -> base::Result<std::function<void()>> {
            auto body = std::make_shared<Body>();
            if (auto err = decode(cmd.body, body.get())) {
                return base::Result<std::function<void()>>::failure(err);
            }
            return {[this, h, cmd, body] {
                        Steps steps{nullptr, nullptr, [&] { return h->work(cmd, *body); }};
                        if (h->screen) {
                            steps.screen = [&] { return h->screen(cmd, *body); };
                        }
                        if (h->mac != nullptr) {
                            steps.mac = &((*body).*(h->mac));
                        }
                        carryOut(cmd, steps);
                    },
                    {}};
        };
        addRoute(code, {check, prepare});
    }
    // The same for a command without fields of its own: its credential, then `work`.
    void handle(std::int32_t code, std::function<Answer(const Command&)> work);

    // Decodes the whole message (envelope and every registered code's fields) and checks
    // target, sender, time and user signature, then routes. Runs on the delivery thread and
    // never blocks; answers go out from the lanes.
    void handleMessage(const std::string& payload) EXCLUDES(mu_);
    // Publishes the Reply for `cmd` on the reply topic.
    void reply(const Command& cmd, const std::string& msg);
    // reply, for work that answers later; it must not outlive the router.
    Replier replier() {
        return [this](const Command& cmd, const std::string& text) { reply(cmd, text); };
    }
    // The credential step, with the type and texts of the command's table row: true when the
    // server credential holds, is at most 300 s old or new and, for a single-use row, has not
    // been accepted before; otherwise the refusal has been answered (and, for a bad credential,
    // the upload started). The router runs it before each handler's work.
    bool checkServerCredential(const Command& cmd, const std::string& mac);

    // Blocks until every command routed so far has been handled. Not while `stop` runs.
    void drain() EXCLUDES(mu_);
    // Takes no more commands; each lane finishes the command under way and is joined.
    void stop() EXCLUDES(mu_);

  private:
    struct Route {
        // Reads the code's fields alone (null: it has none).
        std::function<base::Error(const nlohmann::ordered_json& body)> check;
        // Reads them and binds the code's work to them.
        std::function<base::Result<std::function<void()>>(const Command&)> prepare;
    };
    // What carryOut runs for one command, with the handler's decoded fields bound in.
    struct Steps {
        std::function<Answer()> screen;  // null: none
        const std::string* mac;          // the body's, when the handler has one
        std::function<Answer()> work;
    };
    // A handler that fits the code's row (the MAC where the credential covers it); a fault
    // otherwise.
    static void checkRegistration(std::int32_t code, bool hasMac);
    void addRoute(std::int32_t code, Route route);
    // The screen, the credential, the work; each answer becomes the reply.
    void carryOut(const Command& cmd, const Steps& steps);
    // The work of the command's own code (empty when no route has it), once the fields of every
    // route decode.
    base::Result<std::function<void()>> decodeFields(const Command& cmd) const;
    base::Lane& laneFor(LaneId id) REQUIRES(mu_);
    void postOn(LaneId id, std::function<void()> job) EXCLUDES(mu_);

    LiveConfig& cfg_;
    Connection& conn_;
    const base::Clock& clock_;
    std::function<void()> credentialRejected_;
    std::map<std::int32_t, Route> routes_;  // filled before the first connection

    base::Mutex mu_;
    std::map<LaneId, std::unique_ptr<base::Lane>> lanes_ GUARDED_BY(mu_);
    bool stopped_ GUARDED_BY(mu_) = false;
    // Each command's user signature and the single-use server credentials, once accepted.
    OnceLedger used_;
    // The lines of messages that are only logged (too large, undecodable, an unknown code): a
    // broker's flood of them costs one line a second.
    base::LogLimiter floodLog_;
};

// ---- Device sync ------------------------------------------------------------------------------

class DeviceSync {
  public:
    // Collects the host facts anew for each upload (null: the real collection).
    using Collector = std::function<sysinfo::SysInfo()>;
    // Asks the owner to end the process with the status after its orderly stop; `lastWords`
    // then print the closing lines, after everything else.
    using EndProcess = std::function<void(int status, std::function<void()> lastWords)>;

    DeviceSync(LiveConfig& cfg, Connection& conn, cloud::Api& api, const base::Clock& clock,
               EndProcess endProcess, Collector collect = nullptr);
    ~DeviceSync();

    // Run after each upload the service answered with 200, once its secret is taken over. Set
    // before the first upload.
    void setAfterUpload(std::function<void()> hook) { afterUpload_ = std::move(hook); }
    // Single-flight upload of the host facts; also takes over the secret the answer carries.
    void uploadSysInfo() EXCLUDES(mu_);
    // Starts uploadSysInfo on the background lane unless one is waiting there; never blocks.
    void uploadInBackground() EXCLUDES(mu_);
    void syncTerminalSecret(const nlohmann::json* data);
    // The upload command (100002), once its credential holds.
    Answer handleUpload();
    void refreshMqttConfig() EXCLUDES(mu_);
    // The watch loop's duties: secret retry, regular upload, broker-settings refresh,
    // resubscription; a stop skips the ones not yet begun.
    void runPeriodicDuties(BrokerClient& client, const std::string& commandTopic,
                           std::stop_token stop) EXCLUDES(mu_, retryMu_);
    // Lets a background upload under way finish and joins its lane.
    void stop();

    std::int64_t lastUploadAt() EXCLUDES(mu_);
    std::int64_t lastConfigSyncAt() EXCLUDES(mu_);

  private:
    LiveConfig& cfg_;
    Connection& conn_;
    cloud::Api& api_;
    const base::Clock& clock_;
    EndProcess endProcess_;
    Collector collect_;
    std::function<void()> afterUpload_;

    base::Mutex mu_;
    bool uploading_ GUARDED_BY(mu_) = false;
    bool backgroundQueued_ GUARDED_BY(mu_) = false;
    bool unbound_ GUARDED_BY(mu_) = false;  // the service has dropped the terminal
    std::int64_t lastUpload_ GUARDED_BY(mu_) = 0;
    std::int64_t lastConfigSync_ GUARDED_BY(mu_) = 0;
    base::Mutex retryMu_;
    std::int64_t lastSecretRetry_ GUARDED_BY(retryMu_) = 0;
    base::Lane background_;
};

// ---- The parts wired together -----------------------------------------------------------------

// What tests replace; the defaults are the real ones.
struct Seams {
    cloud::Api* api = nullptr;  // null: signed calls built from the live configuration
    ClientFactory factory = makeBrokerClient;
    DeviceSync::Collector collect;  // null: the real collection
    std::string configFile;         // empty: config.json beside the program; other state
                                    // files go beside it
    Timing timing;
    const base::Clock* clock = &base::systemClock();
    std::stop_token stop;  // the terminal's: ends the signed calls
};

struct Gateway {
    Gateway(config::Config cfg, DeviceSync::EndProcess endProcess, Seams seams = {});
    // Drops the broker client before the parts its callbacks reach go.
    ~Gateway();

    LiveConfig config;
    cloud::SignedApi signedApi;
    cloud::Api& api;
    Connection connection;
    DeviceSync sync;
    Router router;
};

}  // namespace gateway
