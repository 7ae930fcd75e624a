/*
 * Tests the local wake schedule from the bottom up: time texts and next runs, the decision that a
 * task is due, the store with its two files, then the scheduler that sweeps, answers commands and
 * reports. Each fixture builds on the one before, adding first a fixed zone, then a scratch
 * directory and a settable clock, then a gateway on a fake broker and API. Tasks enter the store
 * by file, command or server list; a sweep marks a due task as run, sends its packet and reports
 * the outcome, and undelivered reports wait in the second file. Schedule time moves when a test
 * sets the clock.
 */
#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "fake_broker.h"
#include "schedule/schedule.h"
#include "test_support.h"

using schedule::PendingReport;
using schedule::ScheduleTask;
using schedule::Store;
using schedule::TimePoint;
using testing_support::FakeBroker;
using testing_support::FixedClock;
using testing_support::readText;
using testing_support::ScratchDir;

namespace {

// Runs each test in a fixed zone (POSIX rule strings need no zone database).
class ZoneFixture : public ::testing::Test {
  protected:
    // POSIX rules count the offset westward, so "CST-8" is eight hours ahead of UTC: 08:00 local
    // is 00:00 UTC. The Unix numbers in the tests below rest on this.
    void SetUp() override { useZone("CST-8"); }
    void useZone(const char* tz) { zone_.use(tz); }
    // A local wall-clock text as an instant, plus `millis`.
    static TimePoint at(const std::string& local, int millis = 0) {
        // A text that does not parse fails the test and gives the epoch, so a mistyped table row
        // is reported with its text instead of reading an empty optional.
        auto t = schedule::parseLocalTime(local);
        EXPECT_TRUE(t) << local;
        return t.value_or(TimePoint{}) + std::chrono::milliseconds(millis);
    }
    // Whole milliseconds are what FixedClock takes, so this is also how a test sets the clock to a
    // wall-clock text.
    static std::int64_t millisOf(TimePoint t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    }
    // The next run stays empty here: calcNextRunLocal works from the type, the time and the week
    // days. Tests of due times fill it in themselves.
    static ScheduleTask task(const std::string& type, const std::string& runTime,
                             const std::string& weekDays = "") {
        ScheduleTask t;
        t.id = 1;
        t.mac = "aa:bb:cc:dd:ee:ff";
        t.type = type;
        t.runTime = runTime;
        t.weekDays = weekDays;
        t.enabled = true;
        return t;
    }

  private:
    testing_support::ScopedZone zone_;
};

}  // namespace

// 2025-03-05 is a Wednesday.
TEST_F(ZoneFixture, NextRunTable) {
    // An empty `want` means there is no next run. The result lies strictly after now: at
    // 07:59:59.999 today's 08:00 still counts, at 08:00:00.000 it is already tomorrow's. Week days
    // run from 1 for Monday to 7 for Sunday. "12" without a comma gives Monday 10 March, as days 1
    // and 2 would, and "3" asked on a Wednesday after 08:00 gives the Wednesday a week later.
    struct Case {
        std::string type, runTime, weekDays, now;
        int millis;
        std::string want;
    } cases[] = {
        {"daily", "08:00", "", "2025-03-05 07:59:59", 999, "2025-03-05 08:00:00"},
        {"daily", "08:00", "", "2025-03-05 08:00:00", 0, "2025-03-06 08:00:00"},
        {"daily", "08:00", "", "2025-03-05 08:00:00", 1, "2025-03-06 08:00:00"},
        {"daily", "8:5", "", "2025-03-05 07:00:00", 0, "2025-03-05 08:05:00"},
        {"daily", " 08:00\t", "", "2025-03-05 07:00:00", 0, "2025-03-05 08:00:00"},
        {"daily", "24:00", "", "2025-03-05 07:00:00", 0, ""},
        {"daily", "08:60", "", "2025-03-05 07:00:00", 0, ""},
        {"daily", "08:30:00", "", "2025-03-05 07:00:00", 0, ""},
        {"daily", "8", "", "2025-03-05 07:00:00", 0, ""},
        {"daily", "-1:00", "", "2025-03-05 07:00:00", 0, ""},
        {"daily", "+8:00", "", "2025-03-05 07:00:00", 0, ""},
        {"daily", "", "", "2025-03-05 07:00:00", 0, ""},
        {"daily", "99999999999:00", "", "2025-03-05 07:00:00", 0, ""},
        {"weekly", "08:00", "1,3,5", "2025-03-05 09:00:00", 0, "2025-03-07 08:00:00"},
        {"weekly", "08:00", "3", "2025-03-05 07:00:00", 0, "2025-03-05 08:00:00"},
        {"weekly", "08:00", "3", "2025-03-05 09:00:00", 0, "2025-03-12 08:00:00"},
        {"weekly", "08:00", "7", "2025-03-05 09:00:00", 0, "2025-03-09 08:00:00"},
        {"weekly", "08:00", " 2 , 4 ", "2025-03-05 09:00:00", 0, "2025-03-06 08:00:00"},
        {"weekly", "08:00", "12", "2025-03-05 09:00:00", 0, "2025-03-10 08:00:00"},
        {"weekly", "08:00", "0,8,9", "2025-03-05 09:00:00", 0, ""},
        {"weekly", "08:00", "Mon,Tue", "2025-03-05 09:00:00", 0, ""},
        {"weekly", "08:00", "", "2025-03-05 09:00:00", 0, ""},
        {"weekly", "25:00", "3", "2025-03-05 09:00:00", 0, ""},
        {"Daily", "08:00", "", "2025-03-05 07:00:00", 0, ""},
        {"once", "08:00", "", "2025-03-05 07:00:00", 0, ""},
        // Month, leap-day and year ends.
        {"daily", "08:00", "", "2025-02-28 09:00:00", 0, "2025-03-01 08:00:00"},
        {"daily", "08:00", "", "2024-02-28 09:00:00", 0, "2024-02-29 08:00:00"},
        {"daily", "00:15", "", "2025-12-31 23:30:00", 0, "2026-01-01 00:15:00"},
        {"weekly", "08:00", "4", "2025-12-31 09:00:00", 0, "2026-01-01 08:00:00"},
        {"weekly", "08:00", "1", "2025-04-29 09:00:00", 0, "2025-05-05 08:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            schedule::calcNextRunLocal(task(c.type, c.runTime, c.weekDays), at(c.now, c.millis)),
            c.want)
            << c.type << " " << c.runTime << " [" << c.weekDays << "] at " << c.now;
    }
}

// Days are stepped on the calendar, not as 24 hours. 2025-03-30 has 23 hours in this zone, so
// 08:00 on the 29th plus 24 hours would read 09:00 on the 30th.
TEST_F(ZoneFixture, NextRunStepsCalendarDaysAcrossDaylightSaving) {
    useZone("CET-1CEST,M3.5.0,M10.5.0/3");  // summer time from 2025-03-30 02:00
    EXPECT_EQ(schedule::calcNextRunLocal(task("daily", "08:00"), at("2025-03-29 09:00:00")),
              "2025-03-30 08:00:00");
    // The other direction: 2025-10-26 has 25 hours, so 08:00 on Saturday the 25th plus 48 hours
    // would read 07:00 on Monday the 27th.
    EXPECT_EQ(schedule::calcNextRunLocal(task("weekly", "08:00", "1"), at("2025-10-25 09:00:00")),
              "2025-10-27 08:00:00");
}

// Both parsers run over the same table, the server one with offset 0, so they must accept the same
// texts. Seconds may be left out and blanks around the text are passed over, but a one-digit
// month, another separator or a second 60 is refused. The range goes by whole years, 1678 to 2261:
// the end of 1677 is refused although a signed 64-bit count of nanoseconds from 1970 reaches back
// to September of that year.
TEST_F(ZoneFixture, TimeTextsAndNumbers) {
    struct Case {
        std::string text;
        bool ok;
    } wallClock[] = {
        {"2025-03-01 08:00:00", true},
        {"2025-03-01 08:00", true},
        {" 2025-03-01 08:00:00 ", true},
        {"2025/03/01 08:00:00", false},
        {"2025-03-01T08:00:00", false},
        {"2025-02-29 08:00:00", false},
        {"2024-02-29 08:00:00", true},
        {"2025-13-01 08:00:00", false},
        {"2025-03-01 24:00:00", false},
        {"2025-03-01 08:00:60", false},
        {"x2025-03-01 08:00:00", false},
        {"2025-03-01 08:00:00 x", false},
        {"2025-3-01 08:00:00", false},
        {"", false},
        // Years a time point cannot hold are bad texts, not instants that wrapped around.
        {"2656-12-20 07:30:00", false},
        {"0722-01-01 00:00:00", false},
        {"9999-12-31 23:59:59", false},
        {"2261-12-31 23:59:59", true},
        {"1678-01-01 00:00:00", true},
        {"1677-12-31 23:59:59", false},
    };
    for (const auto& c : wallClock) {
        EXPECT_EQ(schedule::parseServerTime(c.text, 0).has_value(), c.ok) << c.text;
        EXPECT_EQ(schedule::parseLocalTime(c.text).has_value(), c.ok) << c.text;
    }
    EXPECT_EQ(millisOf(at("2025-03-01 08:00")), millisOf(at("2025-03-01 08:00:00")));
    EXPECT_EQ(millisOf(at("2025-03-01 08:00:00")), 1740787200000);  // 00:00 UTC in CST-8
}

