// The HTTP exchange under the API client and the probe, on libcurl, and the transport settings
// that the download shares with it. Internal to cloud/.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

namespace cloud::http {

struct Request {
    bool post = false;
    std::string url;
    std::string body;       // POST only, sent as application/json
    std::string userAgent;  // empty: none
    long timeoutMs = 20000;
    bool followRedirects = true;
    std::size_t maxBody = 0;  // 0: no limit; else the body is cut there without an error
    // The terminal's stop: ends the exchange at once.
    std::stop_token stop;
};

struct Response {
    enum class Failure { None, Build, Exchange, Read } failure = Failure::None;
    std::string error;  // the cause's text for a failure
    // An Exchange failure because the server's certificate failed the checks (untrusted issuer,
    // another name, expired), told by libcurl's code.
    bool certificateRefused = false;
    long status = 0;
    std::string body;
    std::string location;  // the Location header of the answer used
};

// The error text of an exchange that a stop ended; its failure is Exchange.
inline constexpr std::string_view kCancelledText = "请求已取消";

Response perform(const Request& req);

// "host" or "host:port" of a URL as written; empty when it cannot be parsed.
std::string hostWithPort(const std::string& url);

// ---- Shared by every libcurl transfer of this module ------------------------------------------

// Sets libcurl up for the process; call before creating a handle.
void initCurlOnce();

// Sets what every transfer shares on `curl`, a libcurl easy handle (CURL*, which libcurl
// declares as void): the URL, the time limit for the whole exchange, http and https only for the
// URL and any redirect (at most 10, followed when asked), certificate and host-name checks,
// proxies and trust anchors from the environment, no signals, the error buffer. `errbuf`
// (CURL_ERROR_SIZE bytes) must outlive the transfer.
void setTransportOptions(void* curl, const std::string& url, long timeoutMs, bool followRedirects,
                         char* errbuf);

// Runs the transfer set up on `curl` and returns its CURLcode; a stop of `cancel`, requested
// before or during it, ends it at once with CURLE_ABORTED_BY_CALLBACK.
int performTransfer(void* curl, const std::stop_token& cancel);

// The text of a transfer that ended with libcurl's `code` (a CURLcode): kCancelledText when the
// cancellation check ended it, else curl's short text with the detail from `errbuf` when that
// adds anything.
std::string transferError(int code, const char* errbuf);

}  // namespace cloud::http
