#include <charconv>

#include <fmt/format.h>

#include "gateway/router.h"
#include "platform/platform.h"

namespace gateway {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::uint64_t kCredentialWindowSeconds = 300;
// The most of a command's "type" a reply echoes (the largest command taken is kMaxCommandBytes).
constexpr std::size_t kMaxTypeBytes = 200;

constexpr char kLedgerFull[] = "[MQTT] 拒绝：已用凭证记录已满（五分钟内指令过多）";
// A credential that covers the MAC cannot be checked without one.
constexpr char kMissingMac[] = "指令错误：缺少 MAC 地址。";

// The distance between two instants. Worked out unsigned: a time from a message or a file may
// be any int64, and the distance to an extreme one does not fit in int64.
std::uint64_t absDiff(std::int64_t a, std::int64_t b) {
    // Unsigned subtraction wraps, which gives the true distance: for a = 5 and b = -3, ub is 2^64
    // - 3 and ua - ub comes out as 8.
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    return a > b ? ua - ub : ub - ua;
}

base::Error decodeServerCode(const OJson& v, ServerCode* out) {
    return base::decodeJsonObject(
        v, "servercode", "ServerCode",
        {
            {"code", base::jsonInt32("code", &out->code)},
            {"msg", base::jsonText("msg", &out->msg)},
            {"server_token", base::jsonText("server_token", &out->serverToken)},
            {"server_token_v2", base::jsonText("server_token_v2", &out->serverTokenV2)},
            {"server_time", base::jsonInt64("server_time", &out->serverTime)},
        });
}

}  // namespace

base::Error decodeCommand(const std::string& payload, Command* out) {
    auto parsed = base::parseJsonText<OJson>(payload);
    if (parsed.error) {
        return parsed.error;
    }
    Command c;
    auto server = [&c](const OJson& v) { return decodeServerCode(v, &c.server); };
    if (auto err = base::decodeJsonObject(parsed.value, "", "Command",
                                          {
                                              {"code", base::jsonInt32("code", &c.code)},
                                              {"type", base::jsonText("type", &c.type)},
                                              {"jiqima", base::jsonText("jiqima", &c.machineCode)},
                                              {"user", base::jsonText("user", &c.user)},
                                              {"sign", base::jsonText("sign", &c.sign)},
                                              {"sign_v2", base::jsonText("sign_v2", &c.signV2)},
                                              {"time", base::jsonInt64("time", &c.time)},
                                              {"servercode", server},
                                          })) {
        return err;
    }
    if (parsed.value.is_object()) {
        c.body = std::move(parsed.value);
    }
    *out = std::move(c);
    return {};
}

// The signed text is user_key_time, so user "ann", key "k" and time 1000 give "ann_k_1000", and
// the same key also keys the HMAC. A missing key or signature fails before anything is computed.
bool verifyUserSignWith(const std::string& key, const std::string& user,
                        const std::string& signature, std::int64_t timeMillis) {
    if (key.empty() || signature.empty()) {
        return false;
    }
    const std::string message = fmt::format("{}_{}_{}", user, key, timeMillis);
    return base::constantTimeEqual(signature, base::hmacSha256Hex(message, key));
}

bool verifyServerToken(const config::Config& cfg, const std::string& type, const std::string& mac,
                       std::int64_t serverTime, const std::string& token) {
    if (cfg.terminalSecret.empty() || token.empty()) {
        return false;
    }
    // Formatted whole: GCC 12 at -O2 warns (-Wrestrict) on `message += "|" + text`.
    const std::string message =
        mac.empty() ? fmt::format("{}|{}|{}|{}", type, cfg.user, cfg.machineCode, serverTime)
                    : fmt::format("{}|{}|{}|{}|{}", type, cfg.user, cfg.machineCode,
                                  base::asciiLower(mac), serverTime);
    return base::constantTimeEqual(token, base::hmacSha256Hex(message, cfg.terminalSecret));
}

// ---- Router -----------------------------------------------------------------------------------

Router::Router(config::LiveConfig& cfg, Connection& conn, const base::Clock& clock,
               std::function<void()> credentialRejected, std::string usedCredentialsFile)
    : cfg_(cfg),
      conn_(conn),
      clock_(clock),
      credentialRejected_(std::move(credentialRejected)),
      used_(std::move(usedCredentialsFile), clock),
      floodLog_(clock) {}

// Jobs on the lanes hold this pointer, so they must end before the members are destroyed.
Router::~Router() {
    stop();
}