TEST_F(ZoneFixture, ServerOffsetMovesServerTextsOnly) {
    FixedClock clock(1'700'000'000'000);
    schedule::ServerClock server;
    EXPECT_EQ(server.offset(), 0);
    // The offset is the server's seconds less the local ones: 1,700,000,060 - 1,700,000,000 = 60.
    // A positive offset therefore means the server's clock is ahead.
    server.sync(1'700'000'060, clock);
    EXPECT_EQ(server.offset(), 60);
    EXPECT_EQ(server.changes(), 1u);
    // Zero and negative times are passed over, and a time that gives the same offset again is not
    // counted as a change.
    server.sync(0, clock);
    server.sync(-5, clock);
    server.sync(1'700'000'060, clock);
    EXPECT_EQ(server.offset(), 60);
    EXPECT_EQ(server.changes(), 1u);
    // With the server 60 s ahead, its 08:00:00 comes when the clock here reads 07:59:00: the
    // offset is subtracted from a server text. A local text has no offset to take, so it stays
    // where it is.
    EXPECT_EQ(millisOf(*schedule::parseServerTime("2025-03-01 08:00:00", server.offset())),
              millisOf(at("2025-03-01 07:59:00")));
    EXPECT_EQ(millisOf(*schedule::parseLocalTime("2025-03-01 08:00:00")),
              millisOf(at("2025-03-01 08:00:00")));
    server.sync(1'699'999'940, clock);
    EXPECT_EQ(server.offset(), -60);
    EXPECT_EQ(server.changes(), 2u);

    // A server time no time point holds (after 2261) changes nothing.
    server.sync(9'214'646'400, clock);
    EXPECT_EQ(server.offset(), -60);
    // With the offset at its extremes, a server text moved beyond what a time point holds is a
    // bad text, not an instant that wrapped around.
    server.sync(1, clock);
    // The offset is now 1 - 1,700,000,000 = -1,699,999,999 s. Subtracting it moves a text almost
    // 54 years later, which takes the end of 2261 out of range but leaves 2025 well inside.
    EXPECT_FALSE(schedule::parseServerTime("2261-12-31 23:59:59", server.offset()));
    EXPECT_EQ(millisOf(*schedule::parseServerTime("2025-03-01 08:00:00", server.offset())),
              millisOf(at("2025-03-01 08:00:00")) + 1'699'999'999'000);
    // This is the last second of 2261 in UTC, one less than the value refused above, and so it is
    // taken. The offset becomes 7,514,646,399 s, more than two centuries, which moves the start of
    // 1678 out of range on the early side while the end of 2261 still fits.
    server.sync(9'214'646'399, clock);
    EXPECT_FALSE(schedule::parseServerTime("1678-01-01 00:00:00", server.offset()));
    EXPECT_TRUE(schedule::parseServerTime("2261-12-31 23:59:59", server.offset()));
}

TEST_F(ZoneFixture, TasksDatedBeyondTheClocksRangeNeverFallDue) {
    const TimePoint now = at("2025-03-05 08:00:00");
    for (const char* nextRun : {"2300-01-01 08:00:00", "9999-12-31 23:59:00"}) {
        ScheduleTask t = task("once", "08:00");
        t.nextRun = nextRun;
        EXPECT_FALSE(schedule::dueNow(t, now, 0)) << nextRun;
    }
    ScheduleTask t = task("once", "08:00");
    // So many seconds have no count in a finer unit that fits 64 bits. The task has no due instant
    // at all, rather than one that wrapped into the past and would fire on the next sweep.
    t.nextRunUnix = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(schedule::dueNow(t, now, 0));
    EXPECT_FALSE(schedule::dueInstant(t, 0));
}

TEST_F(ZoneFixture, SweepDecisions) {
    // The half second keeps the rows off the exact boundary: 08:00:00 is 500 ms past and 08:00:01
    // is 500 ms ahead.
    const TimePoint now = at("2025-03-05 08:00:00", 500);
    // Starts from a task that is due and applies one row's change, so whatever the row's answer
    // is, it comes from that change.
    auto with = [](std::function<void(ScheduleTask&)> change) {
        ScheduleTask t;
        t.id = 1;
        t.mac = "aa:bb:cc:dd:ee:ff";
        t.type = "daily";
        t.enabled = true;
        t.nextRun = "2025-03-05 08:00:00";
        change(t);
        return t;
    };
    const std::int64_t nowUnix = 1741132800;  // 2025-03-05 08:00:00 in CST-8
    // Three rules meet in this table. A next_run instant other than zero is used in place of the
    // text, good or bad. A run that began moments ago holds the task back: last run 07:59:59 is
    // 1.5 s before now and blocks, 07:59:58 is 2.5 s before and does not. And a last run at or
    // after the due time means that time is used up, however long ago it was. A last run that
    // cannot be read counts as none.
    struct Case {
        const char* name;
        ScheduleTask task;
        bool due;
    } cases[] = {
        {"due this second", with([](auto&) {}), true},
        {"disabled", with([](auto& t) { t.enabled = false; }), false},
        {"one second ahead", with([](auto& t) { t.nextRun = "2025-03-05 08:00:01"; }), false},
        {"three days late", with([](auto& t) { t.nextRun = "2025-03-02 08:00:00"; }), true},
        {"short form", with([](auto& t) { t.nextRun = "2025-03-05 08:00"; }), true},
        {"unparseable next run", with([](auto& t) { t.nextRun = "soon"; }), false},
        {"instant beats a bad text", with([&](auto& t) {
             t.nextRun = "soon";
             t.nextRunUnix = nowUnix;
         }),
         true},
        {"instant beats a due text", with([&](auto& t) { t.nextRunUnix = nowUnix + 1; }), false},
        {"ran 1 s ago", with([](auto& t) { t.lastRun = "2025-03-05 07:59:59"; }), false},
        {"ran 2 s ago", with([](auto& t) { t.lastRun = "2025-03-05 07:59:58"; }), true},
        {"ran in the future", with([](auto& t) { t.lastRun = "2025-03-05 09:00:00"; }), false},
        {"unparseable last run", with([](auto& t) { t.lastRun = "yesterday"; }), true},
        // Farther back than nanoseconds since it can reach: compared, never subtracted.
        {"ran three centuries ago", with([](auto& t) { t.lastRun = "1712-03-05 08:00:00"; }), true},
        // A time that is past and that the task already ran for is not run again.
        {"ran yesterday for yesterday's time", with([](auto& t) {
             t.nextRun = "2025-03-04 08:00:00";
             t.lastRun = "2025-03-04 08:00:00";
         }),
         false},
        {"ran yesterday after yesterday's time", with([](auto& t) {
             t.nextRun = "2025-03-04 08:00:00";
             t.lastRun = "2025-03-04 08:00:30";
         }),
         false},
        {"ran yesterday for an instant of yesterday", with([&](auto& t) {
             t.nextRunUnix = nowUnix - 86400;
             t.lastRun = "2025-03-04 08:00:00";
         }),
         false},
        {"ran the second before yesterday's time", with([](auto& t) {
             // One second makes the difference: 07:59:59 is before the due time of 08:00:00, so
             // that time has not been run for yet and the task is still due, a day late.
             t.nextRun = "2025-03-04 08:00:00";
             t.lastRun = "2025-03-04 07:59:59";
         }),
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(schedule::dueNow(c.task, now, 0), c.due) << c.name;
    }
    // The server's clock a minute ahead: "08:00:01" on it is 07:59:01 here.
    EXPECT_TRUE(
        schedule::dueNow(with([](auto& t) { t.nextRun = "2025-03-05 08:00:01"; }), now, 60));
    // An instant is already absolute, so the 60 s offset does not move it: it is due at nowUnix
    // and not one second later, just as with offset 0.
    EXPECT_TRUE(schedule::dueNow(with([&](auto& t) { t.nextRunUnix = nowUnix; }), now, 60));
    EXPECT_FALSE(schedule::dueNow(with([&](auto& t) { t.nextRunUnix = nowUnix + 1; }), now, 60));
}

// A daily task runs exactly once a day whichever way the server's clock is off: the next run a
// local run computes falls due at the instant the server means by the task's HH:MM.
TEST_F(ZoneFixture, DailyTaskRunsOncePerDayWithServerClockOff) {
    // Two days are played through with each offset. The sweep's part is done by hand here: ask
    // dueNow about every task in a snapshot, then mark the run, which makes the store work out the
    // next one.
    for (std::int64_t offset : {-90, -2, 0, 2, 60, 3600}) {
        ScratchDir dir;
        FixedClock clock(millisOf(at("2025-03-05 06:00:00")));
        Store store(dir.file("tasks_local.json"), clock);
        // The store has to know the offset too, since markRun writes the next run as a server
        // text. With the server 2 s ahead the run comes at 07:59:58 here; the next 08:00 after
        // that on the local clock would be the same day's, the time just run for.
        store.serverClock().sync(clock.unixSeconds() + offset, clock);
        ScheduleTask t = task("daily", "08:00");
        t.nextRun = "2025-03-05 08:00:00";  // as the server sends it
        store.upsert(t);
        std::vector<std::string> runs;
        // Every second within two hours of 08:00, every minute elsewhere.
        for (std::int64_t s = 0; s < 2 * 86400; s += (s % 86400 < 4 * 3600) ? 1 : 60) {
            const TimePoint now = at("2025-03-05 06:00:00") + std::chrono::seconds(s);
            clock.set(millisOf(now));
            for (const auto& snap : store.snapshot()) {
                if (schedule::dueNow(snap, now, offset)) {
                    // 1741125600 is 06:00:00 on 2025-03-05 in this zone, the moment the loop
                    // starts from, so this is `now` as a local text.
                    const std::string executed = base::formatLocalDateTime(s + 1741125600);
                    store.markRun(snap.id, executed);
                    runs.push_back(executed);
                }
            }
        }
        // The instant the server's clock reads 08:00:00, on two days.
        const auto local = [&](const char* text) {
            // The offset is taken off the server's reading: for 60 s ahead the run is expected at
            // 07:59:00 here, for 90 s behind at 08:01:30.
            return base::formatLocalDateTime(
                std::chrono::duration_cast<std::chrono::seconds>(
                    (at(text) - std::chrono::seconds(offset)).time_since_epoch())
                    .count());
        };
        EXPECT_EQ(runs, (std::vector<std::string>{local("2025-03-05 08:00:00"),
                                                  local("2025-03-06 08:00:00")}))
            << "offset " << offset;
    }
}

// ---- Store ----------------------------------------------------------------------------------

namespace {

// Adds the files and the clock that a Store needs. Stores made by open() share one path, so
// opening a second one stands for a restart, and they share the counter of changes. Their hook
// points back at the fixture, so a store must not outlive it.
class StoreFixture : public ZoneFixture {
  protected:
    std::string path() const { return dir.file("tasks_local.json"); }
    std::string pendingPath() const { return path() + ".pending"; }
    std::unique_ptr<Store> open() {
        // The hook is set after the constructor has loaded the file, so loading does not show up
        // in `changes`.
        auto s = std::make_unique<Store>(path(), clock);
        s->setOnChange([this] { ++changes; });
        return s;
    }
    // The next run equals the fixture's clock, so a task made here is due at once unless a test
    // changes it. The MAC ends in the last digit of the ID: IDs 1 and 11 would share one, which
    // matters to tests that look a task up by its MAC.
    static ScheduleTask make(std::int32_t id, const std::string& lastRun = "",
                             const std::string& type = "daily") {
        ScheduleTask t;
        t.id = id;
        t.mac = "aa:bb:cc:dd:ee:0" + std::to_string(id % 10);
        t.showName = "pc" + std::to_string(id);
        t.type = type;
        t.runTime = "08:00";
        t.nextRun = "2025-03-05 08:00:00";
        t.enabled = true;
        t.lastRun = lastRun;
        return t;
    }
    // Owner-only, where the system keeps permission bits.
    static void expectPrivate(const std::string& p) {
        if (const auto bits = testing_support::permissionBits(p)) {
            EXPECT_EQ(*bits, 0600u) << p;
        }
    }
    // Keeps the snapshot's own order, so comparing the result also checks that tasks come in
    // ascending ID.
    std::vector<std::int32_t> ids(Store& s) {
        std::vector<std::int32_t> out;
        for (const auto& t : s.snapshot()) {
            out.push_back(t.id);
        }
        return out;
    }

    ScratchDir dir;
    FixedClock clock{1741132800000};  // 2025-03-05 08:00:00 in CST-8
    int changes = 0;
};

}  // namespace

TEST_F(StoreFixture, FilesAreIndentedInFieldOrderWithOptionalKeysLeftOut) {
    auto s = open();
    EXPECT_FALSE(testing_support::readText(path()).size());  // nothing written on load
    EXPECT_FALSE(testing_support::fileExists(path()));
    s->upsert(make(2));
    // The whole text is compared, not the parsed document, because key order, the two-space indent
    // and the absence of a final newline are part of what is checked. The instant, the
    // acknowledgement token and the last run are unset in this task and their keys do not appear.
    EXPECT_EQ(readText(path()), R"({
  "version": 1,
  "synced_at": "",
  "tasks": [
    {
      "id": 2,
      "mac": "aa:bb:cc:dd:ee:02",
      "showname": "pc2",
      "type": "daily",
      "run_time": "08:00",
      "week_days": "",
      "exec_time": "",
      "next_run": "2025-03-05 08:00:00",
      "enabled": true
    }
  ]
})");
    expectPrivate(path());
    // With the three optional fields set, their keys take fixed places among the others instead of
    // being added at the end. The ordered JSON type is needed to see that, since the plain one
    // sorts keys.
    ScheduleTask full = make(1, "2025-03-04 08:00:00");
    full.nextRunUnix = 1741132800;
    full.ackToken = "ack";
    s->upsert(full);
    const auto doc = nlohmann::ordered_json::parse(readText(path()));
    EXPECT_EQ(doc["tasks"][0]["id"], 1);  // ascending IDs
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc["tasks"][0].items()) {
        keys.push_back(k);
    }
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "mac", "showname", "type", "run_time",
                                             "week_days", "exec_time", "next_run", "next_run_ts",
                                             "ack_token", "enabled", "last_run"));
    // Removing the last task leaves a file with an empty list. A missing file is the state before
    // the first save, not the state of an empty schedule.
    s->remove(1);
    s->remove(2);
    EXPECT_EQ(readText(path()), "{\n  \"version\": 1,\n  \"synced_at\": \"\",\n  \"tasks\": []\n}");
    EXPECT_FALSE(testing_support::fileExists(path() + ".tmp"));
}

// The text the store saves is compared with the same document built here and indented by
// base::jsonIndent. Whoever changes the store's writer has to keep both alike, down to the
// escapes.
TEST_F(StoreFixture, TheFileIsTheIndentedDocumentByteForByte) {
    auto s = open();
    std::vector<ScheduleTask> tasks;
    // One text for each way a string can be awkward: quotes and backslashes, markup characters,
    // the line separators U+2028 and U+2029, control characters, bytes that are not UTF-8, plain
    // Chinese and the empty string.
    const std::string texts[] = {"quote \" and \\ backslash",
                                 "<tag> & amp",
                                 "\u2028line\u2029",
                                 "tab\tnl\n\x01ctl",
                                 "\xff\xfe bad bytes",
                                 "唤醒 书房电脑",
                                 ""};
    for (std::int32_t id = 1; id <= 40; ++id) {
        ScheduleTask t = make(id, id % 3 == 0 ? "2025-03-04 08:00:00" : "");
        // The steps 7, 3, 4, 5 and 2 share no common cycle shorter than the 40 tasks, so the texts
        // meet many combinations of present and absent optional keys. The week days take the text
        // three places further on, so a task does not hold the same text twice.
        t.showName = texts[id % 7];
        t.weekDays = texts[(id + 3) % 7];
        t.nextRunUnix = id % 4 == 0 ? 1741132800 + id : 0;
        t.ackToken = id % 5 == 0 ? "" : "ack-" + std::to_string(id);
        t.enabled = id % 2 == 0;
        tasks.push_back(t);
        s->upsert(t);
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& t : tasks) {
        nlohmann::ordered_json o = {{"id", t.id},
                                    {"mac", t.mac},
                                    {"showname", t.showName},
                                    {"type", t.type},
                                    {"run_time", t.runTime},
                                    {"week_days", t.weekDays},
                                    {"exec_time", t.execTime},
                                    {"next_run", t.nextRun}};
        // Optional keys are left out by the same rule as in the store: an instant of 0, an empty
        // token and an empty last run have no key.
        if (t.nextRunUnix != 0) {
            o["next_run_ts"] = t.nextRunUnix;
        }
        if (!t.ackToken.empty()) {
            o["ack_token"] = t.ackToken;
        }
        o["enabled"] = t.enabled;
        if (!t.lastRun.empty()) {
            o["last_run"] = t.lastRun;
        }
        list.push_back(o);
    }
    // The tasks are already stored with the same last runs, so merging the list changes none of
    // them and the document can be built from the list as it stands. The quotes in the sync text
    // check that it is escaped as well.
    s->replaceAll(tasks, "2025-03-05 07:00:00 \"synced\"");
    const nlohmann::ordered_json doc = {
        {"version", 1}, {"synced_at", "2025-03-05 07:00:00 \"synced\""}, {"tasks", list}};
    EXPECT_EQ(readText(path()), base::jsonIndent(doc));
}

// Of the five entries, the one with ID 0 and the one without a MAC are dropped, and the two with
// ID 3 become one, which leaves 3 and 5. Keys are matched without regard to letter case. The
// file's version 7 does not stop the load, and the next save writes 1.
TEST_F(StoreFixture, LoadRules) {
    dir.write("tasks_local.json", R"({"version": 7, "synced_at": "2025-03-01 10:00:00", "tasks": [
        {"id": 3, "mac": "aa:bb:cc:dd:ee:03", "type": "daily", "enabled": true},
        {"id": 0, "mac": "aa:bb:cc:dd:ee:00"},
        {"id": 4, "mac": ""},
        {"id": 3, "mac": "aa:bb:cc:dd:ee:33", "type": "once", "enabled": false},
        {"ID": 5, "MAC": "aa:bb:cc:dd:ee:05", "Enabled": true}]})");
    auto s = open();
    EXPECT_EQ(ids(*s), (std::vector<std::int32_t>{3, 5}));
    EXPECT_EQ(s->snapshot()[0].mac, "aa:bb:cc:dd:ee:33");  // a later duplicate wins
    EXPECT_TRUE(s->snapshot()[1].enabled);
    EXPECT_EQ(s->lastSync(), "2025-03-01 10:00:00");
    s->upsert(make(6));
    const auto doc = nlohmann::json::parse(readText(path()));
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["synced_at"], "2025-03-01 10:00:00");
    EXPECT_EQ(doc["tasks"].size(), 3u);

    // Three kinds of damage: a text cut short, a value of the wrong type and a top level that is
    // no object. Each gives an empty schedule that can be used at once. The file is not touched by
    // the load, so its content can still be looked at until a change is saved.
    for (const char* damaged : {"{\"tasks\": [", "{\"tasks\": [{\"id\": \"3\"}]}", "[]"}) {
        dir.write("tasks_local.json", damaged);
        auto d = open();
        EXPECT_TRUE(d->snapshot().empty()) << damaged;
        EXPECT_EQ(readText(path()), damaged);  // stays until the next save
        d->upsert(make(1));
        EXPECT_EQ(nlohmann::json::parse(readText(path()))["tasks"].size(), 1u);
    }
}

