#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "cloud/cloud.h"
#include "cloud/http_internal.h"

namespace cloud {
namespace http {
namespace {

// The codes of a server certificate that failed the checks. Since 7.62 an untrusted issuer, a
// name that does not match and an expired certificate all end as CURLE_PEER_FAILED_VERIFICATION.
bool isCertificateRefusal(CURLcode rc) {
    return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_ISSUER_ERROR ||
           rc == CURLE_SSL_INVALIDCERTSTATUS;
}

// A variable set to the empty string counts as unset, so callers need only test for null.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

struct Transfer {
    const Request* req = nullptr;
    Response* resp = nullptr;
    // Set just before onBody stops the transfer, so perform can tell that CURLE_WRITE_ERROR from a
    // real one.
    bool truncated = false;
    // Decides whether a later error is reported as Failure::Read or Failure::Exchange.
    bool finalHeadersSeen = false;
    // Status of the header block being read, which may be an interim answer or a redirect and not
    // the last one.
    long headerStatus = 0;
    std::string location;
    std::string refusedRedirect;  // a Location to another origin, which ended the transfer
};

// "scheme://host:port" of `ref` read against `base` (an absolute ref stands alone), with the
// scheme's default port filled in; empty when either cannot be parsed.
std::string originOf(const std::string& base, const std::string& ref) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // Setting a second URL on the same handle resolves it against the first: "/v3/" keeps the
    // scheme, host and port of `base`.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) {
        return "";
    }
    std::string out;
    for (auto [part, sep] : {std::pair{CURLUPART_SCHEME, "://"}, std::pair{CURLUPART_HOST, ":"},
                             std::pair{CURLUPART_PORT, ""}}) {
        char* text = nullptr;
        // With the default port filled in, an https URL without a port and one with ":443" give
        // the same text.
        if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
            return "";
        }
        out += text;
        out += sep;
        curl_free(text);
    }
    // Scheme and host ignore letter case, but callers compare the results with !=.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// libcurl's write callback; returning anything but `len` ends the transfer with CURLE_WRITE_ERROR.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->finalHeadersSeen = true;
    // With a limit of 65536, 60000 bytes held and 10000 arriving, 5536 are appended and the
    // transfer stops. A body of exactly the limit passes uncut. The subtraction cannot wrap, since
    // the body never grows past the limit.
    if (t->req->maxBody > 0 && t->resp->body.size() + len > t->req->maxBody) {
        t->resp->body.append(data, t->req->maxBody - t->resp->body.size());
        t->truncated = true;
        return 0;  // stops the transfer; what was read is used
    }
    t->resp->body.append(data, len);
    return len;
}

// Called once per header line, status lines and the closing blank line included. The data is not
// null-terminated, hence the view with an explicit length.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    // A status line opens a new block, so the state of the block before it is replaced. "HTTP/1.1
    // 302 Found" has its first space at 8, and the three characters from 9 give 302.
    if (line.substr(0, 5) == "HTTP/") {
        size_t sp = line.find(' ');
        t->headerStatus = sp == std::string_view::npos
                              ? 0
                              : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        t->location.clear();
    } else if (line.size() > 9 && curl_strnequal(line.data(), "location:", 9)) {
        // The size test in the condition keeps the nine-character comparison inside the line.
        std::string_view v = line.substr(9);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
            v.remove_suffix(1);
        t->location = std::string(v);
    } else if (line == "\r\n" || line == "\n") {
        // 304 lies in the redirect range but sends the client nowhere, so it counts as a final
        // answer.
        bool redirect = t->headerStatus >= 300 && t->headerStatus < 400 && t->headerStatus != 304;
        bool informational = t->headerStatus >= 100 && t->headerStatus < 200;
        // A 3xx without a Location cannot be followed, so its block is final too.
        bool follow = redirect && t->req->followRedirects && !t->location.empty();
        // The signed body and the answer's settings stay with the service that was asked: a
        // redirect may move within its origin, never to another host or down to plain HTTP.
        if (follow && originOf(t->req->url, t->location) != originOf(t->req->url, t->req->url)) {
            // Returning 0 aborts before curl sends the next request. A Location that cannot be
            // parsed yields an empty origin and is refused as well. Comparing with the first URL
            // is enough after several hops, because each hop followed so far kept its origin.
            t->refusedRedirect = t->location;
            return 0;
        }
        // After an interim 1xx or a redirect being followed, another header block is still to
        // come.
        if (!informational && !follow) {
            t->finalHeadersSeen = true;
        }
    }
    return size * n;
}

// curl reads only the lower-case http_proxy for plain HTTP; the upper-case form is honoured too.
void applyProxyFromEnvironment(CURL* h, const std::string& url) {
    // Only plain HTTP URLs need this; when http_proxy is set, curl reads it by itself.
    if (url.rfind("http://", 0) == 0 && env("http_proxy") == nullptr &&
        env("HTTP_PROXY") != nullptr) {
        curl_easy_setopt(h, CURLOPT_PROXY, env("HTTP_PROXY"));
    }
}

