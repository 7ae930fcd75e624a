// Small shared pieces every module uses: errors, console lines, time, the stop signal, the
// Go-compatible JSON writer and the crypto wrappers. Includes nothing above platform/.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// ---- Thread-safety annotations (checked by clang's -Wthread-safety) ---------------------------

#if defined(__clang__)
#define WOL_TSA(x) __attribute__((x))
#else
#define WOL_TSA(x)
#endif
#define CAPABILITY(x) WOL_TSA(capability(x))
#define SCOPED_CAPABILITY WOL_TSA(scoped_lockable)
#define GUARDED_BY(x) WOL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) WOL_TSA(pt_guarded_by(x))
#define ACQUIRE(...) WOL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) WOL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) WOL_TSA(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) WOL_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) WOL_TSA(locks_excluded(__VA_ARGS__))

// OpenSSL's digest state, kept opaque so this header need not include OpenSSL.
struct evp_md_ctx_st;

namespace base {

// The program's version: printed by -v, sent as "app_ver" and in replies, compared with the
// service's latest release. Defined by the program file that is linked (version.cc), so one set
// of libraries makes programs of two versions (the tests of an update need an older and a newer
// one).
extern const double kProgramVersion;

// std::mutex with the annotations clang needs to check GUARDED_BY fields.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    std::mutex& native() { return mu_; }

  private:
    std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mu_;
};

// ---- Errors -----------------------------------------------------------------------------------

// What callers tell failures apart by. Decisions are taken on the kind, never on the message,
// whose text is the user's. Most failures are Other: a kind exists only where a caller acts on it.
enum class ErrorKind {
    Other,
    ServiceAway,  // no answer of the service explains it: no connection, a 5xx page, a cut body
    Certificate,  // a server's certificate was refused
    InUse,        // the name asked for is taken
    NoInput,      // the console's input ended at a prompt
};

// An expected failure, carried as a value. The message is the user-facing text; a wrapping error
// keeps its cause for inspection. A default-constructed Error means success.
class Error {
  public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
        : message_(std::move(message)), kind_(kind), failed_(true) {}
    // "prefix" + the cause's message, with the cause and its kind kept.
    static Error wrap(std::string prefix, const Error& cause);

    explicit operator bool() const { return failed_; }
    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    const Error* cause() const { return cause_.get(); }

  private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    ErrorKind kind_ = ErrorKind::Other;
    bool failed_ = false;
};

// Runs `f` when the enclosing scope ends, however it ends (a flag cleared, a file removed).
template <class F>
class AtScopeExit {
  public:
    explicit AtScopeExit(F f) : f_(std::move(f)) {}
    ~AtScopeExit() { f_(); }
    AtScopeExit(const AtScopeExit&) = delete;
    AtScopeExit& operator=(const AtScopeExit&) = delete;

  private:
    F f_;
};

// A value or the error that prevented it.
template <class T>
struct Result {
    T value{};
    Error error;
    static Result failure(Error e) { return Result{T{}, std::move(e)}; }
};

// An unexpected run-time failure. Records the call stack where it was raised so the top-level
// catch can log where it came from.
class Fault : public std::runtime_error {
  public:
    explicit Fault(const std::string& what);
    const std::string& trace() const { return trace_; }

  private:
    std::string trace_;
};

// ---- Faults at the top of a thread ------------------------------------------------------------
// A fault that leaves a thread's function would end the process without a word
// (std::terminate), so every thread's body runs inside catchFaults.

// Runs `body`. A Fault or other std::exception thrown out of it is logged as
// "[where] 发生未处理错误: WHAT" followed by the stack trace (the Fault's own, else the one at
// the catch) and `consequence`; the answer is then false.
bool catchFaults(std::string_view where, std::string_view consequence,
                 const std::function<void()>& body);

// ---- Console ----------------------------------------------------------------------------------
// Every function writes one whole line (or text) with one write, safe from any thread.

