// The SSH console relay: a console on the service's web page carried to an SSH server through
// two broker topics per session.
//
// Threads: every libssh call of one session happens on that session's own thread, which dials,
// authenticates, runs the shell and pumps its output (one publication unacknowledged at a time;
// the next chunk is read while the broker acknowledges the last). Up messages arrive on the up
// topic's own queue (Connection::bind); the up handler only hands keystrokes, sizes and answers
// over to the session thread and wakes it, so neither the broker's delivery thread nor that queue
// ever waits for an SSH server. The Hub owns the session threads: it joins finished ones as new
// sessions come, and all of them at stop.
//
// Files: hub.cc holds the registry and the SSH-open command, session.cc all of one session's SSH
// side, from its up messages to the SSH library and from the SSH library to its output, and
// down_channel.cc the broker side of its down topic (order, hold and resend), which knows nothing
// of SSH.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "config/live_config.h"
#include "gateway/connection.h"
#include "gateway/router.h"
#include "platform/platform.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace sshrelay {

inline constexpr std::size_t kMaxSessions = 3;
inline constexpr std::size_t kAnswerQueue = 8;
inline constexpr std::size_t kChunk = 4096;
// The SSH connection's receive buffer. The relay reads no faster than the broker acknowledges,
// so the buffer of a large output fills, and the kernel sizes the buffer of a socket read that
// slowly at about two segments; on the loopback (the local console) a segment is 64 KB, and a
// window that reopens smaller than one is not used by the sender until its probe timer, 200 ms
// later. A fixed buffer of several segments reopens wider than one. Debian caps it at 208 KB
// (net.core.rmem_max), which is enough.
inline constexpr std::size_t kSshReceiveBuffer = std::size_t{256} << 10;
// Keystrokes waiting for the SSH server's window, per session; beyond this they are dropped.
inline constexpr std::size_t kMaxPendingInput = 1 << 20;
inline constexpr std::int64_t kIdleLimitSeconds = 900;
inline constexpr std::chrono::seconds kIdleCheck{60};
inline constexpr std::chrono::seconds kAnswerWait{120};
// Keyboard-interactive rounds one login may take; a server that keeps asking (empty rounds
// included) fails the method after that.
inline constexpr int kMaxKbdintRounds = 10;
// Down messages the broker could not take are held and published again, in order, once it takes
// them; the shell's output is not read meanwhile. Past this wait the session is closed.
inline constexpr std::chrono::seconds kDownHoldLimit{120};
inline constexpr std::chrono::seconds kDownRetry{1};
inline constexpr char kDownHoldReason[] = "下行通道中断超过 120 秒";
// The largest terminal height or width taken from the page; larger values are cut to it.
inline constexpr int kMaxTerminalSize = 1000;
inline constexpr int kDefaultCols = 120;
inline constexpr int kDefaultRows = 30;
inline constexpr std::size_t kMaxSessionIdLength = 64;

// "SHA256:" + padded standard Base64 of the SHA-256 of the key's wire encoding: 51 characters.
std::string fingerprintOf(std::string_view keyBlob);

// True when an idle watcher tick at `now` ends a session last active at `lastAct`.
inline bool idleExpired(std::int64_t lastAct, std::int64_t now) {
    return now - lastAct > kIdleLimitSeconds;
}

// A session id is 1 to 64 characters of [A-Za-z0-9_-]: it becomes a level of two topic names, so
// no wildcard, separator or NUL may reach them.
bool validSessionId(std::string_view id);
// `id` for a log line: printable ASCII as it is, every other byte as \xHH, cut after 64 bytes.
std::string printableSessionId(std::string_view id);
// A terminal height or width from the page: below 1 gives `fallback`, above kMaxTerminalSize
// gives kMaxTerminalSize.
int terminalSize(std::int64_t value, int fallback);

// The SSH-open command's own fields.
struct OpenBody {
    std::string sid;
    std::string sshUser;
    std::string sshPass;
    std::string sshPrivKey;
    std::string sshKey;
    std::int32_t cols = 0;
    std::int32_t rows = 0;
};
base::Error decodeOpenBody(const nlohmann::ordered_json& body, OpenBody* out);
// The SSH-open command: its row and its fields' decoder.
inline constexpr gateway::CommandDef<OpenBody> kSshOpenCommand{
    .spec = {.code = 100010,
             .credentialType = "Ssh_Session",
             .covers = gateway::Covers::Nothing,
             .credentialFailureReply = gateway::kCredentialFailure,
             .expiryReply = "指令错误：服务器凭证已过期，请重新发起 SSH 会话。",
             .lane = gateway::LaneId::Console},
    .decode = decodeOpenBody};

