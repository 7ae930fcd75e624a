// The session thread: every libssh call of a session is made here. Blocking calls are used for
// the dial and the authentication; the relay then polls the SSH socket and the session's wake
// pipe, reads both streams without blocking and writes keystrokes no faster than the server's
// window allows, so a server that stops reading holds only this thread.
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sshrelay/sshrelay.h"

namespace sshrelay {
namespace {

constexpr int kConnectTimeoutSeconds = 8;
constexpr int kReplyTimeoutSeconds = 300;
// The library's limit for what it still sends once the session has ended.
constexpr int kTeardownTimeoutSeconds = 1;
constexpr char kTerminalType[] = "xterm-256color";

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

// A TCP connection to `host`:`port` (the first address that answers), or the user's text for why
// not. The connection is made without blocking: the wait ends at `limit`, or at once when the
// session's wake descriptor turns readable and `closed()` says the session has ended (-1 and no
// error then).
base::Result<int> dialTcp(const std::string& host, const std::string& port, int wakeFd,
                          std::chrono::seconds limit, const std::function<bool()>& closed) {
    using R = base::Result<int>;
    const std::string address =
        host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return R::failure(base::Error(
            fmt::format("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc))));
    }
    base::AtScopeExit freeFound([found] { ::freeaddrinfo(found); });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string failure = "connect: no address";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                ai->ai_protocol);
        if (fd < 0) {
            failure = std::string("socket: ") + std::strerror(errno);
            continue;
        }
        int err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
        while (err == EINPROGRESS) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                err = ETIMEDOUT;
                break;
            }
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(left.count()) + 1);
            if (closed()) {
                ::close(fd);
                return {-1, {}};
            }
            if ((fds[1].revents & POLLIN) != 0) {
                char drain[64];
                while (::read(wakeFd, drain, sizeof drain) > 0) {
                }
            }
            if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        if (err == 0) {
            return {fd, {}};
        }
        ::close(fd);
        failure = err == ETIMEDOUT ? "i/o timeout" : std::string("connect: ") + std::strerror(err);
        if (err == ETIMEDOUT) {
            break;
        }
    }
    return R::failure(base::Error(fmt::format("dial tcp {}: {}", address, failure)));
}

// What the session thread holds of the SSH library; released in reverse order, on this thread.
struct SshHandles {
    ssh_session session = nullptr;
    ssh_channel channel = nullptr;
    ssh_key key = nullptr;