// Exact text to standard output; `println` adds the line break.
void print(std::string_view text);
void println(std::string_view text);
// Standard error, prefixed "YYYY/MM/DD HH:MM:SS "; a line break is added unless present.
void logLine(std::string_view text);
// Standard output with the same prefix and line-break rule as logLine.
void logf(std::string_view text);

class Clock;

// A log line that an outside party can make come in floods (one per message a broker sends):
// the first is logged at once; those that follow within `interval` of the last one logged are
// only counted, and the first one after the interval is logged with that count. A flood so costs
// one line an interval whatever its rate; a count still open when it ends is told with the next
// such line. Safe from any thread.
class LogLimiter {
  public:
    explicit LogLimiter(const Clock& clock,
                        std::chrono::milliseconds interval = std::chrono::seconds(1));
    LogLimiter();
    // The text to log for `line` now (the count of those left out since the last one added), or
    // nothing when it is to be counted only.
    std::optional<std::string> admit(std::string_view line) EXCLUDES(mu_);
    // admit, then logLine what it gives.
    void log(std::string_view line) EXCLUDES(mu_);

  private:
    const Clock& clock_;
    const std::chrono::milliseconds interval_;
    Mutex mu_;
    std::optional<std::chrono::system_clock::time_point> lastLogged_ GUARDED_BY(mu_);
    std::uint64_t leftOut_ GUARDED_BY(mu_) = 0;
};

// One whitespace-delimited word from standard input (line breaks count as white space, so blank
// lines are skipped); nullopt at end of input.
std::optional<std::string> readWord();

// ---- Time -------------------------------------------------------------------------------------

// The wall clock, injectable so time windows and schedules can be tested at fixed instants.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
    std::int64_t unixSeconds() const;
    std::int64_t unixMillis() const;
};
Clock& systemClock();

// Local time as "YYYY-MM-DD HH:MM:SS" and as the log prefix "YYYY/MM/DD HH:MM:SS".
std::string formatLocalDateTime(std::int64_t unixSeconds);
std::string formatLogStamp(std::int64_t unixSeconds);

// Sleeps for `d` unless `stop` is requested first. Returns false when stopped.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d);

// ---- Lanes ------------------------------------------------------------------------------------

// A worker thread with a queue of its own: jobs run one at a time, in the order they were posted.
// The thread starts with the first job, so a lane that is never used costs none. The owner stops
// it; `stop` lets the job under way finish, drops the queued ones and joins, so nothing posted to
// a lane outlives it. Neither `stop` nor the destructor may run on the lane's own thread.
class Lane {
  public:
    Lane();
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Queues `job`; after `stop` it is dropped.
    void post(std::function<void()> job) EXCLUDES(mu_);
    // Blocks until every job posted before the call has run (or the lane stopped).
    void drain() EXCLUDES(mu_);
    void stop() EXCLUDES(mu_);
    // Takes no more jobs and lets the thread end after the job under way, without joining it
    // (for a lane that ends itself); the destructor joins.
    void stopSoon() EXCLUDES(mu_);
    bool isCurrentThread() const { return std::this_thread::get_id() == threadId_.load(); }

  private:
    void runJobs() EXCLUDES(mu_);

    Mutex mu_;
    std::condition_variable_any changed_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
    bool busy_ GUARDED_BY(mu_) = false;
    bool stopping_ GUARDED_BY(mu_) = false;
    // Started by the first post, under the lock; read unlocked only once stopping_ is set.
    std::thread thread_;
    std::atomic<std::thread::id> threadId_;
};

// Bytes waiting in a queue, held under a limit: a flood beyond it is dropped rather than kept.
// `take` says whether an item of `bytes` fits (and counts it) and, for one that does not,
// whether it is the first drop of a burst, which is worth one log line; a burst ends when the
// queue has drained to half the limit. Safe from any thread.
class ByteBudget {
  public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    enum class Take { Fits, Dropped, FirstDrop };
    Take take(std::size_t bytes) EXCLUDES(mu_);
    void give(std::size_t bytes) EXCLUDES(mu_);

  private:
    const std::size_t limit_;
    Mutex mu_;
    std::size_t held_ GUARDED_BY(mu_) = 0;
    bool dropping_ GUARDED_BY(mu_) = false;
};

