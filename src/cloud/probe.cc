// The API base: the user's override, or the first of HTTPS and HTTP that answers like the API.
#include <mutex>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "cloud/cloud.h"
#include "cloud/http_internal.h"

namespace cloud {
namespace {

constexpr long kProbeTimeoutMs = 8000;
constexpr std::size_t kProbeBodyLimit = 65536;

std::string candidate(const char* scheme) {
    return std::string(scheme) + "://" + base::build::kServiceHost + "/index.php/v2/";
}

// True when one of the schemes answered like the API.
bool runProbePass() {
    for (const char* scheme : {"https", "http"}) {
        std::string base = candidate(scheme);
        ProbeResult r = probeBase(base);
        if (requestsCancelled()) {
            return false;  // the terminal is stopping
        }
        if (r.ok) {
            config::storeResolvedAPIBase(base);
            base::logLine(base.rfind("http://", 0) == 0
                              ? "[协议探测] 服务器未提供可用 HTTPS，已回退 http（指令签名仍生效）"
                              : "[协议探测] 使用 HTTPS");
            return true;
        }
        base::logLine(fmt::format("[协议探测] {} 不可用：{}", scheme, r.reason));
    }
    base::logLine(fmt::format("[协议探测] https 与 http 均不可达，暂用 {}，稍后重试",
                              config::defaultAPIBase()));
    return false;
}

}  // namespace

ProbeResult probeBase(const std::string& base) {
    http::Request req;
    req.url = base + "Api/get_config_appver";
    req.userAgent = "wol-terminal/probe";
    req.timeoutMs = kProbeTimeoutMs;
    req.followRedirects = false;
    req.maxBody = kProbeBodyLimit;
    http::Response resp = http::perform(req);
    using Failure = http::Response::Failure;
    if (resp.failure == Failure::Build) {
        return {false, resp.error};
    }
    if (resp.failure == Failure::Exchange) {
        return {false, isTLSError(base::Error(resp.error)) ? "证书不受信任（自签或域名不匹配）"
                                                           : resp.error};
    }
    // A failure while reading the body leaves what was read; it is judged below.
    if (resp.status >= 300 && resp.status <= 399) {
        return {false, "被重定向到 " + resp.location};
    }
    if (resp.status != 200) {
        return {false, fmt::format("HTTP {}", resp.status)};
    }
    auto parsed = base::parseJsonText<Json>(base::trimSpace(resp.body));
    const Json& doc = parsed.value;
    if (parsed.error || !doc.is_object()) {
        return {false, "响应不是 JSON（可能被劫持）"};
    }
    if (!doc.contains("code")) {
        return {false, "JSON 缺少 code 字段"};
    }
    return {true, ""};
}

std::string resolveAPIBase(const config::Config& cfg) {
    if (!cfg.APIBase.empty()) {
        return cfg.APIBase;
    }
    if (!cfg.autoSchemeEnabled()) {
        return config::defaultAPIBase();
    }
    // Probed until one pass finds the API: a terminal that starts while the service is away
    // asks again when it retries.
    static base::Mutex mu;
    static bool found = false;
    base::MutexLock lock(mu);
    if (!found) {
        found = runProbePass();
    }
    return cfg.apiBase();
}

}  // namespace cloud