void Router::checkRegistration(const CommandSpec& spec, bool hasMac) const {
    if (spec.credentialType == nullptr || spec.credentialFailureReply == nullptr ||
        spec.expiryReply == nullptr) {
        throw base::Fault(
            fmt::format("the row of command code {} lacks its credential type or a "
                        "refusal text",
                        spec.code));
    }
    if (hasMac != (spec.covers == Covers::Mac)) {
        throw base::Fault(
            fmt::format("the handler of command code {} does not give the MAC "
                        "its credential covers, or gives one it does not",
                        spec.code));
    }
    if (routes_.count(spec.code) != 0) {
        throw base::Fault(fmt::format("command code {} is registered twice", spec.code));
    }
}

void Router::addRoute(Route route) {
    const std::int32_t code = route.spec.code;
    routes_.emplace(code, std::move(route));
}

void Router::handle(const CommandSpec& spec, std::function<Answer(const Command&)> work) {
    checkRegistration(spec, false);
    addRoute(
        {spec, nullptr, [this, work](const Command& cmd) -> base::Result<std::function<void()>> {
             return {[this, work, cmd] {
                         carryOut(cmd, {nullptr, nullptr, [&] { return work(cmd); }});
                     },
                     {}};
         }});
}

const CommandSpec* Router::row(std::int32_t code) const {
    const auto found = routes_.find(code);
    return found != routes_.end() ? &found->second.spec : nullptr;
}

std::vector<CommandSpec> Router::rows() const {
    std::vector<CommandSpec> out;
    for (const auto& [code, route] : routes_) {
        out.push_back(route.spec);
    }
    return out;
}

void Router::carryOut(const Command& cmd, const Steps& steps) {
    if (steps.screen) {
        if (Answer refusal = steps.screen()) {
            reply(cmd, *refusal);
            return;
        }
    }
    const std::string noMac;
    const std::string& mac = steps.mac != nullptr ? *steps.mac : noMac;
    if (steps.mac != nullptr && mac.empty()) {
        reply(cmd, kMissingMac);
        return;
    }
    if (!checkServerCredential(cmd, mac)) {
        return;
    }
    if (probe_) {
        probe_(cmd);
        return;
    }
    if (Answer answer = steps.work()) {
        reply(cmd, *answer);
    }
}

base::Error Router::checkFields(const OJson& body) const {
    return checkFieldsBut(body, std::nullopt);
}

base::Error Router::checkFieldsBut(const OJson& body, std::optional<std::int32_t> except) const {
    for (const auto& [code, route] : routes_) {
        if (code == except || !route.check) {
            continue;
        }
        if (auto err = route.check(body)) {
            return err;
        }
    }
    return {};
}

base::Result<std::function<void()>> Router::decodeFields(const Command& cmd) const {
    // A command carries every code's fields (the service fills in those it uses), and each one
    // must be of its kind whatever the code: read the others' before binding the work.
    if (auto err = checkFieldsBut(cmd.body, cmd.code)) {
        return base::Result<std::function<void()>>::failure(err);
    }
    const auto own = routes_.find(cmd.code);
    if (own == routes_.end()) {
        return {nullptr, {}};
    }
    return own->second.prepare(cmd);
}

// Creates the lane on first use. The caller holds mu_, as postOn does.
base::Lane& Router::laneFor(LaneId id) {
    auto& lane = lanes_[id];
    if (!lane) {
        lane = std::make_unique<base::Lane>();
    }
    return *lane;
}

// The lock covers both the test and the post, so stop() cannot take the lanes away in between.
// Once stopped, jobs are dropped.
void Router::postOn(LaneId id, std::function<void()> job) {
    base::MutexLock lock(mu_);
    if (!stopped_) {
        laneFor(id).post(std::move(job));
    }
}

