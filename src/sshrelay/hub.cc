// The registry of live sessions and the SSH-open command, with the checks of what it names.
#include <fmt/format.h>

#include "sshrelay/sshrelay.h"

namespace sshrelay {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::size_t kSessionKeyLength = 24;
constexpr char kSessionIdInUse[] = "会话ID已在使用";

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

base::Error decodeOpenBody(const OJson& body, OpenBody* out) {
    return base::decodeJsonFields(
        body, {
                  {"sid", base::jsonText("sid", &out->sid)},
                  {"ssh_user", base::jsonText("ssh_user", &out->sshUser)},
                  {"ssh_pass", base::jsonText("ssh_pass", &out->sshPass)},
                  {"ssh_privkey", base::jsonText("ssh_privkey", &out->sshPrivKey)},
                  {"ssh_key", base::jsonText("ssh_key", &out->sshKey)},
                  {"cols", base::jsonInt32("cols", &out->cols)},
                  {"rows", base::jsonInt32("rows", &out->rows)},
              });
}

// ---- Hub --------------------------------------------------------------------------------------

Hub::Hub(gateway::Connection& conn, config::LiveConfig& cfg, const base::Clock& clock)
    : conn_(conn), cfg_(cfg), clock_(clock) {}

Hub::~Hub() {
    stop("终端退出");
}

base::Error Hub::add(const std::shared_ptr<Session>& s) {
    base::MutexLock lock(mu_);
    if (sessions_.count(s->id()) != 0) {
        return base::Error(kSessionIdInUse, base::ErrorKind::InUse);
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

void Hub::registerWith(gateway::Router& router) {
    router.handle(kSshOpenCommand,
                  gateway::Handler<OpenBody>([this](const gateway::Command&, const OpenBody& body) {
                      return openSession(body);
                  }).screenedBy([this](const gateway::Command&, const OpenBody& body) {
                      return screenSshOpen(body);
                  }));
}

gateway::Answer Hub::screenSshOpen(const OpenBody& body) {
    if (!cfg_.snapshot().sshOn()) {
        return "指令被拒绝：本终端未启用 SSH 控制台（config.json ssh_enabled）。";
    }
    if (body.sid.empty() || body.sshUser.empty()) {
        return "指令错误：SSH 会话参数不完整（缺少会话ID或用户名）。";
    }
    if (!validSessionId(body.sid)) {
        // The id would become a level of two topic names: a wildcard, a separator or a NUL
        // there reaches other topics, or makes the broker drop the connection.
        base::logLine(
            fmt::format("[SSH] 拒绝打开会话：会话ID [{}] 无效（须为 1-{} 个字母、数字、_ 或 -）",
                        printableSessionId(body.sid), kMaxSessionIdLength));
        return "指令错误：SSH 会话ID无效。";
    }
    return std::nullopt;
}

gateway::Answer Hub::openSession(const OpenBody& body) {
    joinFinished();
    const std::string skey =
        body.sshKey.empty() ? base::randomString(kSessionKeyLength) : body.sshKey;
    auto session = std::make_shared<Session>(*this, body.sid, skey, cfg_.snapshot());
    {
        base::MutexLock lock(mu_);
        if (stopped_) {
            return std::nullopt;
        }
    }
    if (auto err = add(session)) {
        if (err.kind() == base::ErrorKind::InUse) {
            // The page that opened it waits on the down topic; the live session keeps its own
            // key, so its page can tell this refusal from its own end. The log says the same:
            // the session of that id goes on.
            base::logLine(fmt::format("[SSH] 拒绝打开会话 {}：{}（该会话仍在运行）", body.sid,
                                      kSessionIdInUse));
            session->refuse("SSH 打开失败：" + err.message());
            return std::nullopt;
        }
        return "SSH 打开失败：" + err.message();
    }
    if (conn_.clientState() == gateway::Connection::ClientState::None) {
        remove(*session);
        return "SSH 打开失败：MQTT 尚未连接。";
    }
    base::MutexLock lock(mu_);
    threads_.emplace_back(session, std::thread([session, body] {
                              if (!base::catchFaults("SSH", "（会话已关闭，终端继续运行）",
                                                     [&] { session->run(body); })) {
                                  session->close("终端内部错误");
                              }
                          }));
    return std::nullopt;
}

}  // namespace sshrelay