// ---- JSON in the Go encoder's form ------------------------------------------------------------
// Strings: UTF-8, with <, >, &, U+2028 and U+2029 escaped as \u003c… and invalid bytes as
// \ufffd. Numbers: integers plainly, floats in their shortest form (2.1 stays 2.1).

std::string jsonQuote(std::string_view text);
void appendJsonQuoted(std::string& out, std::string_view text);
// The most bytes the quoted form of a text of `size` bytes takes: every byte escaped as \u00XX
// (an invalid byte as \ufffd), and the two quotes.
constexpr std::size_t jsonQuotedBound(std::size_t size) {
    return 6 * size + 2;
}
// The quoted form written at `out`, which has room for jsonQuotedBound(text.size()) bytes;
// returns where it ends.
char* writeJsonQuoted(char* out, std::string_view text);
// No white space; object keys in ascending byte order.
std::string jsonCompact(const nlohmann::json& value);
// Two-space indentation, ": " after keys, keys in insertion order, no final line break.
std::string jsonIndent(const nlohmann::ordered_json& value);
// No white space, keys in insertion order (records with a fixed field order).
std::string jsonCompactOrdered(const nlohmann::ordered_json& value);

// Decoding helpers shared by every reader of JSON: the decoder's message without the library's
// "[json.exception...]" tag, and a value's kind in the words of the error texts ("number", …).
std::string jsonParseMessage(const nlohmann::json::exception& e);
std::string jsonKindName(nlohmann::json::value_t type);

// The deepest nesting of arrays and objects any input may have: copying and destroying a value
// recurse, so a deeper one could exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;
struct JsonTooDeep {};

// Builds the document as the library's own parser does, and refuses nesting deeper than
// kMaxJsonDepth as soon as it is seen. In place of the library's callback parser, which looks
// through the whole enclosing list after each of its objects (quadratic in a long list of
// objects: seconds for a schedule of 100,000 tasks).
template <class Doc>
class DepthLimitedBuilder {
  public:
    using Int = typename Doc::number_integer_t;
    using Unsigned = typename Doc::number_unsigned_t;
    using Float = typename Doc::number_float_t;
    using Text = typename Doc::string_t;
    using Binary = typename Doc::binary_t;

    explicit DepthLimitedBuilder(Doc& out) : dom_(out, true) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Int v) { return dom_.number_integer(v); }
    bool number_unsigned(Unsigned v) { return dom_.number_unsigned(v); }
    bool number_float(Float v, const Text& s) { return dom_.number_float(v, s); }
    bool string(Text& v) { return dom_.string(v); }
    bool binary(Binary& v) { return dom_.binary(v); }
    bool key(Text& v) { return dom_.key(v); }
    bool start_object(std::size_t n) {
        enter();
        return dom_.start_object(n);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        enter();
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
        return dom_.parse_error(at, token, e);  // throws e
    }

  private:
    void enter() {
        if (depth_++ >= kMaxJsonDepth) {
            throw JsonTooDeep{};
        }
    }

    nlohmann::detail::json_sax_dom_parser<Doc> dom_;
    int depth_ = 0;
};

