// The session thread: every libssh call of a session is made here. Blocking calls are used for
// the dial and the authentication; the relay then polls the SSH socket and the session's wake
// pipe, reads both streams without blocking and writes keystrokes no faster than the server's
// window allows, so a server that stops reading holds only this thread.
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sshrelay/sshrelay.h"

namespace sshrelay {
namespace {

constexpr int kConnectTimeoutSeconds = 8;
constexpr int kReplyTimeoutSeconds = 300;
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

// What the session thread holds of the SSH library; released in reverse order, on this thread.
struct SshHandles {
    ssh_session session = nullptr;
    ssh_channel channel = nullptr;
    ssh_key key = nullptr;

    ~SshHandles() {
        if (channel != nullptr) {
            ssh_channel_close(channel);
            ssh_channel_free(channel);
        }
        if (session != nullptr) {
            ssh_disconnect(session);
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
    const int cols = body.Cols >= 1 ? body.Cols : 120;
    const int rows = body.Rows >= 1 ? body.Rows : 30;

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
    const std::string address =
        host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    if (ssh_connect(ssh.session) != SSH_OK) {
        close(fmt::format("连接本机 sshd 失败：dial tcp {}: {}", address,
                          ssh_get_error(ssh.session)));
        return;
    }
    // The connect limit is for reaching the server; its later answers (a login that asks a
    // second factor, a slow shell start) may take longer. A close cuts any wait short by shutting
    // the connection's socket, so no wait holds the session beyond its end.
    long replyTimeout = kReplyTimeoutSeconds;
    ssh_options_set(ssh.session, SSH_OPTIONS_TIMEOUT, &replyTimeout);
    base::AtScopeExit forgetSocket([this] {
        base::MutexLock lock(mu_);
        socket_ = -1;  // before the library closes it and its number can be reused
    });
    {
        base::MutexLock lock(mu_);
        socket_ = ssh_get_fd(ssh.session);
        if (closed_) {
            ::shutdown(socket_, SHUT_RDWR);
        }
    }
    if (auto err = checkHostKey(hub_, ssh.session)) {
        close("连接本机 sshd 失败：" + err.message());
        return;
    }
    if (isClosed()) {
        return;
    }

    // Public key, password, then keyboard-interactive, as the command allows.
    bool authed = ssh.key != nullptr &&
                  ssh_userauth_publickey(ssh.session, nullptr, ssh.key) == SSH_AUTH_SUCCESS;
    if (!authed && !body.SshPass.empty()) {
        authed =
            ssh_userauth_password(ssh.session, nullptr, body.SshPass.c_str()) == SSH_AUTH_SUCCESS;
    }
    std::string authFailure;
    if (!authed) {
        int rc = ssh_userauth_kbdint(ssh.session, nullptr, nullptr);
        while (rc == SSH_AUTH_INFO && authFailure.empty()) {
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
                rc = ssh_userauth_kbdint(ssh.session, nullptr, nullptr);
            }
        }
        authed = authFailure.empty() && rc == SSH_AUTH_SUCCESS;
        if (!authed && authFailure.empty()) {
            authFailure = ssh_get_error(ssh.session);
        }
    }
    if (!authed) {
        close("连接本机 sshd 失败：ssh: handshake failed: ssh: unable to authenticate: " +
              authFailure);
        return;
    }
    if (isClosed()) {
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
    if (ssh_channel_request_pty_size(ssh.channel, kTerminalType, cols, rows) != SSH_OK) {
        close(std::string("申请 PTY 失败：") + ssh_get_error(ssh.session));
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
            ssh_channel_change_pty_size(channel, static_cast<int>(r[1]), static_cast<int>(r[0]));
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
        char drain[64];
        while (::read(wakeFds_[0], drain, sizeof drain) > 0) {
        }
    }
}

}  // namespace sshrelay
