// One console session's SSH side: the up handler that queues keystrokes, sizes and answers, and
// the session thread that makes every libssh call of the session and hands its output to the
// down channel. Blocking
// libssh calls are used for the dial and the authentication; the relay then waits on the SSH
// socket and the session's nudge, reads both streams without blocking and writes keystrokes no
// faster than the server's window allows, so a server that stops reading holds only this thread.
#include <libssh/libssh.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "sshrelay/sshrelay.h"

namespace sshrelay {
namespace {

using OJson = nlohmann::ordered_json;

constexpr int kConnectTimeoutSeconds = 8;
constexpr int kReplyTimeoutSeconds = 300;
// The library's limit for what it still sends once the session has ended.
constexpr int kTeardownTimeoutSeconds = 1;
constexpr char kTerminalType[] = "xterm-256color";

// A session's "Up" or "Down" topic under the account's command topic.
std::string sessionTopic(const config::Config& c, const std::string& id, const char* direction) {
    return c.mqttTopic + c.user + "/Ssh/" + id + "/" + direction;
}

// True when the key text is protected by a passphrase: PEM and PKCS#8 say so in their headers,
// the OpenSSH format names its cipher inside the encoded body.
bool keyIsEncrypted(std::string_view text) {
    if (text.find("ENCRYPTED") != std::string_view::npos) {
        return true;
    }
    constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
    const auto begin = text.find(kBegin);
    const auto end = text.find(kEnd);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
        return false;
    }
    std::string b64;
    for (char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            b64 += c;
        }
    }
    auto blob = base::base64Decode(b64);
    constexpr std::string_view kMagic("openssh-key-v1\0", 15);
    if (!blob || blob->size() < kMagic.size() + 4 || blob->compare(0, 15, kMagic) != 0) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(blob->data()) + kMagic.size();
    const std::size_t len = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 |
                            std::size_t{p[2]} << 8 | std::size_t{p[3]};
    if (blob->size() < kMagic.size() + 4 + len) {
        return false;
    }
    return blob->substr(kMagic.size() + 4, len) != "none";
}

// The library's passphrase prompt: never answered, so nothing ever waits on the console.
int refusePassphrasePrompt(const char*, char*, size_t, int, int, void*) {
    return SSH_ERROR;
}

// The key parsed by the SSH library, or the user's text for why not.
base::Result<ssh_key> parsePrivateKey(const std::string& text, const std::string& passphrase) {
    using R = base::Result<ssh_key>;
    if (auto err = checkPrivateKeyText(text)) {
        return R::failure(err);
    }
    const std::string trimmed(base::trimSpace(text));
    // Decided before the library sees the key: without a passphrase it would ask for one on
    // this program's console and wait there.
    if (passphrase.empty() && keyIsEncrypted(trimmed)) {
        return R::failure(base::Error("私钥已加密，请在密码框填写私钥口令"));
    }
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(trimmed.c_str(),
                                      passphrase.empty() ? nullptr : passphrase.c_str(),
                                      refusePassphrasePrompt, nullptr, &key) == SSH_OK) {
        return {key, {}};
    }
    return R::failure(base::Error(passphrase.empty() ? "ssh: no key found"
                                                     : "ssh: cannot decode encrypted private key"));
}

std::string serverFingerprint(ssh_session s, std::string* err) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK) {
        *err = ssh_get_error(s);
        return "";
    }
    // The key's wire encoding, which the library hands out in Base64.
    char* b64 = nullptr;
    const int rc = ssh_pki_export_pubkey_base64(key, &b64);
    ssh_key_free(key);
    std::optional<std::string> blob;
    if (rc == SSH_OK) {
        blob = base::base64Decode(b64);
    }
    ssh_string_free_char(b64);
    if (!blob) {
        *err = "cannot encode the host key";
        return "";
    }
    return fingerprintOf(*blob);
}

