/*
 * Turns a task's daily or weekly rule into its next run time and decides whether a task is due
 * now. Wall-clock text is checked strictly, split into local fields and turned into Unix seconds,
 * then into time points, with range checks before the last step because a time point holds fewer
 * years than the text can name. The due checks share one route to the due instant and compare it
 * with the last run. The server clock keeps only an offset from the local clock and a count of its
 * changes.
 */
#include <atomic>
#include <set>

#include <fmt/format.h>

#include "platform/platform.h"
#include "schedule/schedule.h"

namespace schedule {
namespace {

// The parts are views into `text`, so its characters must outlive them. Empty parts are kept:
// "1,,3" gives three parts and empty text gives one, so the result is never empty.
std::vector<std::string_view> splitAt(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

std::int64_t toUnixSeconds(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;
constexpr std::int64_t kLatestUnix = 9214646399;  // 2261-12-31 23:59:59 UTC
// The seconds either side of 1970 a time point holds.
constexpr std::int64_t kTimePointSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count();

// The conversion to finer ticks is unchecked, so `s` must lie within kTimePointSeconds of 1970;
// the parsers and dueInstant bound it beforehand.
TimePoint fromUnixSeconds(std::int64_t s) {
    return TimePoint(std::chrono::seconds(s));
}

// HH:MM:00 local time on the date of `day` moved by `addDays` calendar days.
std::int64_t wallTimeOnDay(const platform::LocalTime& day, int addDays, int hour, int minute) {
    platform::LocalTime t = day;
    // The day may pass the month's end: January 31 plus 1 becomes day 32, which unixFromLocal has
    // to carry into February. Moving the date rather than adding 86400 seconds keeps HH:MM when a
    // day is 23 or 25 hours long.
    t.day += addDays;
    t.hour = hour;
    t.minute = minute;
    t.second = 0;
    return platform::unixFromLocal(t);
}

// Monday 1 … Sunday 7.
int isoWeekday(std::int64_t unixSeconds) {
    const int wd = platform::localTime(unixSeconds).weekday;
    return wd == 0 ? 7 : wd;
}

std::set<int> weekdaySet(std::string_view list) {
    std::set<int> days;
    for (std::string_view item : splitAt(list, ',')) {
        item = base::trimSpace(item);
        // Blank items and those starting outside 1 to 7 are dropped, and duplicates merge: "1,
        // 3,,9,3" gives {1, 3}.
        if (!item.empty() && item[0] >= '1' && item[0] <= '7') {
            days.insert(item[0] - '0');
        }
    }
    return days;
}

// Exactly `n` ASCII digits at `pos`.
std::optional<int> fixedDigits(std::string_view text, std::size_t pos, std::size_t n) {
    if (pos + n > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// `month` must already be 1 to 12, since it indexes the table. 2000 is a leap year, 1900 is not.
int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD HH:MM", every field in range, nothing around it.
std::optional<platform::LocalTime> parseWallClock(std::string_view text) {
    text = base::trimSpace(text);
    // Fixing the length first keeps the indexed positions below within the text.
    if (text.size() != 19 && text.size() != 16) {
        return std::nullopt;
    }
    auto sepAt = [&](std::size_t pos, char c) { return text[pos] == c; };
    if (!sepAt(4, '-') || !sepAt(7, '-') || !sepAt(10, ' ') || !sepAt(13, ':') ||
        (text.size() == 19 && !sepAt(16, ':'))) {
        return std::nullopt;
    }
    auto year = fixedDigits(text, 0, 4), month = fixedDigits(text, 5, 2),
         day = fixedDigits(text, 8, 2), hour = fixedDigits(text, 11, 2),
         minute = fixedDigits(text, 14, 2);
    auto second = text.size() == 19 ? fixedDigits(text, 17, 2) : std::optional<int>(0);
    if (!year || !month || !day || !hour || !minute || !second) {
        return std::nullopt;
    }
    // The month is tested before daysInMonth uses it as an index, so this order matters.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // Only years the clock's time points can hold (nanoseconds from 1970 in 64 bits): a date
    // beyond them would wrap around and fall due at once.
    if (*year < kFirstYear || *year > kLastYear) {
        return std::nullopt;
    }
    platform::LocalTime t;
    t.year = *year;
    t.month = *month;
    t.day = *day;
    t.hour = *hour;
    t.minute = *minute;
    t.second = *second;
    return t;
}

}  // namespace

std::optional<std::pair<int, int>> parseHHMM(std::string_view text) {
    // Exactly two parts are required, so "08:30:00" and empty text are both rejected.
    const auto parts = splitAt(base::trimSpace(text), ':');
    if (parts.size() != 2) {
        return std::nullopt;
    }
    auto hour = base::atoiStrict(parts[0]);
    auto minute = base::atoiStrict(parts[1]);
    if (!hour || !minute || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    return std::make_pair(*hour, *minute);
}

// An empty result means no next run: another task type, an unreadable run time or no usable
// weekday.
std::string calcNextRunLocal(const ScheduleTask& task, TimePoint now) {
    const bool daily = task.type == "daily";
    if (!daily && task.type != "weekly") {
        return "";
    }
    auto hhmm = parseHHMM(task.runTime);
    if (!hhmm) {
        return "";
    }
    const auto [hour, minute] = *hhmm;
    const platform::LocalTime today = platform::localTime(toUnixSeconds(now));
    // Strictly later, so a task rescheduled at exactly its run time moves on to a following day
    // instead of getting the same instant again.
    auto later = [&](std::int64_t candidate) { return fromUnixSeconds(candidate) > now; };
    if (daily) {
        std::int64_t candidate = wallTimeOnDay(today, 0, hour, minute);
        if (!later(candidate)) {
            candidate = wallTimeOnDay(today, 1, hour, minute);
        }
        return base::formatLocalDateTime(candidate);
    }
    const std::set<int> days = weekdaySet(task.weekDays);
    if (days.empty()) {
        return "";
    }
    // Eight days, today included. On Wednesday at 10:00, a task for weekday 3 at 09:00 has missed
    // today and matches only at i = 7, the next Wednesday.
    for (int i = 0; i <= 7; ++i) {
        const std::int64_t candidate = wallTimeOnDay(today, i, hour, minute);
        if (later(candidate) && days.count(isoWeekday(candidate)) > 0) {
            return base::formatLocalDateTime(candidate);
        }
    }
    return "";
}

// An out-of-range server time leaves the previous offset in place.
void ServerClock::sync(std::int64_t serverUnix, const base::Clock& clock) {
    // Beyond kLatestUnix the offset would move this clock's instants past what a time point
    // holds.
    if (serverUnix <= 0 || serverUnix > kLatestUnix) {
        return;
    }
    const std::int64_t offset = serverUnix - clock.unixSeconds();
    // The exchange stores the new offset and returns the old one in one atomic step, so changes_
    // moves only when the value differs. Server 1000 against local 940 stores 60; syncing to 60
    // again counts nothing.
    if (offset_.exchange(offset) != offset) {
        changes_.fetch_add(1);
    }
}

std::optional<TimePoint> parseLocalTime(std::string_view text) {
    auto t = parseWallClock(text);
    if (!t) {
        return std::nullopt;
    }
    return fromUnixSeconds(platform::unixFromLocal(*t));
}

// The offset is server minus local, so subtracting it gives the instant on the local clock: with
// offset 60, "12:00:00" falls due at 11:59:00 local.
std::optional<TimePoint> parseServerTime(std::string_view text, std::int64_t offset) {
    auto t = parseWallClock(text);
    if (!t) {
        return std::nullopt;
    }
    // In seconds first: the offset can move a date near either end of the range beyond it.
    const std::int64_t instant = platform::unixFromLocal(*t) - offset;
    if (instant < -kTimePointSeconds || instant > kTimePointSeconds) {
        return std::nullopt;
    }
    return fromUnixSeconds(instant);
}

// A positive nextRunUnix wins over the nextRun text and is used without the offset; zero or below
// falls back to the text.
std::optional<TimePoint> dueInstant(const ScheduleTask& task, std::int64_t offset) {
    if (!task.enabled) {
        return std::nullopt;
    }
    if (task.nextRunUnix > kLatestUnix) {
        return std::nullopt;  // no time point holds it
    }
    if (task.nextRunUnix > 0) {
        return fromUnixSeconds(task.nextRunUnix);
    }
    return parseServerTime(task.nextRun, offset);
}

namespace {

// The run's time is kept to the second: a run in the due time's own second counts.
bool ranFor(TimePoint due, const std::optional<TimePoint>& last) {
    // A missing or unreadable last run counts as not run, while one later than the due time counts
    // as done.
    return last && *last >= std::chrono::floor<std::chrono::seconds>(due);
}

}  // namespace

bool ranForDue(const ScheduleTask& task, std::int64_t offset) {
    const std::optional<TimePoint> due = dueInstant(task, offset);
    // lastRun is read as local time with no offset, unlike nextRun.
    return due && ranFor(*due, parseLocalTime(task.lastRun));
}

bool dueNow(const ScheduleTask& task, TimePoint now, std::int64_t offset) {
    const std::optional<TimePoint> due = dueInstant(task, offset);
    // A due time equal to `now` is due, and an overdue task stays due however late it is, until
    // its last run catches up.
    if (!due || *due > now) {
        return false;
    }
    const std::optional<TimePoint> last = parseLocalTime(task.lastRun);
    // Compared as instants: the distance to a run centuries ago does not fit in nanoseconds.
    return !ranFor(*due, last) && !(last && *last > now - std::chrono::seconds(2));
}

}  // namespace schedule
