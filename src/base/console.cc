/*
 * Terminal output, throttled logging and fault reporting for the rest of the program. Log text is
 * stamped and newline-terminated before it goes out in one write: logLine sends it to stderr, logf
 * to stdout, while print and println add no stamp. LogLimiter stands in front of logLine, and
 * catchFaults uses logLine to report exceptions that escape a piece of work.
 */
#include <cctype>

#include <fmt/format.h>

#include "base/base.h"
#include "platform/platform.h"

namespace base {
namespace {

std::string stampedLine(std::string_view text) {
    std::string line = formatLogStamp(systemClock().unixSeconds());
    line += ' ';
    line += text;
    // The stamp and space come first, so back() has a character to read even when text is empty.
    if (line.back() != '\n') {
        line += '\n';
    }
    return line;
}

}  // namespace

LogLimiter::LogLimiter(const Clock& clock, std::chrono::milliseconds interval)
    : clock_(clock), interval_(interval) {}

LogLimiter::LogLimiter() : LogLimiter(systemClock()) {}

// With a 1000 ms interval, calls at 0, 300, 600 and 1100 ms admit the first and last; the last
// carries a note that 2 were left out. Refused calls don't move lastLogged_, so a steady stream
// still gets through once per interval.
std::optional<std::string> LogLimiter::admit(std::string_view line) {
    const auto now = clock_.now();
    MutexLock lock(mu_);
    // A clock set back counts as the interval having passed, so it cannot silence the line.
    if (lastLogged_ && now >= *lastLogged_ && now - *lastLogged_ < interval_) {
        ++leftOut_;
        return std::nullopt;
    }
    lastLogged_ = now;
    std::string text(line);
    if (const std::uint64_t n = std::exchange(leftOut_, 0); n > 0) {
        text += fmt::format("（上条之后另有 {} 条同类记录已省略）", n);
    }
    return text;
}

void LogLimiter::log(std::string_view line) {
    // admit has released mu_ by the time it returns, so a slow stderr write doesn't hold up other
    // callers.
    if (auto text = admit(line)) {
        logLine(*text);
    }
}

// The prefix is joined to the cause's message with no separator, so it must bring its own, such as
// ": ". The kind carries over, and the cause is copied, so it may go out of scope.
Error Error::wrap(std::string prefix, const Error& cause) {
    Error e(std::move(prefix) + cause.message(), cause.kind());
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
}

// The trace is taken at construction, because unwinding has discarded the throwing frames by the
// time a handler runs.
Fault::Fault(const std::string& what) : std::runtime_error(what), trace_(platform::stackTrace()) {}

namespace {

void logFault(std::string_view where, std::string_view what, std::string_view trace,
              std::string_view consequence) {
    logLine(fmt::format("[{}] 发生未处理错误: {}\n{}{}", where, what, trace, consequence));
}

}  // namespace

// Returns true only if body ran to its end. Fault must be caught before std::exception, its base,
// or its own trace would be lost; for other exceptions the trace shows this handler, not the
// throw. Anything not derived from std::exception passes through.
bool catchFaults(std::string_view where, std::string_view consequence,
                 const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const Fault& fault) {
        logFault(where, fault.what(), fault.trace(), consequence);
    } catch (const std::exception& e) {
        logFault(where, e.what(), platform::stackTrace(), consequence);
    }
    return false;
}

void print(std::string_view text) {
    platform::writeAll(platform::Stream::Out, text);
}

void println(std::string_view text) {
    std::string line(text);
    line += '\n';
    platform::writeAll(platform::Stream::Out, line);
}

void logLine(std::string_view text) {
    platform::writeAll(platform::Stream::Err, stampedLine(text));
}

void logf(std::string_view text) {
    platform::writeAll(platform::Stream::Out, stampedLine(text));
}

// Leading whitespace is skipped and the one whitespace byte that ends the word is consumed. A word
// cut off by end of input is still returned; nullopt means input ended before any word began.
std::optional<std::string> readWord() {
    std::string word;
    while (auto c = platform::readStdinByte()) {
        if (std::isspace(*c)) {
            if (!word.empty()) {
                return word;
            }
            continue;
        }
        word += static_cast<char>(*c);
    }
    if (word.empty()) {
        return std::nullopt;
    }
    return word;
}

}  // namespace base