// The host-key check of one dial: trust on first use, recorded in the configuration, else the
// recorded fingerprint, compared without regard to letter case.
base::Error checkHostKey(Hub& hub, ssh_session s) {
    std::string err;
    const std::string actual = serverFingerprint(s, &err);
    if (actual.empty()) {
        return base::Error(err);
    }
    const std::string expected(base::trimSpace(hub.config().snapshot().sshHostFingerprint));
    if (expected.empty()) {
        hub.config().change([&](config::Config& c) { c.sshHostFingerprint = actual; });
        hub.config().save();  // a failure leaves the fingerprint for this run only
        base::logLine(fmt::format(
            "[SSH] 本机 sshd 主机指纹：SHA256:{}（如需防中间人校验，请将该值填入 config.json 的 "
            "ssh_host_fingerprint）",
            actual.substr(7)));
        return {};
    }
    if (base::asciiLower(expected) == base::asciiLower(actual)) {
        return {};
    }
    return base::Error(fmt::format(
        "ssh: handshake failed: sshd 主机指纹不匹配：配置[{}] 实际[{}]，请核实 config.json 的 "
        "ssh_host_fingerprint",
        expected, actual));
}

// A new SSH session for `user` at host:port, on the connection the dial makes: no ssh_config
// files, the connect limit until the handshake is done.
ssh_session newSshSession(const std::string& host, const std::string& port,
                          const std::string& user) {
    ssh_session s = ssh_new();
    if (s == nullptr) {
        return nullptr;
    }
    long timeout = kConnectTimeoutSeconds;
    int noConfig = 0;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
    ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT_STR, port.c_str());
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    return s;
}

}  // namespace

// ---- The session's wire forms -----------------------------------------------------------------

std::string fingerprintOf(std::string_view keyBlob) {
    return "SHA256:" + base::base64Encode(base::sha256(keyBlob));
}

int terminalSize(std::int64_t value, int fallback) {
    if (value < 1) {
        return fallback;
    }
    return static_cast<int>(std::min<std::int64_t>(value, kMaxTerminalSize));
}

base::Error decodeUp(const std::string& payload, UpMessage* out) {
    auto parsed = base::parseJsonText<OJson>(payload);
    if (parsed.error) {
        return parsed.error;
    }
    UpMessage m;
    auto resize = [&m](const OJson& v) {
        if (!v.is_array()) {
            return base::jsonTypeError(v, "resize", "[]int");
        }
        for (const OJson& e : v) {
            if (!e.is_number_integer()) {
                return base::jsonTypeError(e, "resize", "int");
            }
            // Past 64 bits a value counts as the largest, never as a wrapped small one.
            m.resize.push_back(e.is_number_unsigned() &&
                                       e.get<std::uint64_t>() > std::uint64_t{INT64_MAX}
                                   ? INT64_MAX
                                   : e.get<std::int64_t>());
        }
        return base::Error();
    };
    if (auto err = base::decodeJsonObject(parsed.value, "", "sshUpMsg",
                                          {
                                              {"sid", base::jsonText("sid", &m.sid)},
                                              {"skey", base::jsonText("skey", &m.skey)},
                                              {"data", base::jsonText("data", &m.data)},
                                              {"resize", resize},
                                              {"answer", base::jsonText("answer", &m.answer)},
                                              {"close", base::jsonInt64("close", &m.close)},
                                          })) {
        return err;
    }
    *out = std::move(m);
    return {};
}

base::Error checkPrivateKeyText(std::string_view text) {
    text = base::trimSpace(text);
    if (text.empty()) {
        return base::Error("私钥内容为空");
    }
    if (text.find("ssh-rsa ") != std::string_view::npos &&
        text.find("PRIVATE KEY") == std::string_view::npos) {
        return base::Error("这看起来是公钥，请粘贴私钥（以 -----BEGIN ... PRIVATE KEY----- 开头）");
    }
    return {};
}

// ---- Session state, up messages --------------------------------------------------------------

Session::Session(Hub& hub, std::string id, std::string skey, const config::Config& cfg)
    : hub_(hub),
      id_(std::move(id)),
      skey_(std::move(skey)),
      upTopic_(sessionTopic(cfg, id_, "Up")),
      down_(hub.connection(), hub.clock(), sessionTopic(cfg, id_, "Down"), id_, skey_) {
    lastAct_ = hub_.clock().unixSeconds();
}

void Session::markActive() {
    base::MutexLock lock(mu_);
    lastAct_ = hub_.clock().unixSeconds();
}

bool Session::isClosed() {
    base::MutexLock lock(mu_);
    return closed_;
}

