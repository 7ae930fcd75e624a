#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"

// Dates from 2038-01-19 03:14:08 UTC on need a 64-bit time_t; a 32-bit target gets one from
// _TIME_BITS=64 (CMakeLists.txt).
static_assert(sizeof(time_t) >= 8, "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

namespace platform {

WallClockWait::WallClockWait()
    : timer_(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)),
      event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WallClockWait::~WallClockWait() {
    for (int fd : {timer_, event_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void WallClockWait::notify() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_, &one, sizeof one);
}

void WallClockWait::waitUntil(std::optional<std::int64_t> unixMillis, std::int64_t limitMillis) {
    itimerspec spec{};
    if (unixMillis) {
        // A moment already past still arms the timer (at the epoch's first nanosecond), which
        // then fires at once.
        const std::int64_t at = std::max<std::int64_t>(*unixMillis, 0);
        spec.it_value.tv_sec = static_cast<time_t>(at / 1000);
        spec.it_value.tv_nsec = static_cast<long>(at % 1000 * 1000000 + (at == 0 ? 1 : 0));
    }
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
    pollfd fds[2] = {{timer_, POLLIN, 0}, {event_, POLLIN, 0}};
    const int limit = static_cast<int>(std::clamp<std::int64_t>(limitMillis, 0, INT32_MAX));
    while (::poll(fds, 2, limit) < 0 && errno == EINTR) {
    }
    // Taking what is there clears both; a read of a cancelled timer fails with ECANCELED and
    // also clears it.
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t a = ::read(timer_, &count, sizeof count);
    [[maybe_unused]] ssize_t b = ::read(event_, &count, sizeof count);
}

void settleTimeZone() {
    // With TZ unset, glibc checks /etc/localtime again on each mktime; naming the same file in TZ
    // makes it load the rules once and keep them while TZ stays the same.
    if (std::getenv("TZ") == nullptr) {
        ::setenv("TZ", ":/etc/localtime", 1);
    }
    ::tzset();
}

std::int64_t realTimeNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

LocalTime localTime(std::int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min,         tm.tm_sec,     tm.tm_wday};
}

std::int64_t unixFromLocal(const LocalTime& t) {
    struct tm tm {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;  // let the zone's rules decide
    return static_cast<std::int64_t>(::mktime(&tm));
}

}  // namespace platform