    ~SshHandles() {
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

}  // namespace

// The host-key check of one dial: trust on first use, recorded in the configuration, else the
// recorded fingerprint, compared without regard to letter case.
static base::Error checkHostKey(Hub& hub, ssh_session s) {
    std::string err;
    const std::string actual = serverFingerprint(s, &err);
    if (actual.empty()) {
        return base::Error(err);
    }
    const std::string expected(base::trimSpace(hub.config().snapshot().SshHostFingerprint));
    if (expected.empty()) {
        const config::Config copy =
            hub.config().change([&](config::Config& c) { c.SshHostFingerprint = actual; });
        hub.config().save(copy);  // a failure leaves the fingerprint for this run only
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

void Session::run(const OpenBody& body) {
    base::AtScopeExit markFinished([this] {
        base::MutexLock lock(mu_);
        finished_ = true;
    });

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
        return;
    }
    if (isClosed()) {
        hub_.connection().unbind(upTopic_, this);  // closed while it was subscribing
        return;
    }
    const int cols = terminalSize(body.Cols, kDefaultCols);
    const int rows = terminalSize(body.Rows, kDefaultRows);

    SshHandles ssh;
    if (!body.SshPrivKey.empty()) {
        auto key = parsePrivateKey(body.SshPrivKey, body.SshPass);
        if (key.error) {
            close("SSH 私钥无法解析：" + key.error.message());
            return;
        }
        ssh.key = key.value;
    }

    const config::Config c = hub_.config().snapshot();
    const std::string host = c.SshHostVal();
    const std::string port = c.SshPortVal();
    ssh.session = ssh_new();
    if (ssh.session == nullptr) {
        close("连接本机 sshd 失败：cannot create an SSH session");
        return;
    }
    long timeout = kConnectTimeoutSeconds;
    int noConfig = 0;
    ssh_options_set(ssh.session, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
    ssh_options_set(ssh.session, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(ssh.session, SSH_OPTIONS_PORT_STR, port.c_str());
    ssh_options_set(ssh.session, SSH_OPTIONS_USER, body.SshUser.c_str());
    ssh_options_set(ssh.session, SSH_OPTIONS_TIMEOUT, &timeout);
    // Keystrokes and window adjustments are small packets: Nagle's algorithm would hold them
    // until the server's delayed acknowledgement of the previous one.
    int noDelay = 1;
    ssh_options_set(ssh.session, SSH_OPTIONS_NODELAY, &noDelay);

    // The connection is made here rather than by the library, so that a close reaches every
    // wait from the first: the TCP connect watches the wake pipe, and the handshake and every
    // later wait end when close shuts the socket.
    auto dialled = dialTcp(host, port, wakeFds_[0], std::chrono::seconds(kConnectTimeoutSeconds),
                           [this] { return isClosed(); });
    if (dialled.error) {
        close("连接本机 sshd 失败：" + dialled.error.message());
        return;
    }
    if (dialled.value < 0) {
        return;  // closed while connecting
    }
    socket_t fd = dialled.value;
    ssh_options_set(ssh.session, SSH_OPTIONS_FD, &fd);  // the library closes it from now on
    base::AtScopeExit forgetSocket([this] {
        base::MutexLock lock(mu_);
        socket_ = -1;  // before the library closes it and its number can be reused
    });
    {
        base::MutexLock lock(mu_);
        socket_ = fd;
        if (closed_) {
            ::shutdown(socket_, SHUT_RDWR);
        }
    }
    if (ssh_connect(ssh.session) != SSH_OK) {
        if (isClosed()) {
            return;
        }
        close(fmt::format("连接本机 sshd 失败：ssh: handshake failed: {}",
                          ssh_get_error(ssh.session)));
        return;
    }
    // The connect limit is for reaching the server; its later answers (a login that asks a
    // second factor, a slow shell start) may take longer. A close cuts any wait short by shutting
    // the connection's socket, and every step below first looks whether the session was closed,
    // so no wait holds the session beyond its end.
    long replyTimeout = kReplyTimeoutSeconds;
    ssh_options_set(ssh.session, SSH_OPTIONS_TIMEOUT, &replyTimeout);
    if (isClosed()) {
        return;
    }
    if (auto err = checkHostKey(hub_, ssh.session)) {
        close("连接本机 sshd 失败：" + err.message());
        return;
    }
    if (isClosed()) {
        return;
    }

    // Public key, password, then keyboard-interactive, as the command allows. The close is
    // looked at before every step: once the library has seen its socket shut, a further call
    // would wait on the closed descriptor for its whole reply limit. A serious error (the
    // connection broke) ends the login where it happened.
    int rc = SSH_AUTH_DENIED;
    if (ssh.key != nullptr) {
        rc = ssh_userauth_publickey(ssh.session, nullptr, ssh.key);
    }
    if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR && !body.SshPass.empty()) {
        if (isClosed()) {
            return;
        }
        rc = ssh_userauth_password(ssh.session, nullptr, body.SshPass.c_str());
    }
    std::string authFailure;
    if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR) {
        if (isClosed()) {
            return;
        }
        rc = ssh_userauth_kbdint(ssh.session, nullptr, nullptr);
        for (int round = 1; rc == SSH_AUTH_INFO && authFailure.empty(); ++round) {
            if (round > kMaxKbdintRounds) {
                authFailure = fmt::format("键盘交互超过 {} 轮", kMaxKbdintRounds);
                break;
            }
            const int n = ssh_userauth_kbdint_getnprompts(ssh.session);
            for (int i = 0; i < n; ++i) {
                char echo = 0;
                const char* prompt = ssh_userauth_kbdint_getprompt(ssh.session, i, &echo);
                sendDown({{"prompt", prompt != nullptr ? prompt : ""}, {"echo", echo != 0}});
                auto answer = nextAnswer(kAnswerWait);
                if (!answer) {
                    if (isClosed()) {
                        return;
                    }
                    authFailure = "键盘交互超时";
                    break;
                }
                ssh_userauth_kbdint_setanswer(ssh.session, i, answer->c_str());
            }
            if (authFailure.empty()) {
                if (isClosed()) {
                    return;
                }
                rc = ssh_userauth_kbdint(ssh.session, nullptr, nullptr);
            }
        }
    }
    if (isClosed()) {
        return;
    }
    if (rc != SSH_AUTH_SUCCESS) {
        if (authFailure.empty()) {
            authFailure = ssh_get_error(ssh.session);
        }
        close("连接本机 sshd 失败：ssh: handshake failed: ssh: unable to authenticate: " +
              authFailure);
        return;
    }

    ssh.channel = ssh_channel_new(ssh.session);
    if (ssh.channel == nullptr || ssh_channel_open_session(ssh.channel) != SSH_OK) {
        close(std::string("创建 SSH 会话失败：") + ssh_get_error(ssh.session));
        return;
    }
    {
        base::MutexLock lock(mu_);
        shellReady_ = true;
    }
    if (isClosed()) {
        return;
    }
    if (ssh_channel_request_pty_size(ssh.channel, kTerminalType, cols, rows) != SSH_OK) {
        close(std::string("申请 PTY 失败：") + ssh_get_error(ssh.session));
        return;
    }
    if (isClosed()) {
        return;
    }
    if (ssh_channel_request_shell(ssh.channel) != SSH_OK) {
        close(std::string("请求 shell 失败：") + ssh_get_error(ssh.session));
        return;
    }
    sendDown({{"opened", true}});
    if (isClosed()) {
        return;
    }
    base::logLine(fmt::format("[SSH] 会话 {} 已建立（用户 {}）", id_, body.SshUser));

    relay(ssh.session, ssh.channel);
    close("会话结束");
}

void Session::relay(ssh_session_struct* session, ssh_channel_struct* channel) {
    std::uint64_t seq[2] = {0, 0};
    bool ended[2] = {false, false};
    std::string pending;  // keystrokes taken from the queue, not yet written
    char buf[kChunk];
    auto nextIdleCheck = std::chrono::steady_clock::now() + kIdleCheck;
    for (;;) {
        if (isClosed()) {
            return;
        }
        std::vector<std::vector<std::int64_t>> resizes;
        {
            base::MutexLock lock(mu_);
            for (Input& in : input_) {
                if (!in.resize.empty()) {
                    resizes.push_back(std::move(in.resize));
                } else {
                    pending += in.bytes;
                }
            }
            input_.clear();
        }
        for (const auto& r : resizes) {
            ssh_channel_change_pty_size(channel, terminalSize(r[1], kDefaultCols),
                                        terminalSize(r[0], kDefaultRows));
        }
        if (!pending.empty()) {
            const std::uint32_t window = ssh_channel_window_size(channel);
            if (window > 0) {
                const auto n = ssh_channel_write(
                    channel, pending.data(),
                    static_cast<std::uint32_t>(std::min<std::size_t>(window, pending.size())));
                const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : pending.size();
                pending.erase(0, written);  // a failed write drops what it held
                base::MutexLock lock(mu_);
                pendingBytes_ -= std::min(pendingBytes_, written);
            }
        }
        // While the broker does not take this session's down messages, the shell's output stays
        // unread: the server's window holds the shell back, and nothing is lost or numbered
        // twice.
        if (!flushDown()) {
            if (isClosed()) {
                return;
            }
            struct pollfd wake = {wakeFds_[0], POLLIN, 0};
            ::poll(&wake, 1, static_cast<int>(kDownRetry / std::chrono::milliseconds(1)));
            drainWakes();
            continue;
        }
        bool progress = false;
        for (int stream = 0; stream < 2; ++stream) {
            if (ended[stream]) {
                continue;
            }
            const int n = ssh_channel_read_nonblocking(channel, buf, sizeof buf, stream);
            if (n > 0) {
                progress = true;
                if (isClosed()) {
                    return;
                }
                sendOutput(stream == 0 ? "o" : "e", ++seq[stream],
                           std::string_view(buf, static_cast<std::size_t>(n)));
            } else if (n < 0) {
                ended[stream] = true;
            }
        }
        // Reading one stream lets the library take in packets, which may bring data for the
        // other stream after it was read this pass: look again before waiting or ending. Only a
        // look at a stream with nothing buffered reads the socket, so standard output (which
        // carries all of a pty session's output) is looked at once more after standard error:
        // what that look took in for it would otherwise wait in the library's buffer until the
        // socket brought something else.
        for (int stream : {0, 1, 0}) {
            if (progress) {
                break;
            }
            progress = !ended[stream] && ssh_channel_poll(channel, stream) > 0;
        }
        if (!progress && ((ended[0] && ended[1]) || ssh_channel_is_eof(channel) ||
                          ssh_channel_is_closed(channel))) {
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
        if (progress) {
            continue;
        }
        struct pollfd fds[2] = {{ssh_get_fd(session), POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            nextIdleCheck - std::chrono::steady_clock::now());
        ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)) + 1);
        drainWakes();
    }
}

void Session::drainWakes() {
    char drain[64];
    while (::read(wakeFds_[0], drain, sizeof drain) > 0) {
    }
}

}  // namespace sshrelay