// A file that cannot be taken says why, in the decoder's words: bad syntax anywhere first,
// then the first value of the wrong type.
TEST_F(StoreFixture, AFileThatCannotBeTakenSaysWhy) {
    // An empty `why` stands for the message base::parseJsonText gives for the same text. That row
    // has both a text ID and a stray x after the object, and it is the syntax error that must be
    // reported, although the wrong type comes first in the text.
    const struct {
        std::string text, why;
    } cases[] = {
        {R"({"tasks": [{"id": "3"}]})",
         R"(json: cannot unmarshal string into field "id" of type int)"},
        {R"({"tasks": [{"id": 1.5}]})",
         R"(json: cannot unmarshal number 1.5 into field "id" of type int)"},
        {R"({"tasks": [{"id": 3000000000}]})",
         R"(json: cannot unmarshal number 3000000000 into field "id" of type int)"},
        {R"({"tasks": [{"mac": ["a"]}]})",
         R"(json: cannot unmarshal array into field "mac" of type string)"},
        {R"({"tasks": [{"enabled": 1}]})",
         R"(json: cannot unmarshal number into field "enabled" of type bool)"},
        {R"({"tasks": [5]})",
         R"(json: cannot unmarshal number into field "" of type ScheduleTask)"},
        {R"({"tasks": {"id": 1}})",
         R"(json: cannot unmarshal object into field "tasks" of type []ScheduleTask)"},
        {R"({"Synced_At": {}})",
         R"(json: cannot unmarshal object into field "synced_at" of type string)"},
        {"[]", R"(json: cannot unmarshal array into field "" of type tasksLocal)"},
        {R"({"tasks": [{"id": "3"}]} x)", ""},  // the syntax's error, not the type's
        {"{\"tasks\": [" + std::string(70, '[') + std::string(70, ']') + "]}",
         "JSON nesting deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dir.write("tasks_local.json", c.text);
        ::testing::internal::CaptureStderr();
        // Loading happens in the constructor, so the log has to be captured around open().
        auto s = open();
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(s->snapshot().empty());
        std::string why = c.why;
        if (why.empty()) {
            why = base::parseJsonText<nlohmann::ordered_json>(c.text).error.message();
        }
        EXPECT_THAT(logged,
                    ::testing::HasSubstr("[定时任务] 本地调度表解析失败（将重建）: " + why));
    }
    // Null leaves a field alone, a null entry is a task without fields (dropped), unknown keys
    // and their values pass, and a later "tasks" replaces an earlier one.
    dir.write("tasks_local.json", R"({"synced_at": null, "extra": [{"id": 9}], "tasks": [
        {"id": 1, "mac": "aa:bb:cc:dd:ee:01"}], "tasks": [null, {"id": 2, "mac": "aa:bb:cc:dd:ee:02",
        "showname": null, "more": {"id": 7, "mac": "x"}}], "version": "seven"})");
    // The version is a text in this file and the file still loads: its value is not checked. The
    // first "tasks" list, with ID 1, is gone, and the nested object under "more" does not leak its
    // ID 7 into task 2.
    auto s = open();
    EXPECT_EQ(ids(*s), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(s->lastSync(), "");
}

