// Response envelope accessors, the certificate test, the signed envelope and the transport's
// error texts.
#include <cmath>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "cloud/cloud.h"
#include "cloud/http_internal.h"

namespace cloud {
namespace {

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

// The base string a request's token and signatures are made from.
std::string envelopeBase(const std::string& nonce, const std::string& user,
                         const std::string& machineCode, std::int64_t unixSeconds) {
    return nonce + "_" + user + "_" + machineCode + "_" + std::to_string(unixSeconds);
}

base::Error awayError(std::string text) {
    return base::Error(std::move(text), base::ErrorKind::ServiceAway);
}

}  // namespace

std::int64_t responseCode(const Json& resp) {
    auto it = resp.find("code");
    if (it == resp.end() || !it->is_number()) {
        return 0;
    }
    double v = it->get<double>();
    // Casting a double outside int64 is undefined, and 2^63 is about 9.22e18, so magnitudes from
    // 9.2e18 up read as 0. Within the bound 200.9 gives 200 and -101.5 gives -101.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) {
        return 0;
    }
    return static_cast<std::int64_t>(std::trunc(v));
}

std::string responseMsg(const Json& resp) {
    return textField(&resp, "msg");
}

// The pointer leads into `resp`, so it lasts no longer than that object stays alive and unchanged.
const Json* responseData(const Json& resp) {
    auto it = resp.find("data");
    return it != resp.end() && it->is_object() ? &*it : nullptr;
}

// Null is accepted so that responseData's result can be passed straight in.
std::string textField(const Json* object, const char* key) {
    if (object == nullptr || !object->is_object()) {
        return "";
    }
    auto it = object->find(key);
    return it != object->end() && it->is_string() ? it->get<std::string>() : "";
}

// Unlike responseCode, keeps an absent number apart from a real 0; callers pick their own fallback
// with value_or.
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

std::string requestTokenWithKey(std::string_view text, std::string_view key) {
    // OpenSSL's block padding is PKCS#7.
    auto cipher = base::aes128CbcEncrypt(text, key, key);
    return cipher ? base::hexEncode(*cipher) : "";
}

std::string requestToken(std::string_view text) {
    return requestTokenWithKey(text, base::build::kRequestTokenKey);
}

base::Result<std::string> ApiClient::encodeSigned(Json& body) const {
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
        return {base::jsonCompact(body), {}};
    } catch (const base::Fault& e) {
        return base::Result<std::string>::failure(
            base::Error(std::string("JSON编码失败: ") + e.what()));
    }
}

ApiResult ApiClient::post(const std::string& path, Json& body) const {
    ApiTextResult text = postForText(path, body);
    if (text.error) {
        return ApiResult::failure(std::move(text.error));
    }
    auto decoded = decodeObject(text.value);
    if (decoded.error) {
        return ApiResult::failure(unreadableAnswer(text.value, decoded.error));
    }
    return decoded;
}

ApiTextResult ApiClient::postForText(const std::string& path, Json& body) const {
    auto encoded = encodeSigned(body);
    if (encoded.error) {
        return ApiTextResult::failure(std::move(encoded.error));
    }
    return sendForText(cfg_.effectiveApiBase() + path, encoded.value);
}

ApiTextResult ApiClient::sendForText(const std::string& url, const std::string& body) const {
    http::Request req;
    req.post = true;
    req.url = url;
    req.body = body;
    req.stop = stop_;
    http::Response resp = http::perform(req);
    auto fail = [](base::Error err) { return ApiTextResult::failure(std::move(err)); };
    using Failure = http::Response::Failure;
    switch (resp.failure) {
        case Failure::Build:
            return fail(base::Error("创建请求失败: " + resp.error));
        case Failure::Exchange: {
            std::string text = fmt::format("请求 {} 失败: {}", url, resp.error);
            if (resp.certificateRefused) {
                text += fmt::format(
                    "\n    → 服务器的 HTTPS 证书不受信任（自签或域名不匹配）。"
                    "\n    → 解决办法：设置环境变量 SSL_CERT_FILE 指向签发该证书的 CA 证书文件，"
                    "\n      或者为站点 {} 配置受信任的证书（如 Let's Encrypt）。",
                    http::hostWithPort(url));
            }
            return fail(awayError(std::move(text)));
        }
        case Failure::Read:
            return fail(awayError("读取响应失败: " + resp.error));
        case Failure::None:
            break;
    }
    if (resp.status != 200) {
        return fail(base::Error(fmt::format("请求 {} 返回状态码 {}", url, resp.status),
                                resp.status >= 500 && resp.status <= 599
                                    ? base::ErrorKind::ServiceAway
                                    : base::ErrorKind::Other));
    }
    return {std::move(resp.body), {}};
}

base::Error unreadableAnswer(const std::string& text, const base::Error& why) {
    // The answer is quoted only in part: it may be a huge page, or carry a secret.
    return awayError(fmt::format("响应解析失败({}): {}", base::loggable(text), why.message()));
}

ApiTextResult Api::postForText(const std::string& path, Json body) {
    ApiResult answer = post(path, std::move(body));
    if (answer.error) {
        return ApiTextResult::failure(std::move(answer.error));
    }
    return {base::jsonCompact(answer.value), {}};
}

}  // namespace cloud
