// The cloud API client: HTTP transport, the signed request envelope, the choice of API base,
// enrolment at start and account binding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "config/config.h"
#include "sysinfo/sysinfo.h"

namespace cloud {

using Json = nlohmann::json;

// ---- Response envelope ------------------------------------------------------------------------
// A field of the wrong JSON type counts as absent.

std::int64_t responseCode(const Json& resp);  // "code" truncated toward zero; 0 when absent
std::string responseMsg(const Json& resp);    // "msg"; empty when absent
const Json* responseData(const Json& resp);   // "data" when it is an object, else nullptr
std::string textField(const Json* object, const char* key);  // a string member, else empty
// A number member, else nullopt (also for a null object).
std::optional<double> numberField(const Json* object, const char* key);

// ---- Cancellation -----------------------------------------------------------------------------
// The requests of this module (API posts, the protocol probe and downloads) take the terminal's
// stop: once it is requested, a request ends at once, whatever it is waiting for, as an exchange
// failure whose cause is "请求已取消"; so does one started later.

// ---- Downloads --------------------------------------------------------------------------------

// How much of a download's beginning is kept: enough for a program's headers (an ELF header,
// or a PE file's MZ stub and the PE header it points to).
inline constexpr std::size_t kDownloadHeadBytes = 4096;

struct Download {
    // Where a failed download broke off: before the answer (the request), while its body came
    // (after a 200 answer had begun), or at the file.
    enum class Failed { Nothing, Request, Body, File };

    std::int64_t bytes = 0;  // written to the file
    std::string sha256;      // of the bytes written, lower-case hex
    std::string head;        // the first bytes written, up to kDownloadHeadBytes
    bool overLimit = false;  // the body went on past the limit; bytes is then the limit + 1
    long status = 0;         // the final answer's HTTP status
    Failed failed = Failed::Nothing;
};

// Fetching a URL into a file, behind an interface so its callers can be tested without one.
class Downloader {
  public:
    virtual ~Downloader();
    // GETs `url` into `path`, created or truncated with mode 0755 (the file is a program to
    // run), and flushes it to disk before returning. Reading stops one byte past `maxBytes`, so
    // an oversized body costs no more than that. A status other than 200 is no error: it comes
    // back in `status`, with nothing written. Errors are the transport's or the file's text,
    // with the value's `failed` saying which.
    virtual base::Result<Download> download(const std::string& url, const std::string& path,
                                            std::int64_t maxBytes) = 0;
};
// libcurl with the API client's transport (proxies and trust anchors from the environment,
// redirects to http and https only), 300 s for the whole request; `stop` ends its downloads.
// Safe from any thread.
class CurlDownloader final : public Downloader {
  public:
    explicit CurlDownloader(std::stop_token stop = {}) : stop_(std::move(stop)) {}
    base::Result<Download> download(const std::string& url, const std::string& path,
                                    std::int64_t maxBytes) override;

  private:
    const std::stop_token stop_;
};
// A CurlDownloader without a stop.
Downloader& curlDownloader();

// ---- Signed requests --------------------------------------------------------------------------

// A decoded answer, or the error. The error is of the kind ServiceAway when no answer of the
// service explains it: no connection, a reset, an empty reply, a time-out, a TLS failure, a body
// cut short, a 5xx status (a proxy's or gateway's page) or a 200 whose body is no JSON object (a
// portal's page). An answer the service gave (another status, an envelope with any "code") and a
// request that cannot be built are not.
using ApiResult = base::Result<Json>;

// An answer's text as the service sent it (a 200 status), or the error, of the kinds ApiResult's
// are. For a caller that reads a large answer as it goes instead of as one document.
using ApiTextResult = base::Result<std::string>;

// The error of an answer whose text is no JSON object (`why` says what is wrong with it), as a
// decoded answer's: the service was away.
base::Error unreadableAnswer(const std::string& text, const base::Error& why);

// One signed POST to the configured API. Holds a reference to the record and nothing else;
// callers outside start-up pass a snapshot.
class ApiClient {
  public:
    explicit ApiClient(const config::Config& cfg, const base::Clock& clock = base::systemClock(),
                       std::stop_token stop = {})
        : cfg_(cfg), clock_(clock), stop_(std::move(stop)) {}

    // Adds the envelope keys to `body` (in place), sends it to apiBase() + path and returns the
    // decoded response object.
    ApiResult post(const std::string& path, Json& body) const;
    // The same, with the answer's text undecoded.
    ApiTextResult postForText(const std::string& path, Json& body) const;

    // True once the stop is requested: a caller can then leave a failed request unreported.
    bool cancelled() const { return stop_.stop_requested(); }

  private:
    // The envelope's keys added to `body`, and the whole encoded.
    base::Result<std::string> encodeSigned(Json& body) const;
    // Sends already encoded bytes to the full URL: 20 s overall, proxies from the environment,
    // system trust store, redirects followed up to 10 times.
    ApiTextResult sendForText(const std::string& url, const std::string& body) const;

