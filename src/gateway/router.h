// Commands: the envelope and its checks, the command table (the rows the features register with
// their decoders and handlers: code, credential type and what it covers, lane), the credential
// check before the handler, and the replies (the handler's returned answer).
//
// Threads: the broker client's delivery thread only decodes, checks and routes; every command
// runs on the lane its table entry names (one worker thread per lane, jobs in arrival order).
// Router::stop joins them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "config/config.h"
#include "gateway/connection.h"
#include "gateway/once_ledger.h"

namespace gateway {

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

// The refusals of a server credential, shared by the command rows: one that does not hold (the
// task rows have a text of their own), and one too old (rows may have their own).
inline constexpr char kCredentialFailure[] =
    "指令错误：服务器签名校验未通过，已自动重新同步终端配置，请重试。";
inline constexpr char kTaskCredentialFailure[] =
    "指令错误：服务器签名校验未通过，已自动重新同步配置，请重试。";
inline constexpr char kCredentialExpired[] = "指令错误：服务器凭证已过期，请重新发送指令。";

// Where a command's work runs. Commands of one lane run one at a time in arrival order, so their
// replies keep that order; a slow command holds only its own lane.
enum class LaneId { Device, Wake, Tasks, Console, Update };

// What a server credential is made over besides its type, the account, the terminal and its
// time.
enum class Covers { Nothing, Mac };

// One row of the command table; each feature declares its own beside its command's fields.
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

// A command with fields of its own: its row, the decoder of its fields and, for a row whose
// credential covers the MAC, the field that holds it (a command without one is refused before
// its credential is checked).
template <class Body>
struct CommandDef {
    CommandSpec spec;
    base::Error (*decode)(const nlohmann::ordered_json& body, Body* out);
    std::string Body::*mac = nullptr;
};

// What a handler answers its command with: the reply's text, or nothing (std::nullopt) for a
// command it answers otherwise or not at all.
using Answer = std::optional<std::string>;

// Publishes the reply for `cmd`: the way to answer after the handler has returned (work that
// goes on elsewhere) or more than once. Safe from any thread.
using Replier = std::function<void(const Command& cmd, const std::string& text)>;

// A command's work, run on the code's lane in three steps: the screen (when there is one),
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
    Step work;
    Step screen;
};

class Router {
  public:
    // `credentialRejected` runs after a failed server credential check (it starts an upload that
    // fetches the secret the service holds now); it must not block.
    // `usedCredentialsFile` keeps the signatures and single-use credentials accepted and still
    // fresh across restarts (an update restarts the terminal well within their five minutes).
    Router(config::LiveConfig& cfg, Connection& conn, const base::Clock& clock,
           std::function<void()> credentialRejected, std::string usedCredentialsFile);
    ~Router();

    // Registers the command `def` with its handler, before the first connection; a row that
    // does not fit (the MAC where its credential covers it and only there, both refusal texts)
    // or a code registered before is a fault. `def.decode` reads the command's own fields;
    // every message is read by the decoder of every registered code, with its envelope, before
    // any check, so a field of the wrong type or out of range in any known field makes the
    // whole message undecodable (logged, not answered). A decoder therefore checks kinds and
    // ranges only; what a command requires is its handler's to answer. The handler runs on the
    // row's lane with the fields of its own code.
    template <class Body>
    void handle(const CommandDef<Body>& def, std::type_identity_t<Handler<Body>> handler) {
        checkRegistration(def.spec, def.mac != nullptr);
        auto decode = def.decode;
        auto check = [decode](const nlohmann::ordered_json& body) {
            Body ignored;
            return decode(body, &ignored);
        };
        auto h = std::make_shared<const Handler<Body>>(std::move(handler));
        auto prepare = [this, decode, h,
                        mac = def.mac](const Command& cmd) -> base::Result<std::function<void()>> {
            auto body = std::make_shared<Body>();
            if (auto err = decode(cmd.body, body.get())) {
                return base::Result<std::function<void()>>::failure(err);
            }
            return {[this, h, mac, cmd, body] {
                        Steps steps{nullptr, nullptr, [&] { return h->work(cmd, *body); }};
                        if (h->screen) {
                            steps.screen = [&] { return h->screen(cmd, *body); };
                        }
                        if (mac != nullptr) {
                            steps.mac = &((*body).*mac);
                        }
                        carryOut(cmd, steps);
                    },
                    {}};
        };
        addRoute({def.spec, check, prepare});
    }
    // The same for a command without fields of its own: its credential, then `work`.
    void handle(const CommandSpec& spec, std::function<Answer(const Command&)> work);

    // Takes back the registration of `code`, so that a feature made anew registers in its place
    // (the tests that remake a feature on one router). Not while messages are routed.
    void forget(std::int32_t code) { routes_.erase(code); }

    // Replaces the work of every command with `probe`, run where the work would run: after the
    // envelope checks, the screen and the credential. For the fuzz target and the tests that
    // register the terminal's own commands but must not carry them out (no download, no SSH
    // dial, no packet). Set before the first message.
    void probeWorkWith(std::function<void(const Command&)> probe) { probe_ = std::move(probe); }

    // The registered row of `code`, or nullptr for a code the terminal does not know.
    const CommandSpec* row(std::int32_t code) const;
    // Every registered row, in the order of their codes.
    std::vector<CommandSpec> rows() const;
    // Whether the decoder of every registered code takes the fields of `body` (a command's
    // whole message): what handleMessage requires of a message besides its envelope.
    base::Error checkFields(const nlohmann::ordered_json& body) const;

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
        CommandSpec spec;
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
    // A row with both refusal texts, a handler that fits it (the MAC where the credential
    // covers it) and a code not registered before; a fault otherwise.
    void checkRegistration(const CommandSpec& spec, bool hasMac) const;
    void addRoute(Route route);
    // The screen, the credential, the work; each answer becomes the reply.
    void carryOut(const Command& cmd, const Steps& steps);
    // The fields of every route but `except`'s (none: every route's) decode.
    base::Error checkFieldsBut(const nlohmann::ordered_json& body,
                               std::optional<std::int32_t> except) const;
    // The work of the command's own code (empty when no route has it), once the fields of every
    // route decode.
    base::Result<std::function<void()>> decodeFields(const Command& cmd) const;
    base::Lane& laneFor(LaneId id) REQUIRES(mu_);
    void postOn(LaneId id, std::function<void()> job) EXCLUDES(mu_);

    config::LiveConfig& cfg_;
    Connection& conn_;
    const base::Clock& clock_;
    std::function<void()> credentialRejected_;
    std::map<std::int32_t, Route> routes_;       // filled before the first connection
    std::function<void(const Command&)> probe_;  // null: each command's own work

    base::Mutex mu_;
    std::map<LaneId, std::unique_ptr<base::Lane>> lanes_ GUARDED_BY(mu_);
    bool stopped_ GUARDED_BY(mu_) = false;
    // Each command's user signature and the single-use server credentials, once accepted.
    OnceLedger used_;
    // The lines of messages that are only logged (too large, undecodable, an unknown code): a
    // broker's flood of them costs one line a second.
    base::LogLimiter floodLog_;
};

}  // namespace gateway