// A task too large for the piece the text is made in (texts that all need escaping) is
// written whole, and the file reads back as the tasks were.
TEST_F(StoreFixture, ATaskLargerThanAPieceIsWrittenWhole) {
    auto s = open();
    std::vector<ScheduleTask> tasks;
    for (std::int32_t id = 1; id <= 3; ++id) {
        // Names of 100,000, 200,000 and 300,000 characters, and 70,000 control characters in each
        // week-days field. JSON writes such a character as a six-character escape, so that field
        // alone comes to 420,000 bytes in the file.
        ScheduleTask t = make(id);
        t.showName = std::string(static_cast<std::size_t>(id) * 100'000, id == 2 ? '<' : 'a');
        t.weekDays = std::string(70'000, '\x01');
        tasks.push_back(t);
    }
    s->replaceAll(tasks, "");
    auto again = open();
    EXPECT_EQ(again->snapshot(), tasks);
}

TEST_F(StoreFixture, UpsertRemoveAndHook) {
    auto s = open();
    s->upsert(make(1, "2025-03-04 08:00:00"));
    // This copy has no last run, as when a command brings a task again. The store fills in its
    // own, since losing it would also lose the record that the task has already run for its time.
    ScheduleTask again = make(1);
    again.showName = "renamed";
    s->upsert(again);
    EXPECT_EQ(s->snapshot()[0].lastRun, "2025-03-04 08:00:00");  // kept when none comes
    EXPECT_EQ(s->snapshot()[0].showName, "renamed");
    s->upsert(make(1, "2025-03-05 08:00:00"));
    EXPECT_EQ(s->snapshot()[0].lastRun, "2025-03-05 08:00:00");  // the incoming one wins
    EXPECT_EQ(changes, 3);

    {
        const testing_support::SameFileWatch saved(path());  // a save would put a new file there
        // Removing an unknown ID answers false, calls no hook and saves nothing.
        EXPECT_FALSE(s->remove(9));
        EXPECT_EQ(changes, 3);
        EXPECT_TRUE(saved.unchanged());
    }
    EXPECT_TRUE(s->remove(1));
    EXPECT_EQ(changes, 4);
    EXPECT_TRUE(s->snapshot().empty());
}

TEST_F(StoreFixture, ReplaceAllMergeRules) {
    auto s = open();
    s->upsert(make(1, "2025-03-04 08:00:00", "once"));
    s->upsert(make(2, "2025-03-04 09:00:00"));
    s->upsert(make(3));
    // Task 1 is of type "once" and has a last run here, so it must come out switched off although
    // the list has it enabled. Otherwise the list would start a finished task again.
    ScheduleTask serverOnce = make(1, "", "once");  // the server still lists it as enabled
    ScheduleTask serverDaily = make(2, "2099-01-01 00:00:00");  // the list's last_run is ignored
    serverDaily.nextRun = "2025-03-06 08:00:00";
    serverDaily.nextRunUnix = 1741219200;
    // The list holds ID 5 twice: the later entry is kept and the two count as one addition. The
    // entries with ID 0 and without a MAC are dropped and do not count.
    ScheduleTask five = make(5);
    ScheduleTask fiveLater = make(5);
    fiveLater.showName = "later";
    ScheduleTask badId = make(0);
    ScheduleTask noMac = make(7);
    noMac.mac = "";
    ScheduleTask newOnce = make(8, "", "once");
    const int changesBefore = changes;
    // Incoming are 1, 2, 5 and 8, stored are 1, 2 and 3. So 5 and 8 are added and 3 is removed,
    // while 1 and 2 are merged and appear in neither number. The hook runs once for the whole
    // list.
    auto [added, removed] = s->replaceAll(
        {serverOnce, serverDaily, five, fiveLater, badId, noMac, newOnce}, "2025-03-05 08:00:00");
    EXPECT_EQ(added, 2);    // 5 once, 8
    EXPECT_EQ(removed, 1);  // 3
    EXPECT_EQ(changes, changesBefore + 1);
    auto tasks = s->snapshot();
    ASSERT_EQ(ids(*s), (std::vector<std::int32_t>{1, 2, 5, 8}));
    EXPECT_FALSE(tasks[0].enabled);
    EXPECT_EQ(tasks[0].lastRun, "2025-03-04 08:00:00");
    EXPECT_EQ(tasks[1].lastRun, "2025-03-04 09:00:00");
    // The merge splits the task between its two sides: the next run and its instant come from the
    // list, the last run from the store.
    EXPECT_EQ(tasks[1].nextRun, "2025-03-06 08:00:00");
    EXPECT_EQ(tasks[1].nextRunUnix, 1741219200);
    EXPECT_EQ(tasks[2].showName, "later");
    EXPECT_TRUE(tasks[3].enabled);  // a "once" task that never ran here stays enabled
    EXPECT_EQ(s->lastSync(), "2025-03-05 08:00:00");
    EXPECT_EQ(nlohmann::json::parse(readText(path()))["synced_at"], "2025-03-05 08:00:00");

    // An empty list is taken at its word and removes the whole schedule, here four tasks. A caller
    // must not pass one to mean that no list could be fetched.
    std::tie(added, removed) = s->replaceAll({}, "2025-03-05 09:00:00");
    EXPECT_EQ(added, 0);
    EXPECT_EQ(removed, 4);
    EXPECT_TRUE(s->snapshot().empty());
}

// A run of lists that keep, change, add and drop tasks (unsorted, with repeated IDs and entries
// that do not count, a task that ran here in between) ends each time as the rules build the
// schedule, with the counts, and the due instants follow: the first due task is the model's.
TEST_F(StoreFixture, ReplaceAllEndsAsTheRulesBuildIt) {
    // The rules are written out a second time below, over a plain map, and the store is compared
    // with that model after each of 40 rounds. The model goes on from one round to the next, so a
    // slip in one round would also show in later ones.
    auto s = open();
    std::map<std::int32_t, ScheduleTask> model;
    // A fixed seed makes a failing round repeat exactly. The result is shifted by 8 bits before
    // use because the lowest bits of a generator of this kind repeat after very few steps.
    std::uint32_t seed = 7;
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::vector<ScheduleTask> list;
        const std::uint32_t size = next(30);
        for (std::uint32_t k = 0; k < size; ++k) {
            // IDs run from -2 to 22, so about one entry in eight has an ID that does not count,
            // and a list of up to 29 entries is likely to hold repeats.
            const auto id = static_cast<std::int32_t>(next(25)) - 2;  // some at 0 or below
            ScheduleTask t = make(id, next(3) == 0 ? "2020-01-01 00:00:00" : "",
                                  next(2) == 0 ? "once" : "daily");
            t.nextRun = "2025-03-0" + std::to_string(5 + next(4)) + " 08:00:00";
            t.showName = "v" + std::to_string(next(3));
            t.enabled = next(4) != 0;
            if (next(8) == 0) {
                t.mac = "";
            }
            list.push_back(t);
        }
        if (round == 20) {
            // The largest ID the type can hold joins in one round. The lists after it do not have
            // it, so the next round must also remove it.
            list.push_back(make(std::numeric_limits<std::int32_t>::max()));
        }
        if (!model.empty() && next(4) == 0) {
            // a run here gives a task a last run of its own, which the list's copy keeps
            const std::int32_t ran = model.begin()->first;
            // The first task in the model has the smallest ID and so is the front of the snapshot.
            // The model copies it from the store because marking a run may also move the next run
            // or switch the task off.
            s->markRun(ran, "2025-03-05 07:59:00");
            model[ran] = s->snapshot().front();
        }
        std::map<std::int32_t, ScheduleTask> want;
        for (ScheduleTask t : list) {
            if (t.id <= 0 || t.mac.empty()) {
                continue;
            }
            // The last run is looked up in the old model, not in `want`, so a repeated ID gets the
            // stored value both times. A task that is new here keeps the last run its list entry
            // came with.
            if (auto cur = model.find(t.id); cur != model.end()) {
                t.lastRun = cur->second.lastRun;
                if (t.type == "once" && !t.lastRun.empty()) {
                    t.enabled = false;
                }
            }
            // Plain assignment lets a later entry with the same ID replace the earlier one.
            want[t.id] = t;
        }
        // Added and removed are counted by ID after repeats have been merged. A task that is
        // merely changed counts as neither.
        int wantAdded = 0, wantRemoved = 0;
        for (const auto& [id, t] : want) {
            wantAdded += model.count(id) == 0 ? 1 : 0;
        }
        for (const auto& [id, t] : model) {
            wantRemoved += want.count(id) == 0 ? 1 : 0;
        }
        model = want;
        const auto [added, removed] = s->replaceAll(list, "r" + std::to_string(round));
        std::vector<ScheduleTask> wantList;
        for (const auto& [id, t] : model) {
            wantList.push_back(t);
        }
        const auto got = s->snapshot();
        EXPECT_EQ(got, wantList);
        EXPECT_EQ(added, wantAdded);
        EXPECT_EQ(removed, wantRemoved);
        // The earliest due instant is found the slow way, by asking dueInstant about each task in
        // the model. It stays empty when no task has one, and the store must then answer empty
        // too. Tasks that share the instant make no difference, since the instant alone is
        // compared.
        std::optional<TimePoint> first;
        for (const auto& [id, t] : model) {
            if (auto at = schedule::dueInstant(t, 0); at && (!first || *at < *first)) {
                first = at;
            }
        }
        EXPECT_EQ(s->nextDue(), first);
    }
}

TEST_F(StoreFixture, MarkRunMovesOnOrSwitchesOff) {
    auto s = open();
    ScheduleTask once = make(1, "", "once");
    s->upsert(once);
    s->upsert(make(2));
    ScheduleTask weekly = make(3);
    weekly.type = "weekly";
    // No day can be read from "x", so the weekly task has no next run to move to.
    weekly.weekDays = "x";
    s->upsert(weekly);
    s->markRun(1, "2025-03-05 08:00:00");
    s->markRun(2, "2025-03-05 08:00:00");
    s->markRun(3, "2025-03-05 08:00:00");
    const int changesBefore = changes;
    s->markRun(9, "2025-03-05 08:00:00");  // unknown: nothing happens
    EXPECT_EQ(changes, changesBefore);
    auto tasks = s->snapshot();
    // The three outcomes: the "once" task is switched off and keeps its next run as a record, the
    // daily one moves to the next day and stays on, and the weekly one without a usable day is
    // switched off rather than left due for the same time.
    EXPECT_EQ(tasks[0].lastRun, "2025-03-05 08:00:00");
    EXPECT_FALSE(tasks[0].enabled);
    EXPECT_EQ(tasks[0].nextRun, once.nextRun);
    EXPECT_TRUE(tasks[1].enabled);
    EXPECT_EQ(tasks[1].nextRun, "2025-03-06 08:00:00");
    EXPECT_EQ(tasks[1].nextRunUnix, 0);
    EXPECT_FALSE(tasks[2].enabled);
    // Reloaded from the file, the same state.
    Store reloaded(path(), clock);
    // A second store on the same path sees what the first one saved, so the equality shows that
    // the marks reached the file and not just memory.
    EXPECT_EQ(reloaded.snapshot(), tasks);
}

TEST_F(StoreFixture, ReportQueue) {
    {
        auto s = open();
        EXPECT_TRUE(s->takePending().empty());
        s->enqueueReport(1, 1, "唤醒包已发送", "aa:bb:cc:dd:ee:01", "2025-03-05 08:00:00");
        // The same task with the same run time is the same report and is not queued twice, while
        // the same task a day later is another one. Four calls therefore leave three reports.
        s->enqueueReport(1, 1, "唤醒包已发送", "aa:bb:cc:dd:ee:01", "2025-03-05 08:00:00");
        s->enqueueReport(2, 0, "发送唤醒包失败：x", "aa:bb:cc:dd:ee:02", "2025-03-05 08:00:00");
        s->enqueueReport(1, 1, "唤醒包已发送", "aa:bb:cc:dd:ee:01", "2025-03-06 08:00:00");
        EXPECT_EQ(s->takePending().size(), 3u);
        expectPrivate(pendingPath());
        EXPECT_FALSE(testing_support::fileExists(path()));  // the schedule file is not touched
    }
    auto s = open();  // the queue survives a restart, in order
    auto queued = s->takePending();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[1], (PendingReport{2, 0, "发送唤醒包失败：x", "aa:bb:cc:dd:ee:02",
                                        "2025-03-05 08:00:00"}));
    EXPECT_TRUE(readText(pendingPath())
                    .starts_with("[\n  {\n    \"task_id\": 1,\n    \"ok\": 1,\n    \"detail\": "));

    {
        const testing_support::SameFileWatch queue(pendingPath());
        // An empty drop is what a delivery pass that got nothing through amounts to, so it must
        // not cost a write.
        s->dropPending({});  // no change, no write
        EXPECT_TRUE(queue.unchanged());
    }

    // A report queued after the copy was taken survives the drop.
    s->enqueueReport(3, 1, "唤醒包已发送", "aa:bb:cc:dd:ee:03", "2025-03-05 08:00:01");
    PendingReport stranger{2, 0, "", "", "2000-01-01 00:00:00"};  // same ID, other run
    // Reports are matched by task ID and run time together. Reports 0 and 2 are both for task 1
    // and go; the stranger has the ID of task 2 but another time, so that report stays, as does
    // the one for task 3 queued meanwhile.
    s->dropPending({queued[0], queued[2], stranger});
    auto left = s->takePending();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].taskId, 2);
    EXPECT_EQ(left[1].taskId, 3);
    EXPECT_EQ(nlohmann::json::parse(readText(pendingPath())).size(), 2u);
    // Once the queue is empty its file is deleted, not written as an empty list, and no temporary
    // stays behind.
    s->dropPending(left);
    EXPECT_FALSE(testing_support::fileExists(pendingPath()));
    EXPECT_FALSE(testing_support::fileExists(pendingPath() + ".tmp"));

    // A damaged queue is not used, and kept aside for a person rather than overwritten.
    const std::string damaged = "[{\"task_id\": \"x\"}]";
    dir.write("tasks_local.json.pending", damaged);
    ::testing::internal::CaptureStderr();
    auto reopened = open();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("[定时任务] 待补报队列无法解析（已另存为 " + pendingPath() +
                                     ".bad）: "));
    EXPECT_TRUE(reopened->takePending().empty());
    EXPECT_EQ(readText(pendingPath() + ".bad"), damaged);
    // The next report starts a fresh queue file under the usual name. The damaged copy must come
    // through that save unchanged.
    reopened->enqueueReport(5, 1, "ok", "aa:bb:cc:dd:ee:05", "2025-03-05 08:00:00");
    EXPECT_EQ(readText(pendingPath() + ".bad"), damaged);
}