std::int64_t Session::lastActive() {
    base::MutexLock lock(mu_);
    return lastAct_;
}

bool Session::finished() {
    base::MutexLock lock(mu_);
    return finished_;
}

std::optional<std::string> Session::nextAnswer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A prompt the broker did not take is published again while the answer is awaited.
        const bool holding = !flushDown();
        base::MutexLock lock(mu_);
        const auto until =
            holding ? std::min(deadline, std::chrono::steady_clock::now() + kDownRetry) : deadline;
        changed_.wait_until(mu_.native(), until,
                            [this]() REQUIRES(mu_) { return closed_ || !answers_.empty(); });
        if (closed_) {
            return std::nullopt;
        }
        if (!answers_.empty()) {
            std::string a = std::move(answers_.front());
            answers_.pop_front();
            return a;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

void Session::handleUp(const std::string& payload) {
    UpMessage m;
    if (decodeUp(payload, &m) || m.sid != id_ || m.skey != skey_ || isClosed()) {
        return;
    }
    markActive();
    if (m.close != 0) {
        close("用户断开");
        return;
    }
    {
        base::MutexLock lock(mu_);
        if (m.resize.size() == 2 && shellReady_) {
            input_.push_back(Input{"", m.resize});
            nudge_.notify();
            return;
        }
        if (!m.answer.empty()) {
            if (answers_.size() < kAnswerQueue) {
                answers_.push_back(m.answer);
                changed_.notify_all();
            }
            return;
        }
        if (m.data.empty() || !shellReady_) {
            return;
        }
    }
    auto bytes = base::base64Decode(m.data);
    if (!bytes) {
        return;
    }
    base::MutexLock lock(mu_);
    if (pendingBytes_ + bytes->size() > kMaxPendingInput) {
        return;  // the server has not read for a long while: keystrokes beyond the bound go
    }
    pendingBytes_ += bytes->size();
    input_.push_back(Input{std::move(*bytes), {}});
    nudge_.notify();
}

// ---- Down messages, close ---------------------------------------------------------------------

bool Session::flushDown(bool readAhead) {
    const DownChannel::Flush flushed = down_.flush(readAhead);
    if (flushed == DownChannel::Flush::Expired) {
        close(kDownHoldReason);
    }
    return flushed == DownChannel::Flush::Clear;
}

bool Session::holdingDown() {
    return down_.holding();
}

void Session::sendOutput(const char* stream, std::uint64_t seq, std::string_view bytes) {
    if (!isClosed()) {
        down_.sendOutput(stream, seq, bytes);
    }
}

void Session::sendDown(nlohmann::ordered_json fields) {
    if (!isClosed()) {
        down_.send(std::move(fields));  // nothing after the close
    }
}

void Session::close(const std::string& reason) {
    if (end(reason)) {
        base::logLine(fmt::format("[SSH] 会话 {} 已关闭：{}", id_, reason));
    }
}

void Session::refuse(const std::string& reason) {
    end(reason);
}

bool Session::end(const std::string& reason) {
    {
        base::MutexLock lock(mu_);
        if (closed_) {
            return false;
        }
        closed_ = true;
    }
    changed_.notify_all();
    nudge_.notify();  // the session thread lets go of the SSH session and connection
    {
        // A wait inside the SSH library (for the server's answer) ends with the socket.
        base::MutexLock lock(mu_);
        if (socket_ >= 0) {
            platform::shutdownSocket(socket_);
        }
    }
    hub_.remove(*this);
    down_.close(reason);
    hub_.connection().unbind(upTopic_, this);
    return true;
}

// ---- The session thread -----------------------------------------------------------------------

// Released in reverse order, on the session thread.
struct Session::Ssh {
    ssh_session session = nullptr;
    ssh_channel channel = nullptr;
    ssh_key key = nullptr;

    ~Ssh() {
        if (session != nullptr) {
            // The session has ended: the goodbyes get a short wait, never the reply limit.
            long timeout = kTeardownTimeoutSeconds;
            ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
        }
        if (channel != nullptr) {
            ssh_channel_close(channel);
            ssh_channel_free(channel);
        }
        if (session != nullptr) {
            // No ssh_disconnect: it leaves open a socket that was handed to the library, and
            // forgets it, unless sending its goodbye failed, which closes it. ssh_free closes
            // the socket exactly when the library still holds it.
            ssh_free(session);
        }
        if (key != nullptr) {
            ssh_key_free(key);
        }
    }
};

struct Session::Streams {
    std::uint64_t seq[2] = {0, 0};
    bool ended[2] = {false, false};
};

void Session::run(const OpenBody& body) {
    base::AtScopeExit markFinished([this] {
        base::MutexLock lock(mu_);
        finished_ = true;
    });
    if (!bindUp()) {
        return;
    }
    Ssh ssh;
    base::AtScopeExit forgetSocket([this] {
        base::MutexLock lock(mu_);
        socket_ = -1;  // before the library closes it and its number can be reused
    });
    if (loadKey(ssh, body) && dial(ssh, body.sshUser) && authenticate(ssh, body) &&
        openShell(ssh, body)) {
        relay(ssh);
        close("会话结束");
    }
}

bool Session::bindUp() {
    std::weak_ptr<Session> weak = weak_from_this();
    if (auto err = hub_.connection().bind(
            upTopic_,
            [weak](const std::string&, const std::string& p) {
                if (auto s = weak.lock()) {
                    s->handleUp(p);
                }
            },
            this)) {
        close("订阅上行通道失败");
        return false;
    }
    if (isClosed()) {
        hub_.connection().unbind(upTopic_, this);  // closed while it was subscribing
        return false;
    }
    return true;
}

bool Session::loadKey(Ssh& ssh, const OpenBody& body) {
    if (body.sshPrivKey.empty()) {
        return true;
    }
    auto key = parsePrivateKey(body.sshPrivKey, body.sshPass);
    if (key.error) {
        close("SSH 私钥无法解析：" + key.error.message());
        return false;
    }
    ssh.key = key.value;
    return true;
}

bool Session::dial(Ssh& ssh, const std::string& user) {
    const config::Config c = hub_.config().snapshot();
    const std::string host = c.sshHostOrDefault();
    const std::string port = c.sshPortOrDefault();
    ssh.session = newSshSession(host, port, user);
    if (ssh.session == nullptr) {
        close("连接本机 sshd 失败：cannot create an SSH session");
        return false;
    }
    // The connection is made here rather than by the library, so that a close reaches every
    // wait from the first: the TCP connect watches the nudge, and the handshake and every
    // later wait end when close shuts the socket. Its TCP_NODELAY is dialTcp's (the library's
    // own option applies only to connections it makes): keystrokes and window adjustments are
    // small packets, which Nagle's algorithm would hold until the server's delayed
    // acknowledgement of the previous one. The receive buffer is fixed (kSshReceiveBuffer).
    std::string err;
    const auto dialled = platform::dialTcp(
        host, port, kSshReceiveBuffer, std::chrono::seconds(kConnectTimeoutSeconds), nudge_,
        [this] { return isClosed(); }, &err);
    if (!dialled) {
        if (!err.empty()) {
            close("连接本机 sshd 失败：" + err);
        }
        return false;  // or closed while connecting
    }
    socket_t fd = *dialled;
    ssh_options_set(ssh.session, SSH_OPTIONS_FD, &fd);  // the library closes it from now on
    {
        base::MutexLock lock(mu_);
        socket_ = fd;
        if (closed_) {
            platform::shutdownSocket(socket_);
        }
    }
    if (ssh_connect(ssh.session) != SSH_OK) {
        if (!isClosed()) {
            close(fmt::format("连接本机 sshd 失败：ssh: handshake failed: {}",
                              ssh_get_error(ssh.session)));
        }
        return false;
    }
    // The connect limit is for reaching the server; its later answers (a login that asks a
    // second factor, a slow shell start) may take longer. A close cuts any wait short by shutting
    // the connection's socket, and every step below first looks whether the session was closed,
    // so no wait holds the session beyond its end.
    long replyTimeout = kReplyTimeoutSeconds;
    ssh_options_set(ssh.session, SSH_OPTIONS_TIMEOUT, &replyTimeout);
    if (isClosed()) {
        return false;
    }
    if (auto hostErr = checkHostKey(hub_, ssh.session)) {
        close("连接本机 sshd 失败：" + hostErr.message());
        return false;
    }
    return !isClosed();
}

// Public key, password, then keyboard-interactive, as the command allows. The close is looked at
// before every step: once the library has seen its socket shut, a further call would wait on the
// closed descriptor for its whole reply limit. A serious error (the connection broke) ends the
// login where it happened.
bool Session::authenticate(Ssh& ssh, const OpenBody& body) {
    int rc = SSH_AUTH_DENIED;
    if (ssh.key != nullptr) {
        rc = ssh_userauth_publickey(ssh.session, nullptr, ssh.key);
    }
    if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR && !body.sshPass.empty()) {
        if (isClosed()) {
            return false;
        }
        rc = ssh_userauth_password(ssh.session, nullptr, body.sshPass.c_str());
    }
    std::string failure;
    if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR) {
        if (isClosed()) {
            return false;
        }
        const auto kbdint = keyboardInteractive(ssh.session, &failure);
        if (!kbdint) {
            return false;
        }
        rc = *kbdint;
    }
    if (isClosed()) {
        return false;
    }
    if (rc != SSH_AUTH_SUCCESS) {
        if (failure.empty()) {
            failure = ssh_get_error(ssh.session);
        }
        close("连接本机 sshd 失败：ssh: handshake failed: ssh: unable to authenticate: " + failure);
        return false;
    }
    return true;
}