// A message on a session's up topic.
struct UpMessage {
    std::string sid;
    std::string skey;
    std::string data;                  // Base64
    std::vector<std::int64_t> resize;  // rows, columns; values past 64 bits saturate
    std::string answer;
    std::int64_t close = 0;
};
base::Error decodeUp(const std::string& payload, UpMessage* out);

// The checks a private key text passes before the SSH library parses it; the error texts are the
// user's.
base::Error checkPrivateKeyText(std::string_view text);

// A session's down topic, the broker side of a session: every message goes out with the
// session's id and key, one publication at a time and in order. A message the broker does not
// take is held, with all that follows it, and published again by flush. Nothing goes out after
// the closed message. From any thread.
class DownChannel {
  public:
    DownChannel(gateway::Connection& conn, const base::Clock& clock, std::string topic,
                std::string id, const std::string& skey);
    DownChannel(const DownChannel&) = delete;
    DownChannel& operator=(const DownChannel&) = delete;

    // Publishes `fields` with "sid" and "skey".
    void send(nlohmann::ordered_json fields) EXCLUDES(mu_);
    // One output message: `bytes` of the stream "o" or "e" as chunk `seq`. Its publication is
    // only started: the next one awaits its acknowledgement first.
    void sendOutput(const char* stream, std::uint64_t seq, std::string_view bytes) EXCLUDES(mu_);
    // The closed message, the last one; what is still held is let go. Only the first call sends.
    void close(const std::string& reason) EXCLUDES(mu_);

    enum class Flush { Clear, Holding, Expired };
    // Publishes the held messages, oldest first. Clear when none is left (with `readAhead`, an
    // output message whose publication is under way, alone, counts as gone); Expired once they
    // have waited longer than kDownHoldLimit.
    Flush flush(bool readAhead) EXCLUDES(mu_);
    bool holding() EXCLUDES(mu_);

  private:
    void publishFields(nlohmann::ordered_json fields) REQUIRES(mu_);
    void publishPayload(std::string payload, bool readAhead = false) REQUIRES(mu_);
    bool publishHeld(bool readAhead) REQUIRES(mu_);

    gateway::Connection& conn_;
    const base::Clock& clock_;
    const std::string topic_;
    const std::string id_;
    // The end of every output message: the session's id and key, as JSON members.
    const std::string idFields_;
    const std::string skey_;

    base::Mutex mu_;
    bool closed_ GUARDED_BY(mu_) = false;
    // Messages the broker has not taken yet, oldest first, and since when (Unix seconds) some
    // have been waiting; 0 when none.
    std::deque<std::string> held_ GUARDED_BY(mu_);
    std::int64_t heldSince_ GUARDED_BY(mu_) = 0;
    // The publication of held_.front(), sent (Unix seconds) and not yet acknowledged.
    std::unique_ptr<gateway::Publication> inFlight_ GUARDED_BY(mu_);
    std::int64_t inFlightAt_ GUARDED_BY(mu_) = 0;
};

class Hub;

// One console session. Shared by the hub, its thread and its up handler.
class Session : public std::enable_shared_from_this<Session> {
  public:
    // The session's two topics are those of `cfg`'s account, for the whole session.
    Session(Hub& hub, std::string id, std::string skey, const config::Config& cfg);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& id() const { return id_; }
    const std::string& skey() const { return skey_; }
    const std::string& upTopic() const { return upTopic_; }

    void markActive() EXCLUDES(mu_);
    bool isClosed() EXCLUDES(mu_);
    std::int64_t lastActive() EXCLUDES(mu_);
    // Publishes `fields` on the down topic (DownChannel::send); nothing without a client. An
    // output, prompt or opened message is not published once the session is closed.
    void sendDown(nlohmann::ordered_json fields) EXCLUDES(mu_);
    // One output message: `bytes` of the stream "o" or "e" as chunk `seq`.
    void sendOutput(const char* stream, std::uint64_t seq, std::string_view bytes) EXCLUDES(mu_);
    // Ends the session; only the first call does anything. From any thread.
    void close(const std::string& reason) EXCLUDES(mu_);
    // Ends a session that never started (the hub refused it): its page hears `reason` on the
    // down topic as from close, and the log is left to the refusal's own line.
    void refuse(const std::string& reason) EXCLUDES(mu_);
    // The up handler, on the up topic's queue.
    void handleUp(const std::string& payload) EXCLUDES(mu_);