// ---- Commands and sweeps ----------------------------------------------------------------------

namespace {

// A scheduler on a gateway with a fake broker; the fake API fails every call at once, so every
// report and acknowledgement fails.
class SchedulerFixture : public StoreFixture {
  protected:
    // The sender given to the scheduler records the MAC and, in the same call, what the store then
    // holds as that task's last run, which shows whether the run was marked before the packet went
    // out. The failure flags and the stop hook are read through `this` at the time of the call, so
    // a test can set them after the fixture is built.
    SchedulerFixture() {
        cfg.terminalSecret = "terminal-secret";
        gw = testing_support::gatewayOnFake(cfg, clock, broker, api, dir.file("config.json"));
        store = open();
        sched = std::make_unique<schedule::Scheduler>(
            gw->config, api, clock, store.get(),
            [this](const std::string& mac) {
                sent.push_back(mac);
                for (const auto& t : store->snapshot()) {
                    if (t.mac == mac) {
                        lastRunAtSend.push_back(t.lastRun);
                    }
                }
                if (throwSend) {
                    throw base::Fault("wake sender broke");
                }
                return failSend ? base::Error("boom") : base::Error();
            },
            [this] { stopAfterFault(); });
    }
    // The router may still hold handlers that lead to the scheduler, and members are destroyed in
    // reverse order, the scheduler before the gateway. The router is therefore stopped while both
    // still exist.
    ~SchedulerFixture() override { gw->router.stop(); }

    // A command with a valid server credential for `type`, `age` seconds old; its own fields go
    // into `body`.
    gateway::Command command(const std::string& type, std::int64_t age = 0) const {
        gateway::Command c;
        c.type = "定时任务";
        c.server.serverTime = clock.unixSeconds() - age;
        // The command type and the server time are part of the signed text. An older credential is
        // therefore signed for its own time and tests expiry alone, while a change of type or time
        // after signing breaks the signature.
        c.server.serverTokenV2 = base::hmacSha256Hex(
            type + "|alice|j1|" + std::to_string(c.server.serverTime), "terminal-secret");
        return c;
    }
    // The two commands through the router, to the fixture's scheduler or to `s`.
    void taskSync(gateway::Command c, schedule::Scheduler* s = nullptr) {
        c.code = schedule::kTaskSyncCommand.spec.code;
        deliverTo(s, c);
    }
    void taskDelete(gateway::Command c, schedule::Scheduler* s = nullptr) {
        c.code = schedule::kTaskDeleteCommand.spec.code;
        deliverTo(s, c);
    }
    void deliverTo(schedule::Scheduler* s, const gateway::Command& c) {
        // Both codes are released first, since an earlier call may have registered another
        // scheduler for them. After this the command can reach just the one chosen here.
        gw->router.forget(schedule::kTaskSyncCommand.spec.code);
        gw->router.forget(schedule::kTaskDeleteCommand.spec.code);
        (s != nullptr ? s : sched.get())->registerWith(gw->router);
        testing_support::deliver(*gw, clock, c);
    }
    // The object says it is disabled and carries a token of its own. Neither should survive a
    // Task_Sync command, so both values are set to what the stored task must not show.
    static nlohmann::ordered_json taskObject(std::int32_t id, const std::string& mac) {
        return {{"id", id},         {"mac", mac},
                {"type", "once"},   {"next_run", "2025-03-05 08:00:00"},
                {"enabled", false}, {"ack_token", "inner"}};
    }
    std::string lastReply() {
        auto replies = broker->replies();
        return replies.empty() ? "" : nlohmann::json::parse(replies.back().payload)["msg"];
    }

    config::Config cfg = testing_support::aliceConfig();
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    testing_support::FakeApi api;
    std::unique_ptr<gateway::Gateway> gw;
    std::unique_ptr<Store> store;
    // What the scheduler calls when a loop ends on a fault; set before a loop starts.
    std::function<void()> stopAfterFault = [] {};
    std::unique_ptr<schedule::Scheduler> sched;
    std::vector<std::string> sent, lastRunAtSend;
    bool failSend = false;
    bool throwSend = false;
};

}  // namespace