std::optional<int> Session::keyboardInteractive(ssh_session_struct* session, std::string* failure) {
    int rc = ssh_userauth_kbdint(session, nullptr, nullptr);
    for (int round = 1; rc == SSH_AUTH_INFO && failure->empty(); ++round) {
        if (round > kMaxKbdintRounds) {
            *failure = fmt::format("键盘交互超过 {} 轮", kMaxKbdintRounds);
            break;
        }
        const int n = ssh_userauth_kbdint_getnprompts(session);
        for (int i = 0; i < n; ++i) {
            char echo = 0;
            const char* prompt = ssh_userauth_kbdint_getprompt(session, i, &echo);
            sendDown({{"prompt", prompt != nullptr ? prompt : ""}, {"echo", echo != 0}});
            auto answer = nextAnswer(kAnswerWait);
            if (!answer) {
                if (isClosed()) {
                    return std::nullopt;
                }
                *failure = "键盘交互超时";
                break;
            }
            ssh_userauth_kbdint_setanswer(session, i, answer->c_str());
        }
        if (failure->empty()) {
            if (isClosed()) {
                return std::nullopt;
            }
            rc = ssh_userauth_kbdint(session, nullptr, nullptr);
        }
    }
    return rc;
}

bool Session::openShell(Ssh& ssh, const OpenBody& body) {
    ssh.channel = ssh_channel_new(ssh.session);
    if (ssh.channel == nullptr || ssh_channel_open_session(ssh.channel) != SSH_OK) {
        close(std::string("创建 SSH 会话失败：") + ssh_get_error(ssh.session));
        return false;
    }
    {
        base::MutexLock lock(mu_);
        shellReady_ = true;
    }
    if (isClosed()) {
        return false;
    }
    const int cols = terminalSize(body.cols, kDefaultCols);
    const int rows = terminalSize(body.rows, kDefaultRows);
    if (ssh_channel_request_pty_size(ssh.channel, kTerminalType, cols, rows) != SSH_OK) {
        close(std::string("申请 PTY 失败：") + ssh_get_error(ssh.session));
        return false;
    }
    if (isClosed()) {
        return false;
    }
    if (ssh_channel_request_shell(ssh.channel) != SSH_OK) {
        close(std::string("请求 shell 失败：") + ssh_get_error(ssh.session));
        return false;
    }
    sendDown({{"opened", true}});
    if (isClosed()) {
        return false;
    }
    base::logLine(fmt::format("[SSH] 会话 {} 已建立（用户 {}）", id_, body.sshUser));
    return true;
}

