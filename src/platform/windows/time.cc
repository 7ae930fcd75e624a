#include <time.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace platform {
namespace {

// FILETIME counts 100 ns ticks from 1601.
constexpr std::int64_t kTicksTo1970 = 116444736000000000;
constexpr std::int64_t kTicksPerMilli = 10000;

// The C runtime converts only instants from 1970 to 3000. Its zone rule is the same for every
// year, and the calendar (leap years and weekdays) repeats every 400 years, so an instant
// outside [2000, 2400) is moved into it by whole cycles, converted, and moved back: the answer
// the runtime would give if its range had no ends.
constexpr std::int64_t kCycleYears = 400;
constexpr std::int64_t kCycleSeconds = 146097LL * 86400;
constexpr std::int64_t kYear2000 = 946684800;  // 2000-01-01 00:00:00 UTC

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// A TZ value in the runtime's own form: three letters, then nothing or the hours west of UTC.
bool runtimeZoneForm(const char* tz) {
    for (int i = 0; i < 3; ++i) {
        if (!std::isalpha(static_cast<unsigned char>(tz[i]))) {
            return false;
        }
    }
    const char next = tz[3];
    return next == '\0' || next == '+' || next == '-' ||
           std::isdigit(static_cast<unsigned char>(next));
}

}  // namespace

WallClockWait::WallClockWait() {
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_MODIFY_STATE | SYNCHRONIZE);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    timer_ = timer != nullptr ? win::handleToInt(timer) : -1;
    event_ = event != nullptr ? win::handleToInt(event) : -1;
}

WallClockWait::~WallClockWait() {
    for (int h : {timer_, event_}) {
        if (h != -1) {
            CloseHandle(win::intToHandle(h));
        }
    }
}

void WallClockWait::notify() {
    if (event_ != -1) {
        SetEvent(win::intToHandle(event_));
    }
}

void WallClockWait::waitUntil(std::optional<std::int64_t> unixMillis, std::int64_t limitMillis) {
    HANDLE handles[2];
    DWORD count = 0;
    bool armed = false;
    if (event_ != -1) {
        handles[count++] = win::intToHandle(event_);
    }
    if (unixMillis && timer_ != -1) {
        // An absolute due time stays on the wall clock: a clock set forward past it fires the
        // timer at once, one set back delays it until the clock reads it again. A change of the
        // clock that does not cross the moment leaves the wait as it is (nothing here needs it
        // ended then). Wine's server does the same: it compares absolute timeouts with the Unix
        // real-time clock each time it wakes, at least every 16 ms. A moment already past is
        // still a due time after 1601 and fires at once.
        const std::int64_t latest = (LLONG_MAX - kTicksTo1970) / kTicksPerMilli;
        LARGE_INTEGER due;
        due.QuadPart =
            std::clamp<std::int64_t>(*unixMillis, 0, latest) * kTicksPerMilli + kTicksTo1970;
        // Arming also clears a firing that nobody waited for; without a moment the timer is left
        // out of the wait instead.
        if (SetWaitableTimer(win::intToHandle(timer_), &due, 0, nullptr, nullptr, FALSE)) {
            handles[count++] = win::intToHandle(timer_);
            armed = true;
        }
    }
    if (unixMillis && !armed) {
        // Without the timer the moment is waited for as a span, so it still ends the wait.
        limitMillis = std::min(limitMillis, *unixMillis - realTimeNanos() / 1000000);
    }
    const DWORD limit = static_cast<DWORD>(std::clamp<std::int64_t>(limitMillis, 0, INT32_MAX));
    if (count == 0) {
        Sleep(limit);  // neither handle could be made: only the limit is left
        return;
    }
    WaitForMultipleObjects(count, handles, FALSE, limit);
    // A notify that came with the timer or the limit is used up too: the caller looks at what
    // changed after every wait.
    if (event_ != -1) {
        ResetEvent(win::intToHandle(event_));
    }
}

void settleTimeZone() {
    // The runtime understands TZ only in its own form ("CST-8"); a zone name such as
    // "Asia/Shanghai" (which Wine passes on from the Unix environment) it would take for UTC with
    // American summer time. Without TZ it follows the system's zone, which is the one meant.
    const char* tz = std::getenv("TZ");
    if (tz != nullptr && !runtimeZoneForm(tz)) {
        _putenv_s("TZ", "");
    }
    _tzset();  // the runtime keeps what it read here until the next _tzset
}

std::int64_t realTimeNanos() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return (ticks - kTicksTo1970) * 100;
}

LocalTime localTime(std::int64_t unixSeconds) {
    const std::int64_t cycles = floorDiv(unixSeconds - kYear2000, kCycleSeconds);
    const __time64_t t = unixSeconds - cycles * kCycleSeconds;
    struct tm tm {};
    if (_localtime64_s(&tm, &t) != 0) {
        return LocalTime{};
    }
    return LocalTime{tm.tm_year + 1900 + static_cast<int>(cycles * kCycleYears),
                     tm.tm_mon + 1,
                     tm.tm_mday,
                     tm.tm_hour,
                     tm.tm_min,
                     tm.tm_sec,
                     tm.tm_wday};
}

std::int64_t unixFromLocal(const LocalTime& t) {
    // Months beyond 1..12 roll into the year first, so the cycles are counted on the real year;
    // the runtime rolls the other fields itself.
    const std::int64_t months = static_cast<std::int64_t>(t.year) * 12 + (t.month - 1);
    const std::int64_t year = floorDiv(months, 12);
    const std::int64_t cycles = floorDiv(year - 2000, kCycleYears);
    struct tm tm {};
    tm.tm_year = static_cast<int>(year - cycles * kCycleYears - 1900);
    tm.tm_mon = static_cast<int>(months - year * 12);
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;  // let the zone's rules decide
    const __time64_t local = _mktime64(&tm);
    if (local == -1) {
        return -1;  // beyond what the runtime can roll, as mktime reports it
    }
    return static_cast<std::int64_t>(local) + cycles * kCycleSeconds;
}

}  // namespace platform
