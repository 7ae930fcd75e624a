// The API base: the user's override, or the first of HTTPS and HTTP that answers like the API;
// HTTP only when HTTPS could not be reached at all and never worked for this configuration.
#include <mutex>

#include <fmt/format.h>

#include "cloud/cloud.h"
#include "cloud/http_internal.h"

namespace cloud {
namespace {

constexpr long kProbeTimeoutMs = 8000;
constexpr std::size_t kProbeBodyLimit = 65536;

std::string candidate(const char* scheme) {
    return std::string(scheme) + "://" + config::serviceHost() + "/index.php/v2/";
}

// Why a pass keeps HTTPS although it failed, with the way out; empty when HTTP may be tried.
std::string reasonToKeepHttps(const config::Config& cfg, const ProbeResult& https) {
    const std::string fallback = config::defaultApiBase();
    if (https.certificateRejected) {
        return fmt::format(
            "[协议探测] 服务器的 HTTPS 证书未通过校验，不回退 http（否则账号、绑定码与终端密钥将"
            "明文传输），暂用 {}，稍后重试"
            "\n    → 解决办法：设置环境变量 SSL_CERT_FILE 指向签发该证书的 CA 证书文件，"
            "\n      或者为站点配置受信任的证书。",
            fallback);
    }
    if (cfg.apiScheme == "https") {
        return fmt::format(
            "[协议探测] 此前 HTTPS 已可用（config.json 的 api_scheme），不回退 http，暂用 "
            "{}，稍后重试",
            fallback);
    }
    return "";
}

// Puts the base of the first scheme that answers like the API in cfg.resolvedApiBase.
void runProbePass(config::Config& cfg, const std::stop_token& stop) {
    const std::string https = candidate("https");
    const ProbeResult secure = probeBase(https, stop);
    if (stop.stop_requested()) {
        return;  // the terminal is stopping
    }
    if (secure.ok) {
        cfg.resolvedApiBase = https;
        cfg.apiScheme = "https";
        base::logLine("[协议探测] 使用 HTTPS");
        return;
    }
    base::logLine(fmt::format("[协议探测] https 不可用：{}", secure.reason));
    if (const std::string keep = reasonToKeepHttps(cfg, secure); !keep.empty()) {
        base::logLine(keep);
        return;
    }
    const std::string http = candidate("http");
    const ProbeResult plain = probeBase(http, stop);
    if (stop.stop_requested()) {
        return;
    }
    if (plain.ok) {
        cfg.resolvedApiBase = http;
        base::logLine("[协议探测] 服务器未提供可用 HTTPS，已回退 http（指令签名仍生效）");
        return;
    }
    base::logLine(fmt::format("[协议探测] http 不可用：{}", plain.reason));
    base::logLine(fmt::format("[协议探测] https 与 http 均不可达，暂用 {}，稍后重试",
                              config::defaultApiBase()));
}

}  // namespace

ProbeResult probeBase(const std::string& base, std::stop_token stop) {
    http::Request req;
    req.url = base + "Api/get_config_appver";
    req.userAgent = "wol-terminal/probe";
    req.timeoutMs = kProbeTimeoutMs;
    req.followRedirects = false;
    req.maxBody = kProbeBodyLimit;
    req.stop = std::move(stop);
    http::Response resp = http::perform(req);
    using Failure = http::Response::Failure;
    if (resp.failure == Failure::Build) {
        return {false, resp.error};
    }
    if (resp.failure == Failure::Exchange) {
        if (resp.certificateRefused) {
            return {false, "证书不受信任（自签或域名不匹配）", true};
        }
        return {false, resp.error};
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

std::string resolveApiBase(config::Config& cfg, std::stop_token stop) {
    if (!cfg.apiBase.empty()) {
        return cfg.apiBase;
    }
    if (!cfg.autoSchemeEnabled()) {
        return config::defaultApiBase();
    }
    // Probed until one pass finds the API: a terminal that starts while the service is away
    // asks again when it retries.
    if (cfg.resolvedApiBase.empty()) {
        runProbePass(cfg, stop);
    }
    return cfg.effectiveApiBase();
}

}  // namespace cloud
