#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sshrelay/sshrelay.h"

namespace sshrelay {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::size_t kSessionKeyLength = 24;
constexpr char kSessionIdInUse[] = "会话ID已在使用";

// A session's "Up" or "Down" topic under the account's command topic.
std::string sessionTopic(const config::Config& c, const std::string& id, const char* direction) {
    return c.MqttTopic + c.User + "/Ssh/" + id + "/" + direction;
}

}  // namespace

bool validSessionId(std::string_view id) {
    if (id.empty() || id.size() > kMaxSessionIdLength) {
        return false;
    }
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string printableSessionId(std::string_view id) {
    std::string out;
    for (char c : id.substr(0, kMaxSessionIdLength)) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += c;
        } else {
            out += fmt::format("\\x{:02x}", b);
        }
    }
    if (id.size() > kMaxSessionIdLength) {
        out += fmt::format("…（共 {} 字节）", id.size());
    }
    return out;
}

int terminalSize(std::int64_t value, int fallback) {
    if (value < 1) {
        return fallback;
    }
    return static_cast<int>(std::min<std::int64_t>(value, kMaxTerminalSize));
}

std::string fingerprintOf(std::string_view keyBlob) {
    return "SHA256:" + base::base64Encode(base::sha256(keyBlob));
}

base::Error decodeOpenBody(const OJson& body, OpenBody* out) {
    return base::decodeJsonFields(
        body, {
                  {"sid", base::jsonText("sid", &out->Sid)},
                  {"ssh_user", base::jsonText("ssh_user", &out->SshUser)},
                  {"ssh_pass", base::jsonText("ssh_pass", &out->SshPass)},
                  {"ssh_privkey", base::jsonText("ssh_privkey", &out->SshPrivKey)},
                  {"ssh_key", base::jsonText("ssh_key", &out->SshKey)},
                  {"cols", base::jsonInt32("cols", &out->Cols)},
                  {"rows", base::jsonInt32("rows", &out->Rows)},
              });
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
            m.Resize.push_back(e.is_number_unsigned() &&
                                       e.get<std::uint64_t>() > std::uint64_t{INT64_MAX}
                                   ? INT64_MAX
                                   : e.get<std::int64_t>());
        }
        return base::Error();
    };
    if (auto err = base::decodeJsonObject(parsed.value, "", "sshUpMsg",
                                          {
                                              {"sid", base::jsonText("sid", &m.Sid)},
                                              {"skey", base::jsonText("skey", &m.Skey)},
                                              {"data", base::jsonText("data", &m.Data)},
                                              {"resize", resize},
                                              {"answer", base::jsonText("answer", &m.Answer)},
                                              {"close", base::jsonInt64("close", &m.Close)},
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

// ---- Session (the parts that do not touch the SSH library) ------------------------------------

Session::Session(Hub& hub, std::string id, std::string skey, std::string upTopic)
    : hub_(hub), id_(std::move(id)), skey_(std::move(skey)), upTopic_(std::move(upTopic)) {
    lastAct_ = hub_.clock().unixSeconds();
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakeFds_[0] = wakeFds_[1] = -1;
    }
}

Session::~Session() {
    for (int fd : wakeFds_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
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

void Session::wakeThread() {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &b, 1);
}

void Session::publishDown(nlohmann::ordered_json fields) {
    nlohmann::json msg(fields);
    msg["sid"] = id_;
    msg["skey"] = skey_;
    publishPayload(base::jsonCompact(msg));
}

void Session::publishPayload(std::string payload) {
    held_.push_back(std::move(payload));
    publishHeld();
}

// A message the broker does not take stays first in line: later ones wait behind it, so the page
// gets every stream's chunks in order and without gaps once the broker is back.
bool Session::publishHeld() {
    const std::size_t waiting = held_.size();
    while (!held_.empty()) {
        const auto state = hub_.connection().clientState();
        if (state == gateway::Connection::ClientState::None) {
            held_.clear();  // no broker client at all: nobody to tell
            break;
        }
        base::Error err;
        if (state != gateway::Connection::ClientState::Up) {
            err = base::Error("MQTT 未连接");
        } else {
            const config::Config c = hub_.config().snapshot();
            err = hub_.connection().publish(sessionTopic(c, id_, "Down"), held_.front(), false);
        }
        if (err) {
            if (heldSince_ == 0) {
                heldSince_ = hub_.clock().unixSeconds();
                base::logLine(fmt::format(
                    "[SSH] 下行发布失败: {}（会话 {} 的下行消息暂存，待连接恢复后按序重发）",
                    err.message(), id_));
            }
            return false;
        }
        held_.pop_front();
    }
    if (heldSince_ != 0) {
        heldSince_ = 0;
        base::logLine(fmt::format("[SSH] 会话 {} 下行恢复，已补发暂存消息 {} 条", id_, waiting));
    }
    return true;
}

bool Session::flushDown() {
    bool expired = false;
    {
        base::MutexLock send(sendMu_);
        if (held_.empty() || publishHeld()) {
            return true;
        }
        expired = hub_.clock().unixSeconds() - heldSince_ > kDownHoldLimit.count();
    }
    if (expired) {
        close(kDownHoldReason);
    }
    return false;
}

bool Session::holdingDown() {
    base::MutexLock send(sendMu_);
    return !held_.empty();
}

void Session::sendOutput(const char* stream, std::uint64_t seq, std::string_view bytes) {
    // The one message per chunk, written directly in the encoder's form (keys in byte order;
    // Base64 needs no escaping) rather than through a JSON value.
    std::string payload;
    payload.reserve(bytes.size() * 4 / 3 + id_.size() + skey_.size() + 64);
    payload += R"({"ch":")";
    payload += stream;
    payload += R"(","data":")";
    payload += base::base64Encode(bytes);
    payload += R"(","seq":)";
    payload += std::to_string(seq);
    payload += R"(,"sid":)";
    payload += base::jsonQuote(id_);
    payload += R"(,"skey":)";
    payload += base::jsonQuote(skey_);
    payload += '}';
    base::MutexLock send(sendMu_);
    if (closedSent_ || isClosed()) {
        return;
    }
    publishPayload(payload);
}

void Session::sendDown(nlohmann::ordered_json fields) {
    base::MutexLock send(sendMu_);
    if (closedSent_ || isClosed()) {
        return;  // nothing after the close
    }
    publishDown(std::move(fields));
}

void Session::close(const std::string& reason) {
    {
        base::MutexLock lock(mu_);
        if (closed_) {
            return;
        }
        closed_ = true;
    }
    changed_.notify_all();
    wakeThread();  // the session thread lets go of the SSH session and connection
    {
        // A wait inside the SSH library (for the server's answer) ends with the socket.
        base::MutexLock lock(mu_);
        if (socket_ >= 0) {
            ::shutdown(socket_, SHUT_RDWR);
        }
    }
    hub_.remove(*this);
    {
        base::MutexLock send(sendMu_);
        publishDown({{"closed", true}, {"reason", reason}});
        closedSent_ = true;
        held_.clear();  // what the broker could not take by now goes with the session
    }
    hub_.connection().unbind(upTopic_, this);
    base::logLine(fmt::format("[SSH] 会话 {} 已关闭：{}", id_, reason));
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
    if (decodeUp(payload, &m) || m.Sid != id_ || m.Skey != skey_ || isClosed()) {
        return;
    }
    markActive();
    if (m.Close != 0) {
        close("用户断开");
        return;
    }
    {
        base::MutexLock lock(mu_);
        if (m.Resize.size() == 2 && shellReady_) {
            input_.push_back(Input{"", m.Resize});
            wakeThread();
            return;
        }
        if (!m.Answer.empty()) {
            if (answers_.size() < kAnswerQueue) {
                answers_.push_back(m.Answer);
                changed_.notify_all();
            }
            return;
        }
        if (m.Data.empty() || !shellReady_) {
            return;
        }
    }
    auto bytes = base::base64Decode(m.Data);
    if (!bytes) {
        return;
    }
    base::MutexLock lock(mu_);
    if (pendingBytes_ + bytes->size() > kMaxPendingInput) {
        return;  // the server has not read for a long while: keystrokes beyond the bound go
    }
    pendingBytes_ += bytes->size();
    input_.push_back(Input{std::move(*bytes), {}});
    wakeThread();
}

// ---- Hub --------------------------------------------------------------------------------------

Hub::Hub(gateway::Router& router, gateway::Connection& conn, gateway::LiveConfig& cfg,
         const base::Clock& clock)
    : router_(router), conn_(conn), cfg_(cfg), clock_(clock) {}

Hub::~Hub() {
    stop("终端退出");
}

base::Error Hub::add(const std::shared_ptr<Session>& s) {
    base::MutexLock lock(mu_);
    if (sessions_.count(s->id()) != 0) {
        return base::Error(kSessionIdInUse);
    }
    if (sessions_.size() >= kMaxSessions) {
        return base::Error(fmt::format("SSH 会话数已达上限({})", kMaxSessions));
    }
    sessions_[s->id()] = s;
    return {};
}

void Hub::remove(const Session& s) {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(s.id());
    if (it != sessions_.end() && it->second.get() == &s) {
        sessions_.erase(it);
    }
}

std::size_t Hub::size() {
    base::MutexLock lock(mu_);
    return sessions_.size();
}

void Hub::closeAll(const std::string& reason) {
    std::vector<std::shared_ptr<Session>> live;
    {
        base::MutexLock lock(mu_);
        for (auto& [id, s] : sessions_) {
            live.push_back(s);
        }
    }
    for (auto& s : live) {
        s->close(reason);
    }
}

void Hub::joinFinished() {
    std::vector<std::thread> done;
    {
        base::MutexLock lock(mu_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->first->finished()) {
                done.push_back(std::move(it->second));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : done) {
        t.join();
    }
}

void Hub::stop(const std::string& reason) {
    {
        base::MutexLock lock(mu_);
        stopped_ = true;
    }
    closeAll(reason);
    std::vector<std::pair<std::shared_ptr<Session>, std::thread>> all;
    {
        base::MutexLock lock(mu_);
        all.swap(threads_);
    }
    for (auto& [s, t] : all) {
        s->close(reason);  // one still opening was not registered yet
        t.join();
    }
}

void Hub::handleSshOpen(const gateway::Command& cmd, const OpenBody& body) {
    const config::Config c = cfg_.snapshot();
    if (!c.SshOn()) {
        router_.reply(cmd, "指令被拒绝：本终端未启用 SSH 控制台（config.json ssh_enabled）。");
        return;
    }
    if (body.Sid.empty() || body.SshUser.empty()) {
        router_.reply(cmd, "指令错误：SSH 会话参数不完整（缺少会话ID或用户名）。");
        return;
    }
    if (!validSessionId(body.Sid)) {
        // The id would become a level of two topic names: a wildcard, a separator or a NUL
        // there reaches other topics, or makes the broker drop the connection.
        base::logLine(
            fmt::format("[SSH] 拒绝打开会话：会话ID [{}] 无效（须为 1-{} 个字母、数字、_ 或 -）",
                        printableSessionId(body.Sid), kMaxSessionIdLength));
        router_.reply(cmd, "指令错误：SSH 会话ID无效。");
        return;
    }
    if (!router_.checkServerCredential(cmd, "")) {
        return;
    }
    joinFinished();
    const std::string skey =
        body.SshKey.empty() ? base::randomString(kSessionKeyLength) : body.SshKey;
    auto session =
        std::make_shared<Session>(*this, body.Sid, skey, sessionTopic(c, body.Sid, "Up"));
    {
        base::MutexLock lock(mu_);
        if (stopped_) {
            return;
        }
    }
    if (auto err = add(session)) {
        if (err.message() == kSessionIdInUse) {
            // The page that opened it waits on the down topic; the live session keeps its own
            // key, so its page can tell this refusal from its own end.
            session->close("SSH 打开失败：" + err.message());
        } else {
            router_.reply(cmd, "SSH 打开失败：" + err.message());
        }
        return;
    }
    if (conn_.clientState() == gateway::Connection::ClientState::None) {
        remove(*session);
        router_.reply(cmd, "SSH 打开失败：MQTT 尚未连接。");
        return;
    }
    base::MutexLock lock(mu_);
    threads_.emplace_back(session, std::thread([session, body] {
                              if (!base::catchFaults("SSH", "（会话已关闭，终端继续运行）",
                                                     [&] { session->run(body); })) {
                                  session->close("终端内部错误");
                              }
                          }));
}

}  // namespace sshrelay