void Session::relay(Ssh& ssh) {
    Streams streams;
    std::string pending;  // keystrokes taken from the queue, not yet written
    auto nextIdleCheck = std::chrono::steady_clock::now() + kIdleCheck;
    for (;;) {
        if (isClosed()) {
            return;
        }
        writeInput(ssh.channel, &pending);
        // While the broker does not take this session's down messages, the shell's output stays
        // unread: the server's window holds the shell back, and nothing is lost or numbered
        // twice. One chunk is read ahead while the last one's publication is under way.
        if (!flushDown(true)) {
            if (isClosed()) {
                return;
            }
            nudge_.wait(kDownRetry);
            continue;
        }
        const std::optional<bool> progress = readOutput(ssh.channel, streams);
        if (!progress) {
            return;
        }
        // With nothing more to read, the last chunk's acknowledgement comes first: a refusal
        // must be noticed (and the chunk held) before the relay waits for output or ends.
        if (!*progress && !flushDown()) {
            continue;
        }
        if (!*progress && ((streams.ended[0] && streams.ended[1]) ||
                           ssh_channel_is_eof(ssh.channel) || ssh_channel_is_closed(ssh.channel))) {
            return;  // the shell has ended and what it wrote has gone out
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextIdleCheck) {
            nextIdleCheck += kIdleCheck;
            if (idleExpired(lastActive(), hub_.clock().unixSeconds())) {
                close("会话空闲超时");
                return;
            }
        }
        if (*progress) {
            continue;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            nextIdleCheck - std::chrono::steady_clock::now());
        nudge_.wait(std::max(wait, std::chrono::milliseconds(0)) + std::chrono::milliseconds(1),
                    ssh_get_fd(ssh.session));
    }
}