// The rows are ordered as the checks fall: a missing task is reported even with a bad token, a bad
// credential even with a good task, and the MAC and the ID are looked at when the credential has
// passed. A credential made for Task_Delete does not open Task_Sync, because the type is in the
// signed text.
TEST_F(SchedulerFixture, TaskSyncChecksInOrder) {
    const char* kBadCredential = "指令错误：服务器签名校验未通过，已自动重新同步配置，请重试。";
    struct Case {
        const char* name;
        std::optional<std::pair<std::int32_t, const char*>> task;  // (ID, MAC) of the object
        const char* credentialType = "Task_Sync";
        std::int64_t age = 0;
        bool badToken = false;
        std::string reply;
    } cases[] = {
        {"no task beats a bad credential", std::nullopt, "Task_Sync", 0, true,
         "指令错误：缺少定时任务内容。"},
        {"bad credential", {{7, "AA:BB:CC:DD:EE:FF"}}, "Task_Sync", 0, true, kBadCredential},
        {"credential for the other command",
         {{7, "AA:BB:CC:DD:EE:FF"}},
         "Task_Delete",
         0,
         false,
         kBadCredential},
        {"credential 301 s old",
         {{7, "AA:BB:CC:DD:EE:FF"}},
         "Task_Sync",
         301,
         false,
         "指令错误：服务器凭证已过期，请重新发送指令。"},
        {"empty MAC", {{7, ""}}, "Task_Sync", 0, false, "指令错误：任务缺少 MAC 地址。"},
        {"no task ID", {{0, "AA:BB:CC:DD:EE:FF"}}, "Task_Sync", 0, false, "指令错误：缺少任务ID。"},
    };
    for (const auto& c : cases) {
        auto cmd = command(c.credentialType, c.age);
        if (c.task) {
            cmd.body["task"] = taskObject(c.task->first, c.task->second);
        }
        if (c.badToken) {
            cmd.server.serverTokenV2 = "00";
        }
        taskSync(cmd);
        EXPECT_EQ(lastReply(), c.reply) << c.name;
    }
    auto accepted = command("Task_Sync", 300);  // 300 s old is still accepted
    accepted.body["task"] = taskObject(7, "AA:BB:CC:DD:EE:FF");
    accepted.body["ack_token"] = "outer";
    taskSync(accepted);
    EXPECT_EQ(lastReply(), "定时任务已登记：#7，下次执行 2025-03-05 08:00:00");
    auto tasks = store->snapshot();
    ASSERT_EQ(tasks.size(), 1u);
    // What is stored differs from the object that was sent: the MAC is in lower case, the task is
    // enabled in spite of its "enabled": false, and the token is the command's own, not the one
    // inside the object.
    EXPECT_EQ(tasks[0].mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_TRUE(tasks[0].enabled);
    EXPECT_EQ(tasks[0].ackToken, "outer");

    auto c = command("Task_Sync");
    c.body["task"] =
        taskObject(7, "aa:bb:cc:dd:ee:ff");  // no top-level token: the inner one goes too
    taskSync(c);
    EXPECT_EQ(store->snapshot()[0].ackToken, "");

    // A scheduler may be built without a store. Both commands then answer that the local schedule
    // is not ready; this delete has no task ID either, so the store is checked before the ID.
    schedule::Scheduler without(gw->config, api, clock, nullptr,
                                [](const std::string&) { return base::Error(); });
    taskSync(c, &without);
    EXPECT_EQ(lastReply(), "指令错误：本地调度未初始化。");
    taskDelete(command("Task_Delete"), &without);
    EXPECT_EQ(lastReply(), "指令错误：本地调度未初始化。");

    // A change that cannot be saved is answered as a failure and not acknowledged.
    const std::string unwritable = dir.file("no-such-dir/tasks_local.json");
    // The directory does not exist, so loading finds no file and each save fails at creating the
    // temporary.
    Store lost(unwritable, clock);
    schedule::Scheduler onLost(gw->config, api, clock, &lost,
                               [](const std::string&) { return base::Error(); });
    // Acknowledgements go through the API, so an unchanged number of calls shows that none was
    // sent. Acknowledging an unsaved change would tell the service that it is held here when a
    // restart would lose it.
    const auto acksBefore = api.paths().size();
    taskSync(c, &onLost);
    const auto saveFailed = testing_support::systemMessage(
        "指令错误：定时任务保存失败：open " + unwritable + ".tmp: ", "No such file or directory");
    EXPECT_THAT(lastReply(), saveFailed);
    auto del = command("Task_Delete");
    del.body["task_id"] = 7;
    taskDelete(del, &onLost);
    EXPECT_THAT(lastReply(), saveFailed);
    EXPECT_EQ(api.paths().size(), acksBefore) << "nothing acknowledged";
}

TEST_F(SchedulerFixture, TaskDeletePicksTheId) {
    for (std::int32_t id : {7, 9}) {
        store->upsert(make(id));
    }
    // Gives both places an ID can stand in. The object has no MAC, which a delete does not ask
    // for.
    auto withObject = [&](std::int32_t objectId, std::int32_t taskId) {
        auto c = command("Task_Delete");
        c.body["task"] = taskObject(objectId, "");
        c.body["task_id"] = taskId;
        return c;
    };
    // The ID inside the object is taken first, so 7 is deleted and not 9. When that ID is 0 the
    // command's own task_id is used.
    taskDelete(withObject(7, 9));
    EXPECT_EQ(lastReply(), "定时任务已删除：#7");
    taskDelete(withObject(0, 9));
    EXPECT_EQ(lastReply(), "定时任务已删除：#9");
    auto bare = command("Task_Delete");
    bare.body["task_id"] = 9;
    // Task 9 is already gone, and the answer still confirms it: a repeated delete has reached its
    // goal and is not an error.
    taskDelete(bare);
    EXPECT_EQ(lastReply(), "本地无该任务，已确认：#9");
    bare.body["task_id"] = 0;
    taskDelete(bare);
    EXPECT_EQ(lastReply(), "指令错误：缺少任务ID。");
    bare.body["task_id"] = 9;
    // The time is changed after signing, so the signature no longer matches. That is why the
    // answer is about the signature and not about the credential's age.
    bare.server.serverTime -= 301;
    taskDelete(bare);
    EXPECT_EQ(lastReply(), "指令错误：服务器签名校验未通过，已自动重新同步配置，请重试。");
}

TEST_F(SchedulerFixture, SweepRunsDueTasksInIdOrderAndQueuesUndeliveredReports) {
    ScheduleTask later = make(3, "", "once");
    ScheduleTask first = make(1);
    ScheduleTask off = make(2);
    off.enabled = false;
    ScheduleTask notYet = make(4);
    notYet.nextRun = "2025-03-05 08:00:01";
    for (const auto& t : {later, first, off, notYet}) {
        // The tasks go in as 3, 1, 2, 4 so that sending 1 before 3 can come from the sweep's
        // ordering by ID and not from the order of arrival.
        store->upsert(t);
    }
    sched->sweepDueTasks();
    // Reports go out apart from the sweep. The queue may be read once they have finished, so each
    // sweep here is followed by this wait.
    sched->awaitReports();
    EXPECT_EQ(sent, (std::vector<std::string>{first.mac, later.mac}));
    // The run is recorded before any packet goes out.
    EXPECT_EQ(lastRunAtSend,
              (std::vector<std::string>{"2025-03-05 08:00:00", "2025-03-05 08:00:00"}));
    auto tasks = store->snapshot();
    EXPECT_EQ(tasks[0].nextRun, "2025-03-06 08:00:00");
    EXPECT_FALSE(tasks[2].enabled);
    // The fake API fails every call, so both runs leave a report in the queue, in task order, with
    // 1 for a packet that was sent.
    auto queued = store->takePending();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0], (PendingReport{1, 1, "唤醒包已发送", first.mac, "2025-03-05 08:00:00"}));

    sched->sweepDueTasks();
    sched->awaitReports();  // nothing is due any more
    EXPECT_EQ(sent.size(), 2u);

    failSend = true;
    // One day on, at 2025-03-06 08:00:00. Task 1 is due again and task 4, set for 08:00:01 the day
    // before, is overdue by almost a day; task 3 was switched off by its run and task 2 was off
    // from the start.
    clock.set(clock.unixMillis() + 86400'000);
    sched->sweepDueTasks();
    sched->awaitReports();
    ASSERT_EQ(sent.size(), 4u);  // the daily task and the one that was not yet due
    queued = store->takePending();
    ASSERT_EQ(queued.size(), 4u);
    // Positions 0 and 1 still hold the first day's reports, so 2 is the first of the failed sends.
    // A failed send is reported with 0 and the sender's message, and the run itself still counts.
    EXPECT_EQ(queued[2].ok, 0);
    EXPECT_EQ(queued[2].detail, "发送唤醒包失败：boom");

    sched->flushPendingReports();  // the API is still away: everything stays
    EXPECT_EQ(store->takePending().size(), 4u);
}