void Router::handleMessage(const std::string& payload) {
    {
        base::MutexLock lock(mu_);
        if (stopped_) {
            return;
        }
    }
    if (payload.size() > kMaxCommandBytes) {
        // Larger than any command the service sends: not even decoded.
        floodLog_.log(fmt::format("[MQTT] 忽略过大的指令: {} 字节", payload.size()));
        return;
    }
    Command cmd;
    base::Error undecodable = decodeCommand(payload, &cmd);
    cmd.type = base::capText(cmd.type, kMaxTypeBytes);  // it goes back in the reply
    base::Result<std::function<void()>> work;
    if (!undecodable) {
        work = decodeFields(cmd);
        undecodable = work.error;
    }
    if (undecodable) {
        floodLog_.log("[MQTT] 忽略无法解析的指令: " + base::loggable(undecodable.message()));
        return;
    }
    base::logLine(fmt::format("[MQTT] 收到指令 code={} type={} user={} jiqima={}", cmd.code,
                              base::loggable(cmd.type), base::loggable(cmd.user),
                              base::loggable(cmd.machineCode)));
    const config::Config c = cfg_.snapshot();
    if (cmd.machineCode != c.machineCode) {
        base::logLine("[MQTT] 拒绝：指令目标非当前终端");
        return;
    }
    if (cmd.user != c.user) {
        base::logLine("[MQTT] 拒绝：指令发送者非当前绑定账号");
        return;
    }
    const CommandSpec* spec = row(cmd.code);
    const LaneId lane = spec != nullptr ? spec->lane : LaneId::Device;
    // Every answer goes out in the commands' order, also behind work that waits for its claim.
    auto refuse = [&](const char* text) {
        used_.afterClaims(
            [this, lane, cmd, text] { postOn(lane, [this, cmd, text] { reply(cmd, text); }); });
    };
    if (absDiff(clock_.unixMillis(), cmd.time) > kCommandWindowMillis) {
        refuse("指令错误：时间戳校验失败或已过期，请重新发送指令。");
        return;
    }
    const std::string& signature = cmd.signV2.empty() ? cmd.sign : cmd.signV2;
    if (!verifyUserSignWith(c.mqttSign, c.user, signature, cmd.time)) {
        refuse("指令错误：签名校验未通过，请通过合法渠道下发。");
        return;
    }
    // A signed command is carried out once: a copy (a capture sent again, or the broker's
    // redelivery) is refused, whatever else it carries. The work waits for the claim's record
    // to be on the disk, so a crash after it never lets the copy through.
    std::function<void()> job = std::move(work.value);
    const bool known = static_cast<bool>(job);
    std::function<void()> onDisk;
    if (known) {
        onDisk = [this, lane, job] { postOn(lane, job); };
    }
    const auto claimed = used_.claim(
        fmt::format("user {} {}", cmd.time, base::sha256Hex(signature)), cmd.time, onDisk);
    if (claimed != OnceLedger::Claim::Fresh) {
        base::logLine(claimed == OnceLedger::Claim::Repeated ? "[MQTT] 拒绝：重复的指令"
                                                             : kLedgerFull);
        refuse(spec != nullptr ? spec->expiryReply : kCredentialExpired);
        return;
    }
    if (!known) {
        floodLog_.log(fmt::format("[MQTT] 忽略未知指令代码: {}", cmd.code));
    }
}

void Router::reply(const Command& cmd, const std::string& msg) {
    const config::Config c = cfg_.snapshot();
    OJson r = {
        {"jiqima", c.machineCode}, {"user", c.user}, {"name", c.deviceName},           {"code", 0},
        {"type", cmd.type},        {"msg", msg},     {"appver", base::kProgramVersion}};
    const std::string payload = base::jsonCompactOrdered(r);
    if (auto err = conn_.publish(c.mqttTopic + c.user + "/Re", payload, false)) {
        base::logLine("[MQTT] 回执发布失败: " + err.message());
    }
}

bool Router::checkServerCredential(const Command& cmd, const std::string& mac) {
    const CommandSpec* spec = row(cmd.code);
    if (spec == nullptr) {
        throw base::Fault(fmt::format("no credential rule for command code {}", cmd.code));
    }
    const config::Config c = cfg_.snapshot();
    if (!verifyServerToken(c, spec->credentialType, mac, cmd.server.serverTime,
                           cmd.server.token())) {
        if (credentialRejected_) {
            credentialRejected_();
        }
        reply(cmd, spec->credentialFailureReply);
        return false;
    }
    if (absDiff(clock_.unixSeconds(), cmd.server.serverTime) > kCredentialWindowSeconds) {
        reply(cmd, spec->expiryReply);
        return false;
    }
    if (spec->singleUse) {
        const auto claimed = used_.claimDurably(
            fmt::format("server {} {}", spec->credentialType, base::sha256Hex(cmd.server.token())),
            cmd.server.serverTime * 1000);
        if (claimed != OnceLedger::Claim::Fresh) {
            if (claimed == OnceLedger::Claim::Full) {
                base::logLine(kLedgerFull);
            }
            reply(cmd, spec->expiryReply);
            return false;
        }
    }
    return true;
}

void Router::drain() {
    used_.drain();  // the claims' work is on its lanes then
    std::vector<base::Lane*> lanes;
    {
        base::MutexLock lock(mu_);
        for (auto& [id, lane] : lanes_) {
            lanes.push_back(lane.get());
        }
    }
    for (base::Lane* lane : lanes) {
        lane->drain();
    }
}

void Router::stop() {
    std::map<LaneId, std::unique_ptr<base::Lane>> lanes;
    {
        base::MutexLock lock(mu_);
        stopped_ = true;
        // Taking the lanes out under the lock lets them be stopped without holding it, and a
        // second call finds none left.
        lanes.swap(lanes_);
    }
    for (auto& [id, lane] : lanes) {
        lane->stop();
    }
    // The ledger goes last, because a job still finishing on a lane may claim a credential and
    // queue a save.
    used_.stop();
}

}  // namespace gateway