// Tests and users point OpenSSL at other trust anchors with these; curl needs them passed.
void applyTrustStoreFromEnvironment(CURL* h) {
    if (const char* file = env("SSL_CERT_FILE")) {
        curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
    if (const char* dir = env("SSL_CERT_DIR")) {
        curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    }
    // Without them, the system's own store where curl reads it beside OpenSSL's (Windows'); a
    // no-op where OpenSSL's default paths are the system's.
    if (env("SSL_CERT_FILE") == nullptr && env("SSL_CERT_DIR") == nullptr) {
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
}

}  // namespace

void initCurlOnce() {
    // Concurrent first callers wait here until the one initialisation has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void setTransportOptions(void* curl, const std::string& url, long timeoutMs, bool followRedirects,
                         char* errbuf) {
    CURL* h = curl;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Without this libcurl may use signals for time-outs, which is unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0 replaced the bit masks with names
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS,
                     static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    applyProxyFromEnvironment(h, url);
    applyTrustStoreFromEnvironment(h);
}

// Drives the easy handle through a multi handle because curl_multi_poll can be woken from another
// thread, which a plain curl_easy_perform does not offer.
int performTransfer(void* curl, const std::stop_token& cancel) {
    CURL* h = curl;
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURLM* m = multi.get();
    // Stands when a stop ends the loop or was requested before it began; in the latter case
    // nothing is sent.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    {
        // A stop ends the wait below at once, whatever the transfer is waiting for.
        auto wake = [m] { curl_multi_wakeup(m); };
        // The inner scope matters: the callback's destructor waits for a running wake, so none can
        // touch the multi handle once it is freed. A wake between the loop's test and the poll is
        // not lost, as libcurl makes the next poll return at once.
        std::stop_callback wakeOnStop(cancel, wake);
        while (!cancel.stop_requested()) {
            int running = 0;
            if (curl_multi_perform(m, &running) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;  // the only way a valid multi handle fails here
                break;
            }
            // The only transfer has ended. Its message must be read before the handle is removed,
            // which would invalidate it.
            if (running == 0) {
                int left = 0;
                CURLMsg* msg = curl_multi_info_read(m, &left);
                result = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result
                                                                    : CURLE_RECV_ERROR;
                break;
            }
            // libcurl shortens this to its own next time-out.
            if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
        }
    }
    // Also cuts short a transfer that a stop interrupted. The easy handle stays the caller's and
    // can still be queried.
    curl_multi_remove_handle(m, h);
    return result;
}

std::string transferError(int code, const char* errbuf) {
    auto rc = static_cast<CURLcode>(code);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        return std::string(kCancelledText);  // only a stop ends a transfer thus
    }
    // curl's detail usually repeats the short text; keep both only when it does not.
    std::string cause = curl_easy_strerror(rc);
    std::string detail = errbuf;
    // For the short text "A", a detail "A: b" is used alone, while a detail "b" gives "A: b". An
    // empty detail leaves "A".
    if (detail.find(cause) != std::string::npos) {
        cause = detail;
    } else if (!detail.empty()) {
        cause += ": " + detail;
    }
    return cause;
}

std::string hostWithPort(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return "";
    }
    // Both start as null so that they can be freed below even when a part is absent.
    char* host = nullptr;
    char* port = nullptr;
    std::string out;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        out = host;
    }
    // No default port is requested, unlike in originOf, so a URL without one yields the host
    // alone.
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        out += std::string(":") + port;
    }
    curl_free(host);
    curl_free(port);
    return out;
}

Response perform(const Request& req) {
    initCurlOnce();
    Response resp;
    {
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
        CURLUcode rc =
            u ? curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
        if (rc != CURLUE_OK) {
            resp.failure = Response::Failure::Build;
            resp.error = std::string("parse \"") + req.url + "\": " + curl_url_strerror(rc);
            return resp;
        }
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
        resp.failure = Response::Failure::Build;
        resp.error = "curl_easy_init failed";
        return resp;
    }
    CURL* h = handle.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.req = &req;
    t.resp = &resp;
    if (req.stop.stop_requested()) {
        resp.failure = Response::Failure::Exchange;
        resp.error = std::string(kCancelledText);
        return resp;
    }

    setTransportOptions(h, req.url, req.timeoutMs, req.followRedirects, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    struct curl_slist* headers = nullptr;
    if (req.post) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    if (!req.userAgent.empty()) {
        curl_easy_setopt(h, CURLOPT_USERAGENT, req.userAgent.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    auto rc = static_cast<CURLcode>(performTransfer(h, req.stop));
    curl_slist_free_all(headers);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    resp.location = t.location;
    if (!t.refusedRedirect.empty()) {
        resp.failure = Response::Failure::Exchange;
        resp.error = "拒绝跟随重定向到其他地址: " + base::loggable(t.refusedRedirect);
        return resp;
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
        // A stop is no fault of the answer, however far it had come.
        bool cancelled = rc == CURLE_ABORTED_BY_CALLBACK;
        resp.failure = t.finalHeadersSeen && !cancelled ? Response::Failure::Read
                                                        : Response::Failure::Exchange;
        resp.error = transferError(rc, errbuf);
        resp.certificateRefused = isCertificateRefusal(rc);
    }
    return resp;
}

}  // namespace http

}  // namespace cloud