void Session::writeInput(ssh_channel_struct* channel, std::string* pending) {
    std::vector<std::vector<std::int64_t>> resizes;
    {
        base::MutexLock lock(mu_);
        for (Input& in : input_) {
            if (!in.resize.empty()) {
                resizes.push_back(std::move(in.resize));
            } else {
                *pending += in.bytes;
            }
        }
        input_.clear();
    }
    for (const auto& r : resizes) {
        ssh_channel_change_pty_size(channel, terminalSize(r[1], kDefaultCols),
                                    terminalSize(r[0], kDefaultRows));
    }
    if (pending->empty()) {
        return;
    }
    const std::uint32_t window = ssh_channel_window_size(channel);
    if (window == 0) {
        return;
    }
    const auto n = ssh_channel_write(
        channel, pending->data(),
        static_cast<std::uint32_t>(std::min<std::size_t>(window, pending->size())));
    const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : pending->size();
    pending->erase(0, written);  // a failed write drops what it held
    base::MutexLock lock(mu_);
    pendingBytes_ -= std::min(pendingBytes_, written);
}

std::optional<bool> Session::readOutput(ssh_channel_struct* channel, Streams& streams) {
    char buf[kChunk];
    bool progress = false;
    for (int stream = 0; stream < 2; ++stream) {
        if (streams.ended[stream]) {
            continue;
        }
        // A read hands out what the library has taken in and looks at the socket only once
        // that is used up, so it comes short at the end of the server's packets while more is
        // already waiting. Reading on until the chunk is full or nothing more is at hand (it
        // never waits) spends each publication on 4096 bytes wherever the packets end.
        std::size_t got = 0;
        while (got < sizeof buf) {
            const int n = ssh_channel_read_nonblocking(
                channel, buf + got, static_cast<std::uint32_t>(sizeof buf - got), stream);
            if (n <= 0) {
                streams.ended[stream] = n < 0;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got > 0) {
            progress = true;
            if (isClosed()) {
                return std::nullopt;
            }
            sendOutput(stream == 0 ? "o" : "e", ++streams.seq[stream], std::string_view(buf, got));
        }
    }
    // Reading one stream lets the library take in packets, which may bring data for the other
    // stream after it was read this pass: look again before waiting or ending. Only a look at a
    // stream with nothing buffered reads the socket, so standard output (which carries all of a
    // pty session's output) is looked at once more after standard error: what that look took in
    // for it would otherwise wait in the library's buffer until the socket brought something
    // else.
    for (int stream : {0, 1, 0}) {
        if (progress) {
            break;
        }
        progress = !streams.ended[stream] && ssh_channel_poll(channel, stream) > 0;
    }
    return progress;
}

}  // namespace sshrelay