// Tasks due in one sweep go out together: one send with every MAC (in task order), each run
// marked and logged before it, each outcome logged and reported after it, in task order.
TEST_F(SchedulerFixture, TasksDueTogetherGoOutInOneSend) {
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> marked;
    // This sender takes the whole list of MACs and returns one result per MAC. Results belong to
    // tasks by position, so the error in second place must end up with task 2.
    schedule::Scheduler together(
        gw->config, api, clock, store.get(), [&](const std::vector<std::string>& macs) {
            batches.push_back(macs);
            // Reading the whole store during the send shows that all three runs were marked before
            // it began. Task 4 is due a second later and shows an empty last run.
            for (const auto& t : store->snapshot()) {
                marked.push_back(t.lastRun);
            }
            return std::vector<base::Error>{base::Error(), base::Error("boom"), base::Error()};
        });
    for (std::int32_t id : {3, 1, 2}) {
        store->upsert(make(id));
    }
    ScheduleTask later = make(4);
    later.nextRun = "2025-03-05 08:00:01";
    store->upsert(later);
    ::testing::internal::CaptureStderr();
    together.sweepDueTasks();
    together.awaitReports();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(batches,
              (std::vector<std::vector<std::string>>{{make(1).mac, make(2).mac, make(3).mac}}));
    EXPECT_EQ(marked, (std::vector<std::string>{"2025-03-05 08:00:00", "2025-03-05 08:00:00",
                                                "2025-03-05 08:00:00", ""}));
    // The three runs' lines first, then their outcomes, in task order (std::regex: GoogleTest's
    // own on Windows has no classes).
    EXPECT_THAT(log, testing_support::MatchesPattern(
                         "[\\s\\S]*执行 #1 [^\\n]*\\n[\\s\\S]*执行 #2 [^\\n]*\\n[\\s\\S]*执行 #3 "
                         "[^\\n]*\\n[\\s\\S]*#1 执行成功\\n[\\s\\S]*#2 执行失败: "
                         "boom\\n[\\s\\S]*#3 执行成功\\n[\\s\\S]*"));
    const auto queued = store->takePending();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ((std::vector<std::int32_t>{queued[0].taskId, queued[1].taskId, queued[2].taskId}),
              (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(queued[1].detail, "发送唤醒包失败：boom");
    EXPECT_EQ(queued[2].detail, "唤醒包已发送");
    together.stop();
}

// Only what is due is looked at, but a wall clock set forward past the due time, then back before
// it, then forward again still gives exactly one run; so does an offset that moves the instant.
TEST_F(SchedulerFixture, AClockSetForwardAndBackAcrossTheDueTimeRunsTheTaskOnce) {
    ScheduleTask daily = make(1);  // due 2025-03-05 08:00:00
    clock.set(millisOf(at("2025-03-05 07:59:58")));
    store->upsert(daily);
    // Followed step by step: 07:59:59 is too early, 08:00:30 runs the task and moves it to
    // 2025-03-06, and from then on neither the step back to 07:59:00 nor passing 08:00:00 again
    // finds it due.
    const char* steps[] = {"2025-03-05 07:59:59", "2025-03-05 08:00:30", "2025-03-05 07:59:00",
                           "2025-03-05 07:59:59", "2025-03-05 08:00:00", "2025-03-05 08:01:00"};
    for (const char* step : steps) {
        clock.set(millisOf(at(step)));
        sched->sweepDueTasks();
    }
    EXPECT_EQ(sent, std::vector<std::string>{daily.mac});
    EXPECT_EQ(store->snapshot()[0].nextRun, "2025-03-06 08:00:00");

    // The server's clock turns out 2 minutes ahead: the next 08:00 on its clock is 07:58 here.
    ScheduleTask other = make(2);
    other.nextRun = "2025-03-06 08:00:00";
    store->upsert(other);
    clock.set(millisOf(at("2025-03-06 07:58:30")));
    sched->sweepDueTasks();
    EXPECT_EQ(sent.size(), 1u);
    // At 07:58:30 neither task is due with offset 0. With 120 s the due instant of both becomes
    // 07:58:00, so the same clock reading now finds both. No task was changed in between, so due
    // instants worked out earlier must be renewed when the offset moves.
    store->serverClock().sync(clock.unixSeconds() + 120, clock);
    sched->sweepDueTasks();
    EXPECT_EQ(sent, (std::vector<std::string>{daily.mac, daily.mac, other.mac}));
}

// A run is in the schedule file before its packets go out, but the service's list, which has not
// heard of it yet, still holds the time it ran for: a restart's reconciliation (or a task command)
// brings that time back. The task is not run for it again: it moves on from now, as after a
// missed run (a "once" task is switched off), and the file keeps the move. A later time runs.
TEST_F(SchedulerFixture, ATimeBroughtBackAfterItsRunIsNotRunAgain) {
    struct Case {
        const char* name;
        const char* type;
        const char* backAgain;  // the next run the service still lists
        bool byCommand;         // brought back by a task command, not a reconciliation
        bool runsAgain;
        const char* nextRun;
        bool enabled;
    } cases[] = {
        {"daily, the time it ran for", "daily", "2025-03-05 08:00:00", false, false,
         "2025-03-06 08:00:00", true},
        {"daily, an older time", "daily", "2025-03-04 08:00:00", false, false,
         "2025-03-06 08:00:00", true},
        {"weekly", "weekly", "2025-03-05 08:00:00", false, false, "2025-03-12 08:00:00", true},
        {"daily, by a task command", "daily", "2025-03-05 08:00:00", true, false,
         "2025-03-06 08:00:00", true},
        {"once, by a task command", "once", "2025-03-05 08:00:00", true, false,
         "2025-03-05 08:00:00", false},
        {"daily, a time after the run", "daily", "2025-03-05 08:00:10", false, true,
         "2025-03-06 08:00:00", true},
    };
    for (const auto& c : cases) {
        // The store is emptied for each row, since a last run left from the row before would be
        // kept for the same ID and change the outcome.
        store->replaceAll({}, "");
        sent.clear();
        ScheduleTask t = make(1, "", c.type);
        t.weekDays = "3";  // 2025-03-05 is a Wednesday
        // The first run happens at 08:00:00.4 and is recorded as 08:00:00, the same second as the
        // due time. A time equal to the last run must therefore count as already run for.
        clock.set(millisOf(at("2025-03-05 08:00:00", 400)));
        store->upsert(t);
        sched->sweepDueTasks();
        ASSERT_EQ(sent.size(), 1u) << c.name;

        t.nextRun = c.backAgain;
        clock.set(millisOf(at("2025-03-05 08:00:05")));
        if (c.byCommand) {
            // The two ways a time comes back. Both overwrite the next run the store had moved on
            // and both leave the local last run, which is what tells the sweep that this time is
            // used up.
            store->upsert(t);  // the command's task has no "last_run": the local one stays
        } else {
            api.answerAll(
                testing_support::apiAnswer(200, nlohmann::json::array({{{"id", 1},
                                                                        {"mac", t.mac},
                                                                        {"type", c.type},
                                                                        {"run_time", "08:00"},
                                                                        {"week_days", "3"},
                                                                        {"next_run", c.backAgain},
                                                                        {"status", 1}}})));
            sched->reconcileTasks("启动对账");
        }
        ::testing::internal::CaptureStderr();
        // Two sweeps, so that a wrong second run would have its chance and the moved task is also
        // looked at again. In the last row the returned time is 08:00:10, later than the run at
        // 08:00:00, and the second sweep runs it.
        for (const char* step : {"2025-03-05 08:00:05", "2025-03-05 08:00:10"}) {
            clock.set(millisOf(at(step)));
            sched->sweepDueTasks();
        }
        sched->awaitReports();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(sent.size(), c.runsAgain ? 2u : 1u) << c.name;
        const ScheduleTask now = store->snapshot().at(0);
        EXPECT_EQ(now.nextRun, c.nextRun) << c.name;
        EXPECT_EQ(now.enabled, c.enabled) << c.name;
        EXPECT_EQ(now.lastRun, c.runsAgain ? "2025-03-05 08:00:10" : "2025-03-05 08:00:00")
            << c.name;
        // A store read afresh from the file must show the same task. If the move stayed in memory,
        // a restart would find the used-up time again.
        EXPECT_EQ(Store(path(), clock).snapshot().at(0), now) << c.name << ": saved";
        if (!c.runsAgain) {
            // A task with a further run names it in the log line; a "once" task has none, and the
            // line says that it was disabled.
            const std::string then = c.enabled ? std::string("下次=") + c.nextRun : "任务已停用";
            EXPECT_THAT(log, ::testing::HasSubstr(
                                 "[定时任务] #1 已于 2025-03-05 08:00:00 执行过（到期 " +
                                 std::string(c.backAgain) + "），不再重复执行，" + then + "\n"))
                << c.name;
        }
    }
}

// A fault in the schedule loop used to end the process on the spot, without a word. It is logged
// with its trace and asks for the orderly stop (status 1), since no task would run any more.
TEST_F(SchedulerFixture, AFaultInTheScheduleLoopIsLoggedAndStopsTheTerminalInOrder) {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
    // Set before startLocal, because the loop's own thread reads this function when the fault
    // comes. The mutex covers `asked` for the same reason.
    stopAfterFault = [&] {
        std::lock_guard<std::mutex> lock(mu);
        asked = true;
        cv.notify_all();
    };
    throwSend = true;
    store->upsert(make(1));
    ::testing::internal::CaptureStderr();
    sched->startLocal();
    {
        std::unique_lock<std::mutex> lock(mu);
        // The wait has an end, so a loop that died without asking for the stop fails the test
        // instead of hanging it.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
    }
    sched->stop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("[定时任务] 发生未处理错误: wake sender broke\n"));
    EXPECT_THAT(err, ::testing::HasSubstr("（循环已中止，终端将停止运行，退出状态 1）"));
}

// The report queue's pass runs while reports wait: a report queued after the loop has slept
// over an empty queue is tried at the next pass and again at each one after, until the service
// takes it.
TEST_F(SchedulerFixture, TheReportPassRunsWhileReportsWait) {
    schedule::Timing timing;
    // The passes follow real time here, not the fixed clock. A short interval lets several of them
    // fit into the test.
    timing.flushEvery = std::chrono::milliseconds(20);
    schedule::Scheduler looping(
        gw->config, api, clock, store.get(), [](const std::string&) { return base::Error(); }, {},
        timing);
    looping.start();
    // The first look at the queue comes with the start, so the test waits for the start-up call
    // before it queues anything. No report has been sent at that point, which the count of zero
    // confirms.
    EXPECT_TRUE(api.changes.waitUntil([&] {
        const auto paths = api.paths();
        return std::count(paths.begin(), paths.end(), "Api/pull_tasks") == 1;
    })) << "the start-up reconciliation";
    const auto taskDone = [&] { return api.bodies("Api/task_done").size(); };
    EXPECT_EQ(taskDone(), 0u);

    store->enqueueReport(7, 1, "唤醒包已发送", make(7).mac, "2025-03-05 08:00:00");
    // Three tries show that a failed pass leaves the report queued and that the loop does not go
    // back to sleeping as if the queue were empty.
    EXPECT_TRUE(api.changes.waitUntil([&] { return taskDone() >= 3; }))
        << "tried at each pass while the service is away";
    api.answerAll(testing_support::apiAnswer(200));
    // The queue is emptied after the answer: looked at until then, with a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (store->hasPending() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(store->hasPending());
    looping.stop();
    // The queue also holds the MAC and the run time, but the body sent to the service has just
    // these three fields.
    EXPECT_EQ(api.bodies("Api/task_done").back(),
              (nlohmann::json{{"task_id", 7}, {"ok", 1}, {"detail", "唤醒包已发送"}}));
}

// A report the service does not answer holds up no later task.
TEST_F(SchedulerFixture, AHangingReportHoldsUpNoLaterTask) {
    std::mutex mu;
    std::condition_variable cv;
    bool answer = false;
    {
        base::MutexLock lock(api.mu);
        // The answer blocks until the test lets it go, as a service that accepts the call and
        // stays silent would. The function is set under the API's own mutex because the reporting
        // thread may read it.
        api.answer = [&](const std::string&) {
            std::unique_lock<std::mutex> hold(mu);
            cv.wait(hold, [&] { return answer; });
            return testing_support::apiAnswer(200);
        };
    }
    store->upsert(make(1));
    // This must return although the report does not: a sweep that waited for its reports would
    // stop the test here.
    sched->sweepDueTasks();  // its reports now hang
    ScheduleTask next = make(2);
    next.nextRun = "2025-03-05 08:00:05";
    store->upsert(next);
    clock.set(clock.unixMillis() + 5000);
    sched->sweepDueTasks();
    // A plain expectation, not an assertion: on a mismatch the test still goes on to release the
    // answer below.
    EXPECT_EQ(sent, (std::vector<std::string>{make(1).mac, next.mac}));
    {
        std::lock_guard<std::mutex> lock(mu);
        // The answer has to be released before awaitReports, which would otherwise wait for a call
        // that cannot end.
        answer = true;
    }
    cv.notify_all();
    sched->awaitReports();
}

TEST_F(ZoneFixture, ServerListFieldRules) {
    FixedClock clock(1'700'000'000'000);
    const auto data = nlohmann::json::parse(R"([
        {"id": 1, "mac": "AA:BB:CC:DD:EE:01", "showname": "pc", "type": "daily", "run_time": "08:00",
         "week_days": "1", "exec_time": "x", "next_run": "2025-03-05 08:00:00", "next_run_ts": 1741132800,
         "ack_token": "t", "status": 1, "last_run": "2020-01-01 00:00:00", "enabled": false},
        {"id": 2.9, "mac": "aa:bb:cc:dd:ee:02", "status": 0, "next_run_ts": -5},
        {"id": 3, "mac": "aa:bb:cc:dd:ee:03", "status": 1.7, "showname": 5},
        {"id": 4, "mac": "aa:bb:cc:dd:ee:04", "status": "1"},
        {"id": "5", "mac": "aa:bb:cc:dd:ee:05"},
        {"id": 6, "mac": ""},
        {"id": 7, "mac": 7},
        {"id": 1e12, "mac": "aa:bb:cc:dd:ee:08"},
        "text", [1], null,
        {"server_ts": 1700000060}
    ])");
    schedule::ServerClock server;
    // Four of the elements are kept. The others fail on the ID (a text, a number beyond 32 bits,
    // none at all), on the MAC (empty, a number) or by not being objects, and one bad element does
    // not spoil the list.
    const auto tasks = schedule::tasksFromServerList(data, clock, server);
    EXPECT_EQ(server.offset(), 60);  // from an element that was dropped
    ASSERT_EQ(tasks.size(), 4u);
    const ScheduleTask want{.id = 1,
                            .mac = "aa:bb:cc:dd:ee:01",
                            .showName = "pc",
                            .type = "daily",
                            .runTime = "08:00",
                            .weekDays = "1",
                            .execTime = "x",
                            .nextRun = "2025-03-05 08:00:00",
                            .nextRunUnix = 1741132800,
                            .ackToken = "t",
                            // "enabled" and "last_run" are not the server's to say
                            .enabled = true,
                            .lastRun = ""};
    EXPECT_EQ(tasks[0], want);
    EXPECT_EQ(tasks[1].id, 2);  // the integer part
    EXPECT_FALSE(tasks[1].enabled);
    // A negative instant counts as none, which is stored as 0, so the next_run text would decide
    // when the task is due.
    EXPECT_EQ(tasks[1].nextRunUnix, 0);
    EXPECT_TRUE(tasks[2].enabled);     // 1.7 counts as 1
    EXPECT_EQ(tasks[2].showName, "");  // a number where a text belongs counts as missing
    EXPECT_TRUE(tasks[3].enabled);     // a text status counts as missing
    EXPECT_TRUE(schedule::tasksFromServerList(nullptr, clock, server).empty());
    // A single task object in place of a list gives no tasks; it is not read as a list of one.
    EXPECT_TRUE(schedule::tasksFromServerList({{"id", 1}, {"mac", "m"}}, clock, server).empty());
}