    // The session thread: opening, then the relay until the shell ends or the session closes.
    void run(const OpenBody& body);
    // The keyboard-interactive responder's wait: the next queued answer (in arrival order), or
    // nullopt when `limit` passes first or the session closes. Held down messages (the prompt)
    // are published again meanwhile.
    std::optional<std::string> nextAnswer(std::chrono::milliseconds limit) EXCLUDES(mu_);
    bool finished() EXCLUDES(mu_);
    // Publishes the held down messages, oldest first; true when none is left. With `readAhead`,
    // a chunk of output whose publication is under way, alone, counts as gone: the relay reads
    // the next chunk during the broker's round trip. Closes the session with kDownHoldReason
    // once they have waited longer than kDownHoldLimit.
    bool flushDown(bool readAhead = false) EXCLUDES(mu_);
    bool holdingDown();

  private:
    struct Input {
        std::string bytes;
        std::vector<std::int64_t> resize;
    };
    // What the session thread holds of the SSH library, and the relay's numbering and end of the
    // two output streams (both in session.cc).
    struct Ssh;
    struct Streams;

    // The steps of the session thread, in order; each but the relay gives false once the
    // session has ended (closed, or the step failed and closed it).
    bool bindUp();
    bool loadKey(Ssh& ssh, const OpenBody& body);
    bool dial(Ssh& ssh, const std::string& user) EXCLUDES(mu_);
    bool authenticate(Ssh& ssh, const OpenBody& body);
    // The keyboard-interactive method's outcome, with *failure set when this side ended it;
    // nullopt when the session closed meanwhile.
    std::optional<int> keyboardInteractive(ssh_session_struct* session, std::string* failure);
    bool openShell(Ssh& ssh, const OpenBody& body) EXCLUDES(mu_);
    // The open shell's relay, until the shell ends or the session closes.
    void relay(Ssh& ssh);
    // Hands the queued keystrokes and sizes to the channel, the keystrokes no faster than the
    // server's window allows; what the window does not take yet stays in *pending.
    void writeInput(ssh_channel_struct* channel, std::string* pending) EXCLUDES(mu_);
    // Reads both streams once and publishes what they gave: true when something was read or
    // waits in the library; nullopt when the session closed meanwhile.
    std::optional<bool> readOutput(ssh_channel_struct* channel, Streams& streams);

    // close without its log line; false when the session had ended already.
    bool end(const std::string& reason) EXCLUDES(mu_);

    Hub& hub_;
    const std::string id_;
    const std::string skey_;
    const std::string upTopic_;
    DownChannel down_;

    base::Mutex mu_;
    std::condition_variable_any changed_;
    bool closed_ GUARDED_BY(mu_) = false;
    bool finished_ GUARDED_BY(mu_) = false;
    std::int64_t lastAct_ GUARDED_BY(mu_) = 0;
    std::deque<std::string> answers_ GUARDED_BY(mu_);
    std::deque<Input> input_ GUARDED_BY(mu_);
    std::size_t pendingBytes_ GUARDED_BY(mu_) = 0;
    bool shellReady_ GUARDED_BY(mu_) = false;

    platform::Nudge nudge_;            // the session thread's waits end at close and up messages
    int socket_ GUARDED_BY(mu_) = -1;  // the SSH connection's, while the library holds it open
};

// The registry of live sessions and the SSH-open command.
class Hub {
  public:
    Hub(gateway::Connection& conn, config::LiveConfig& cfg,
        const base::Clock& clock = base::systemClock());
    ~Hub();

    base::Error add(const std::shared_ptr<Session>& s) EXCLUDES(mu_);
    void remove(const Session& s) EXCLUDES(mu_);
    void closeAll(const std::string& reason) EXCLUDES(mu_);

    // Registers kSshOpenCommand (on the console lane). Screened before the credential: the
    // console switched off, no session id or user name, an id that cannot be a topic level. Then
    // the session starts on a thread of its own and tells its outcome on its down topic; the
    // command is answered only when no session could start.
    void registerWith(gateway::Router& router);
    // Closes every session with `reason` and joins their threads.
    void stop(const std::string& reason) EXCLUDES(mu_);

    gateway::Connection& connection() { return conn_; }
    config::LiveConfig& config() { return cfg_; }
    const base::Clock& clock() const { return clock_; }

  private:
    gateway::Answer screenSshOpen(const OpenBody& body);
    gateway::Answer openSession(const OpenBody& body) EXCLUDES(mu_);
    void joinFinished() EXCLUDES(mu_);

    gateway::Connection& conn_;
    config::LiveConfig& cfg_;
    const base::Clock& clock_;

    base::Mutex mu_;
    std::map<std::string, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
    bool stopped_ GUARDED_BY(mu_) = false;
    std::vector<std::pair<std::shared_ptr<Session>, std::thread>> threads_ GUARDED_BY(mu_);
};

}  // namespace sshrelay