// `text` as one JSON document (nlohmann::json or ordered_json), or the decoder's message. Every
// failure is an error value: bad syntax, a number out of range ("1e400"), nesting deeper than
// kMaxJsonDepth (refused as soon as it is seen).
template <class Doc>
Result<Doc> parseJsonText(std::string_view text) {
    try {
        Doc doc;
        DepthLimitedBuilder<Doc> builder(doc);
        Doc::sax_parse(text, &builder);
        return {std::move(doc), {}};
    } catch (const nlohmann::json::exception& e) {
        return Result<Doc>::failure(Error(jsonParseMessage(e)));
    } catch (const JsonTooDeep&) {
        return Result<Doc>::failure(
            Error("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
    }
}

// Decoding a JSON object into a record, with the rules the service's own decoder follows: each
// key goes to the field of exactly that name, else to one whose name matches ignoring letter
// case; unknown keys are ignored; null leaves a field as it is; a value of the wrong JSON type
// (or an integer out of its field's range) fails the whole object.
using JsonAssign = std::function<Error(const nlohmann::ordered_json& value)>;
struct JsonField {
    const char* key;
    JsonAssign assign;
};
Error decodeJsonFields(const nlohmann::ordered_json& object, const std::vector<JsonField>& fields);
// The field a key goes to by those rules (exact name first, then ignoring case); nullptr for an
// unknown key.
const JsonField* findJsonField(std::string_view key, const std::vector<JsonField>& fields);
// The same for a value that should be an object: null decodes to nothing, another kind fails
// naming `key` and the record type `kind`.
Error decodeJsonObject(const nlohmann::ordered_json& value, const char* key, const char* kind,
                       const std::vector<JsonField>& fields);
// Assigners for the common field kinds; the error texts name the key.
JsonAssign jsonText(const char* key, std::string* out);
JsonAssign jsonBool(const char* key, bool* out);
JsonAssign jsonOptionalBool(const char* key, std::optional<bool>* out);
JsonAssign jsonInt32(const char* key, std::int32_t* out);
JsonAssign jsonInt64(const char* key, std::int64_t* out);
JsonAssign jsonFloat64(const char* key, double* out);
// The decoder's message for a value of the wrong kind.
Error jsonTypeError(const nlohmann::ordered_json& value, const char* key, const char* want);

// ---- Text -------------------------------------------------------------------------------------

// ASCII letters in lower case; other bytes unchanged.
std::string asciiLower(std::string text);
// The text without ASCII white space (blank, tab, line breaks, form feed) at either end.
std::string_view trimSpace(std::string_view text);
// At most `maxBytes` of the text, cut at a character boundary of UTF-8, with "…" when cut.
std::string capText(std::string_view text, std::size_t maxBytes);
// A value from outside as it may appear in a log line: control characters written as \n, \t,
// \xNN (so it can neither start a line of its own nor hide one), at most 200 bytes.
std::string loggable(std::string_view text);
// Whole seconds in Go's duration form: "1s", "32s", "1m0s", "1h0m0s".
std::string goDuration(std::chrono::seconds d);
// A decimal number at the start of the text (sign allowed); whatever follows is ignored. An error
// when the text does not begin with one.
Result<std::int64_t> parseInt64(std::string_view text);
Result<double> parseFloat64(std::string_view text);
// Plain ASCII decimal digits after trimming white space, no sign, at most INT32_MAX.
std::optional<int> atoiStrict(std::string_view text);

// ---- Crypto and encodings ---------------------------------------------------------------------

std::string hexEncode(std::string_view bytes);  // lower case
std::string md5Hex(std::string_view data);
std::string sha256(std::string_view data);  // the 32 raw bytes
std::string sha256Hex(std::string_view data);
// SHA-256 over data given piece by piece, for input too large to hold at once. One object
// serves one thread at a time.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // The digest of everything given since construction or the last finish, lower-case hex;
    // the object then starts over on empty input.
    std::string finishHex();

  private:
    evp_md_ctx_st* ctx_;
};
std::string hmacSha256Hex(std::string_view message, std::string_view key);
// Equal length and bytes, looking at every byte whatever the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b);
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);
// AES-128-CBC with PKCS#7 padding added on encryption and checked on decryption. Key and IV
// must be 16 bytes; nullopt on any failure.
std::optional<std::string> aes128CbcEncrypt(std::string_view plain, std::string_view key,
                                            std::string_view iv);
std::optional<std::string> aes128CbcDecrypt(std::string_view cipher, std::string_view key,
                                            std::string_view iv);

// n bytes from the system's secure random source; throws Fault if it is unavailable.
std::string secureRandomBytes(std::size_t n);
// n characters drawn uniformly from a-z, A-Z, 0-9.
std::string randomString(std::size_t n);
// 0 for n <= 0; else one random byte modulo n.
int randInt(int n);

}  // namespace base