// The answer read as its text goes gives what the decoded answer gives: its code, msg and
// tasksFromServerList's list, the same server clock, and the decoder's error for a text that is
// no JSON object.
TEST_F(ZoneFixture, AServerListReadAsItGoesMatchesTheDecodedAnswer) {
    FixedClock clock(1'700'000'000'000);
    // The rows are chosen for what a reader working along the text can get wrong: repeated keys
    // where the later value is null or of another type, nested values under unknown keys, numbers
    // beyond the integer range and server times in two different elements.
    const std::string list = R"([
        {"id": 1, "mac": "AA:BB:CC:DD:EE:01", "showname": "pc", "type": "daily", "run_time": "08:00",
         "week_days": "1", "exec_time": "x", "next_run": "2025-03-05 08:00:00", "next_run_ts": 1741132800,
         "ack_token": "t", "status": 1, "server_ts": 1700000030},
        {"id": 2.9, "mac": "aa:bb:cc:dd:ee:02", "status": 0, "next_run_ts": -5, "extra": {"a": [1, {"b": 2}]}},
        {"id": 3, "mac": "aa:bb:cc:dd:ee:03", "status": 1.7, "showname": 5, "type": ["once"]},
        {"id": 4, "mac": "aa:bb:cc:dd:ee:04", "status": "1", "showname": "a", "showname": null},
        {"id": 5, "id": 6, "mac": "aa:bb:cc:dd:ee:06", "mac": {"x": 1}},
        {"id": 7, "mac": "aa:bb:cc:dd:ee:07", "next_run_ts": 1e300, "status": true},
        {"id": 1e12, "mac": "aa:bb:cc:dd:ee:08"},
        "text", [1, [2]], null, 18446744073709551615,
        {"server_ts": 1700000060}
    ])";
    // Here the trouble is in the answer around the list. "data" may come before "code", so whether
    // the list counts is known only at the end; it may come twice, or be replaced by something
    // that is no list; and keys in another letter case stand beside the real ones. The last rows
    // are no objects, are cut short, have text after the end or nest too deeply.
    const std::string answers[] = {
        R"({"code": 200, "msg": "ok", "data": )" + list + "}",
        R"({"data": )" + list + R"(, "code": 200.9})",
        R"({"code": 200, "data": [{"id": 1, "mac": "m"}], "data": )" + list + "}",
        R"({"code": 200, "data": )" + list + R"(, "data": {"id": 1}})",
        R"({"code": 200, "data": null})",
        R"({"code": 200})",
        R"({"code": "200", "msg": "code as text", "data": )" + list + "}",
        R"({"code": 500, "msg": "busy", "msg": ["x"], "data": )" + list + "}",
        R"({"code": 1e300, "data": []})",
        R"({"code": 200, "Code": 1, "DATA": [], "data": [{"id": 9, "mac": "m", "server_ts": 1700000090}]})",
        "null",
        "[]",
        "\"text\"",
        "5",
        "{\"code\": 200, \"data\": [",
        "{\"code\": 200} x",
        "[] {",
        "{\"a\": 1e400}",
        std::string(70, '[') + std::string(70, ']'),
        "{\"data\": [" + std::string(70, '{') + "}",
        "",
    };
    for (const std::string& text : answers) {
        SCOPED_TRACE(text.substr(0, 80));
        // Each way of reading gets a server clock of its own, so the effect of the server times on
        // it can be compared as well as the tasks.
        schedule::ServerClock decodedClock, readClock;
        std::optional<std::string> decodedError;
        std::int64_t code = 0;
        std::string msg;
        std::vector<ScheduleTask> tasks;
        // The reference: decode the whole text first, then pick out the code, the message and the
        // list. The empty optional in decodedError marks a text that must be readable.
        auto parsed = base::parseJsonText<nlohmann::json>(text);
        if (parsed.error) {
            decodedError = parsed.error.message();
        } else if (!parsed.value.is_null() && !parsed.value.is_object()) {
            decodedError = "json: cannot unmarshal " + base::jsonKindName(parsed.value.type()) +
                           " into an object";
        } else {
            // A bare null is treated as an object without fields, not as an error. Other values
            // that are no objects were turned away above.
            const nlohmann::json answer =
                parsed.value.is_null() ? nlohmann::json::object() : parsed.value;
            code = cloud::responseCode(answer);
            msg = cloud::responseMsg(answer);
            // The list is read, and the clock set from it, for code 200 alone. With code 500 the
            // reference clock stays as it was, so the reader must not apply server times it has
            // met before it knows the code.
            if (code == 200) {
                auto data = answer.find("data");
                tasks = schedule::tasksFromServerList(
                    data != answer.end() ? *data : nlohmann::json(), clock, decodedClock);
            }
        }
        schedule::ServerTaskList read;
        base::Error err = schedule::readServerTaskList(text, clock, readClock, &read);
        if (decodedError) {
            EXPECT_EQ(err.message(), *decodedError);
            // A text that turns out broken near its end must leave the server clock alone, even if
            // server times came earlier in it.
            EXPECT_EQ(readClock.changes(), 0u);
            continue;
        }
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(read.code, code);
        EXPECT_EQ(read.msg, msg);
        // The reader's tasks are compared for code 200 alone. What it leaves there for other codes
        // is not fixed by this test, so a caller should look at the code first.
        if (code == 200) {
            EXPECT_EQ(read.tasks, tasks);
        }
        EXPECT_EQ(readClock.offset(), decodedClock.offset());
        EXPECT_EQ(readClock.changes(), decodedClock.changes());
    }
}

TEST_F(SchedulerFixture, TaskResultReportRules) {
    // Any answer that arrives and parses counts as delivered, whatever its code; only a transport
    // failure queues the report.
    struct Case {
        const char* name;
        base::Result<nlohmann::json> answer;
        std::size_t queued;
    } cases[] = {
        {"code 200", testing_support::apiAnswer(200), 0},
        {"code 500", testing_support::apiAnswer(500), 0},
        {"no answer", base::Result<nlohmann::json>::failure(base::Error("refused")), 1},
    };
    for (const auto& c : cases) {
        api.answerAll(c.answer);
        sched->reportTaskResult(make(5), true, "唤醒包已发送", "2025-03-05 08:00:00");
        auto queued = store->takePending();
        EXPECT_EQ(queued.size(), c.queued) << c.name;
        // The queue is emptied after each row so that the next row's count is its own.
        store->dropPending(queued);
    }
    // Each result makes two calls, wake_result and then task_done, and the second is made even
    // when the first got no answer: three rows, six calls.
    EXPECT_EQ(api.paths(),
              (std::vector<std::string>{"Api/wake_result", "Api/task_done", "Api/wake_result",
                                        "Api/task_done", "Api/wake_result", "Api/task_done"}));

    store->enqueueReport(5, 1, "唤醒包已发送", "aa:bb:cc:dd:ee:05", "2025-03-05 08:00:00");
    // The API still fails as the last row of the table set it, so the report stays in the queue.
    sched->flushPendingReports();  // still no answer: it stays
    EXPECT_EQ(store->takePending().size(), 1u);
    // A refusal is an answer too. The report counts as delivered and is dropped; kept, it would be
    // sent again at each pass to a service that has already replied.
    api.answerAll(testing_support::apiAnswer(403));
    sched->flushPendingReports();
    EXPECT_TRUE(store->takePending().empty());
}

TEST(TaskCommandBody, FieldsAndTypes) {
    schedule::TaskCommandBody b;
    // A decode that works returns an error that is false. The number under "mac" and the list
    // under "extra" are no fields of the command and do no harm, whatever their type.
    ASSERT_FALSE(schedule::decodeTaskCommand(
        nlohmann::ordered_json::parse(
            R"({"Task_ID":7,"ack_token":"a","task":{"id":3,"mac":"x"},"mac":5,"extra":[1]})"),
        &b));
    EXPECT_EQ(b.taskId, 7) << "keys match ignoring letter case";
    EXPECT_EQ(b.ackToken, "a");
    ASSERT_TRUE(b.task.has_value());
    EXPECT_EQ(b.task->id, 3);

    schedule::TaskCommandBody none;
    ASSERT_FALSE(
        schedule::decodeTaskCommand(nlohmann::ordered_json::parse(R"({"task":null})"), &none));
    // A null task is the same as no task, which lets the caller answer that the task is missing.
    EXPECT_FALSE(none.task.has_value());

    // A known key with a value of the wrong type fails the whole decode, also inside the task
    // object. 2147483648 is one more than a 32-bit ID can hold and is refused, not cut down.
    for (const char* bad : {R"({"task":[1]})", R"({"task":"x"})", R"({"task":{"id":"3"}})",
                            R"({"task_id":2147483648})", R"({"ack_token":1})"}) {
        schedule::TaskCommandBody out;
        EXPECT_TRUE(schedule::decodeTaskCommand(nlohmann::ordered_json::parse(bad), &out)) << bad;
    }
}