    const config::Config& cfg_;
    const base::Clock& clock_;
    const std::stop_token stop_;
};

// The seam every module talks to the API through: one signed POST of `body` to an endpoint,
// answered with the decoded response object or the transport's error (network, HTTP status,
// unreadable answer), of the kind ServiceAway when the service was away (see ApiResult). Tests put
// a fake in its place.
class Api {
  public:
    virtual ~Api() = default;
    virtual ApiResult post(const std::string& path, Json body) = 0;
    // The same call with the answer's text, which the caller reads itself (also whether it is a
    // JSON object: unreadableAnswer). Without an override, post's answer written out again.
    virtual ApiTextResult postForText(const std::string& path, Json body);
    // True once the terminal's stop has ended the requests: a caller can then leave a failed
    // request unreported. Without an override, never.
    virtual bool cancelled() const { return false; }
};

// Signs each call with a fresh copy of the live configuration; `stop` ends the calls.
class SignedApi final : public Api {
  public:
    explicit SignedApi(std::function<config::Config()> snapshot,
                       const base::Clock& clock = base::systemClock(), std::stop_token stop = {})
        : snapshot_(std::move(snapshot)), clock_(clock), stop_(std::move(stop)) {}
    ApiResult post(const std::string& path, Json body) override {
        const config::Config cfg = snapshot_();
        return ApiClient(cfg, clock_, stop_).post(path, body);
    }
    ApiTextResult postForText(const std::string& path, Json body) override {
        const config::Config cfg = snapshot_();
        return ApiClient(cfg, clock_, stop_).postForText(path, body);
    }
    bool cancelled() const override { return stop_.stop_requested(); }

  private:
    std::function<config::Config()> snapshot_;
    const base::Clock& clock_;
    const std::stop_token stop_;
};

// The token of a signed request: PKCS#7-padded to whole 16-byte blocks (a full block when the
// length already fits), AES-128-CBC with key = IV = the build's request-token key, lower-case
// hex. Empty if the cipher cannot be set up.
std::string requestToken(std::string_view text);
// The same with an explicit 16-byte key.
std::string requestTokenWithKey(std::string_view text, std::string_view key);

// ---- API base ---------------------------------------------------------------------------------

// apiBase when set; the default when probing is off; otherwise probes HTTPS then HTTP until one
// pass finds the API, and keeps the first that answers like it in cfg.resolvedApiBase. Plain HTTP
// is tried only when HTTPS could not be reached at all: never after a server answered with a
// certificate that fails verification (the account, the bind code and the issued secret would then
// travel in clear to whoever sits in between), and never once HTTPS has worked for this
// configuration, which the pass records in cfg.apiScheme (saved with the configuration at
// enrolment).
// `stop` ends the probe's requests.
std::string resolveApiBase(config::Config& cfg, std::stop_token stop = {});

struct ProbeResult {
    bool ok = false;
    std::string reason;
    bool certificateRejected = false;  // the server's certificate failed verification
};
ProbeResult probeBase(const std::string& base, std::stop_token stop = {});

// ---- Enrolment and binding --------------------------------------------------------------------

struct UpdateOffer {
    bool available = false;
    double version = 0;
    std::string url;
    std::string sha256;
    std::int64_t size = 0;
};

// The offer in the broker-settings answer's "data": the top-level release, refined by the first
// package entry for this build (for an ARM build only that entry: the top-level release is the
// x86 program). `available` is left false.
UpdateOffer readUpdateOffer(const Json* data);

// The seven broker settings of the service's "mqtt" object, into the configuration (a missing
// text gives an empty field).
void takeBrokerSettings(config::Config& cfg, const Json& mqtt);
// The secret the service issued in an answer's "data": "secret", else "terminal_secret".
std::string issuedSecret(const Json* data);

// The release package key of this build ("linux_x64", "linux_x86", "linux_arm64",
// "linux_armhf"), the platform names of the service's package list.
std::string packageKey();
// True where the top-level release is this build's program (the x86 builds).
bool topLevelReleaseFits();

// The 14-key device description sent at registration and with every information upload.
Json buildDevicePayload(const config::Config& cfg, const sysinfo::SysInfo& info);

// The console as enrolment uses it: what it prints (its notices and questions) and the answers
// it reads, one word each (nullopt at the end of input, or once the stop has interrupted the
// console).
struct Console {
    std::function<void(std::string_view)> print = base::print;
    std::function<std::optional<std::string>()> readWord = base::readWord;
};

// What enrolment reaches besides the service; the defaults are the real ones.
struct EnrolSeams {
    Console console;
    std::string configFile = config::configPath();  // where the configuration is saved
};

// What bindAccount answers (after printing it), of the kind NoInput, when standard input ends at
// the account prompt: the terminal then ends with status 1 and nothing more.
inline constexpr char kNoAccountEntered[] = "绑定账号不能为空，系统退出，请重新运行绑定。";

// Re-checks a saved account, or asks for one at the console until the service accepts it and
// saves it. A failed re-check that found the service away is of the kind ServiceAway.
base::Error bindAccount(Api& api, config::Config& cfg, const EnrolSeams& seams = {});

// Broker settings, version check, binding, registration (with a bind code when asked), secret,
// save. Changes `cfg` in place; `api` is to sign each request with `cfg` as it is then (the
// account bound and the secret issued go into the later ones). On error the offer is empty, and
// the error is of the kind ServiceAway when the service was away at one of its requests (see
// ApiResult) rather than answering. Once `api` is cancelled, a request or prompt the stop cut
// short ends enrolment without a word more.
base::Result<UpdateOffer> bootstrapFromServer(config::Config& cfg, const sysinfo::SysInfo& info,
                                              Api& api, const EnrolSeams& seams = {});

}  // namespace cloud
