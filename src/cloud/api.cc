// Response envelope accessors, the certificate test, the signed envelope and the transport's
// error texts.
#include <cmath>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "cloud/cloud.h"
#include "cloud/http_internal.h"

namespace cloud {
namespace {

// What TLS layers write when they reject a server certificate: the service's own markers first,
// then curl's and OpenSSL's wording for the same rejections.
constexpr const char* kCertificateMarkers[] = {
    "tls: failed to verify certificate",
    "x509: certificate",
    "certificate is not valid for",
    "certificate signed by unknown authority",
    "x509: cannot validate certificate",
    "SSL certificate problem",
    "SSL peer certificate or SSH remote key was not OK",
    "no alternative certificate subject name matches",
    "does not match target host name",
};

// The body as one JSON object, or the decoder's message.
base::Result<Json> decodeObject(const std::string& body) {
    auto parsed = base::parseJsonText<Json>(body);
    if (parsed.error) {
        return parsed;
    }
    Json& doc = parsed.value;
    if (doc.is_null()) {
        return {Json::object(), {}};  // the service's own decoder reads null as an empty map
    }
    if (!doc.is_object()) {
        return base::Result<Json>::failure(base::Error(
            "json: cannot unmarshal " + base::jsonKindName(doc.type()) + " into an object"));
    }
    return {std::move(doc), {}};
}

constexpr bool kAway = true;

// The base string a request's token and signatures are made from.
std::string envelopeBase(const std::string& nonce, const std::string& user,
                         const std::string& machineCode, std::int64_t unixSeconds) {
    return nonce + "_" + user + "_" + machineCode + "_" + std::to_string(unixSeconds);
}

ApiResult failure(base::Error err, bool serviceAway = false) {
    ApiResult r;
    r.error = std::move(err);
    r.serviceAway = serviceAway;
    return r;
}

}  // namespace

std::int64_t responseCode(const Json& resp) {
    auto it = resp.find("code");
    if (it == resp.end() || !it->is_number()) {
        return 0;
    }
    double v = it->get<double>();
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) {
        return 0;
    }
    return static_cast<std::int64_t>(std::trunc(v));
}

std::string responseMsg(const Json& resp) {
    return textField(&resp, "msg");
}

const Json* responseData(const Json& resp) {
    auto it = resp.find("data");
    return it != resp.end() && it->is_object() ? &*it : nullptr;
}

