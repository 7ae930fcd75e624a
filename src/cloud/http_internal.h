// The HTTP exchange under the API client and the probe, on libcurl. Internal to cloud/.
#pragma once

#include <cstddef>
#include <string>

namespace cloud::http {

struct Request {
    bool post = false;
    std::string url;
    std::string body;       // POST only, sent as application/json
    std::string userAgent;  // empty: none
    long timeoutMs = 20000;
    bool followRedirects = true;
    std::size_t maxBody = 0;  // 0: no limit; else the body is cut there without an error
};

struct Response {
    enum class Failure { None, Build, Exchange, Read } failure = Failure::None;
    std::string error;  // the cause's text for a failure
    long status = 0;
    std::string body;
    std::string location;  // the Location header of the answer used
};

Response perform(const Request& req);

// "host" or "host:port" of a URL as written; empty when it cannot be parsed.
std::string hostWithPort(const std::string& url);

}  // namespace cloud::http
