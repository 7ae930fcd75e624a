#include <condition_variable>

#include <fmt/format.h>

#include "base/base.h"
#include "platform/platform.h"

namespace base {
namespace {

class SystemClock final : public Clock {
  public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(platform::realTimeNanos())));
    }
};

}  // namespace

std::int64_t Clock::unixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

std::int64_t Clock::unixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

std::string formatLocalDateTime(std::int64_t unixSeconds) {
    auto t = platform::localTime(unixSeconds);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

std::string formatLogStamp(std::int64_t unixSeconds) {
    auto t = platform::localTime(unixSeconds);
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    // The constant false predicate sends a spurious wake-up back to waiting.
    cv.wait_for(lock, stop, d, [] { return false; });
    // wait_for would return the predicate's false either way, so the token is asked instead.
    return !stop.stop_requested();
}

}  // namespace base