std::string textField(const Json* object, const char* key) {
    if (object == nullptr || !object->is_object()) {
        return "";
    }
    auto it = object->find(key);
    return it != object->end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<double> numberField(const Json* object, const char* key) {
    if (object == nullptr || !object->is_object()) {
        return std::nullopt;
    }
    auto it = object->find(key);
    if (it == object->end() || !it->is_number()) {
        return std::nullopt;
    }
    return it->get<double>();
}

bool isTLSError(const base::Error& err) {
    if (!err) {
        return false;
    }
    for (const char* marker : kCertificateMarkers) {
        if (err.message().find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string requestTokenWithKey(std::string_view text, std::string_view key) {
    // OpenSSL's block padding is PKCS#7.
    auto cipher = base::aes128CbcEncrypt(text, key, key);
    return cipher ? base::hexEncode(*cipher) : "";
}

std::string requestToken(std::string_view text) {
    return requestTokenWithKey(text, base::build::kRequestTokenKey);
}

bool ApiClient::encodeSigned(Json& body, std::string* encoded, base::Error* failed) const {
    const std::int64_t now = clock_.unixSeconds();
    const std::string nonce = base::randomString(10 + static_cast<std::size_t>(base::randInt(6)));
    body["app_ver"] = base::kProgramVersion;
    body["app_time"] = now;
    body["app_user"] = cfg_.user;
    body["app_jiqima"] = cfg_.machineCode;
    body["app_nonce"] = nonce;
    const std::string base = envelopeBase(nonce, cfg_.user, cfg_.machineCode, now);
    body["token"] = requestToken(base);
    body["app_sign"] = base::md5Hex(base + base::build::kRequestSignSalt);
    if (!cfg_.terminalSecret.empty()) {
        body["app_secret_sign"] = base::hmacSha256Hex(base, cfg_.terminalSecret);
    } else {
        body.erase("app_secret_sign");
    }
    try {
        *encoded = base::jsonCompact(body);
    } catch (const base::Fault& e) {
        *failed = base::Error(std::string("JSON编码失败: ") + e.what());
        return false;
    }
    return true;
}

ApiResult ApiClient::post(const std::string& path, Json& body) const {
    std::string encoded;
    base::Error failed;
    if (!encodeSigned(body, &encoded, &failed)) {
        return failure(std::move(failed));
    }
    return send(cfg_.effectiveApiBase() + path, encoded);
}

ApiTextResult ApiClient::postForText(const std::string& path, Json& body) const {
    std::string encoded;
    base::Error failed;
    if (!encodeSigned(body, &encoded, &failed)) {
        ApiTextResult r;
        r.error = std::move(failed);
        return r;
    }
    return sendForText(cfg_.effectiveApiBase() + path, encoded);
}

ApiTextResult ApiClient::sendForText(const std::string& url, const std::string& body) const {
    http::Request req;
    req.post = true;
    req.url = url;
    req.body = body;
    req.stop = stop_;
    http::Response resp = http::perform(req);
    ApiTextResult out;
    auto fail = [&out](std::string text, bool away) {
        out.error = base::Error(std::move(text));
        out.serviceAway = away;
        return std::move(out);
    };
    using Failure = http::Response::Failure;
    switch (resp.failure) {
        case Failure::Build:
            return fail("创建请求失败: " + resp.error, false);
        case Failure::Exchange: {
            base::Error cause(resp.error);
            std::string text = fmt::format("请求 {} 失败: {}", url, resp.error);
            if (isTLSError(cause)) {
                text += fmt::format(
                    "\n    → 服务器的 HTTPS 证书不受信任（自签或域名不匹配）。"
                    "\n    → 解决办法：设置环境变量 SSL_CERT_FILE 指向签发该证书的 CA 证书文件，"
                    "\n      或者为站点 {} 配置受信任的证书（如 Let's Encrypt）。",
                    http::hostWithPort(url));
            }
            return fail(std::move(text), kAway);
        }
        case Failure::Read:
            return fail("读取响应失败: " + resp.error, kAway);
        case Failure::None:
            break;
    }
    if (resp.status != 200) {
        return fail(fmt::format("请求 {} 返回状态码 {}", url, resp.status),
                    resp.status >= 500 && resp.status <= 599);
    }
    out.value = std::move(resp.body);
    return out;
}

ApiResult ApiClient::send(const std::string& url, const std::string& body) const {
    ApiTextResult text = sendForText(url, body);
    if (text.error) {
        return failure(std::move(text.error), text.serviceAway);
    }
    auto decoded = decodeObject(text.value);
    if (decoded.error) {
        ApiTextResult bad = unreadableAnswer(text.value, decoded.error);
        return failure(std::move(bad.error), bad.serviceAway);
    }
    ApiResult answer;
    answer.value = std::move(decoded.value);
    return answer;
}

ApiTextResult unreadableAnswer(const std::string& text, const base::Error& why) {
    ApiTextResult r;
    // The answer is quoted only in part: it may be a huge page, or carry a secret.
    r.error = base::Error(fmt::format("响应解析失败({}): {}", base::loggable(text), why.message()));
    r.serviceAway = kAway;
    return r;
}

ApiTextResult Api::postForText(const std::string& path, Json body) {
    ApiResult answer = post(path, std::move(body));
    ApiTextResult r;
    r.serviceAway = answer.serviceAway;
    if (answer.error) {
        r.error = std::move(answer.error);
    } else {
        r.value = base::jsonCompact(answer.value);
    }
    return r;
}

}  // namespace cloud
