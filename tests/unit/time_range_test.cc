// Dates from 2038-01-19 03:14:08 UTC on, where a 32-bit time_t (Debian armhf's default) ends:
// the conversions, the schedule and the server credential's window past that moment.
#include <ctime>
#include <string>

#include "fake_broker.h"
#include "platform/platform.h"
#include "schedule/schedule.h"
#include "test_support.h"

using testing_support::FakeGatewayParts;

namespace {

constexpr std::int64_t kLast32 = 2147483647;  // 2038-01-19 03:14:07 UTC

// Runs each test in a zone of its own and puts the zone back afterwards.
class TimeRange : public ::testing::Test {
  protected:
    void SetUp() override { useZone("UTC0"); }
    void useZone(const char* tz) { zone_.use(tz); }

  private:
    testing_support::ScopedZone zone_;
};

}  // namespace

TEST_F(TimeRange, ConversionsHoldPastThe32BitEnd) {
    struct Case {
        const char* zone;
        std::int64_t unix;
        const char* local;
    } cases[] = {
        {"UTC0", kLast32, "2038-01-19 03:14:07"},
        {"UTC0", kLast32 + 1, "2038-01-19 03:14:08"},
        {"CST-8", kLast32 + 1, "2038-01-19 11:14:08"},
        {"UTC0", 4294967296, "2106-02-07 06:28:16"},  // past an unsigned 32-bit count too
        {"CET-1CEST,M3.5.0,M10.5.0/3", 4117996800, "2100-06-30 02:00:00"},  // summer time
        {"UTC0", 9214646399, "2261-12-31 23:59:59"},  // the last moment a task may name
    };
    for (const auto& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(base::formatLocalDateTime(c.unix), c.local) << c.zone << " " << c.unix;
        EXPECT_EQ(platform::unixFromLocal(platform::localTime(c.unix)), c.unix) << c.local;
        auto parsed = schedule::parseLocalTime(c.local);
        ASSERT_TRUE(parsed) << c.local;
        EXPECT_EQ(
            std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count(),
            c.unix)
            << c.local;
    }
}

TEST_F(TimeRange, TheSystemClockReadsTheSameInstantAsTheCLibrary) {
    const std::int64_t before = ::time(nullptr);
    const std::int64_t now = base::systemClock().unixSeconds();
    const std::int64_t after = ::time(nullptr);
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

namespace {

class TimeRangeScheduler : public TimeRange {
  protected:
    TimeRangeScheduler() : parts(kLast32 * 1000) {
        parts.cfg.terminalSecret = "terminal-secret";
        parts.startGateway();
        store = std::make_unique<schedule::Store>(parts.dir.file("tasks_local.json"), parts.clock);
        sched = std::make_unique<schedule::Scheduler>(parts.gw->config, parts.api, parts.clock,
                                                      store.get(), [this](const std::string& mac) {
                                                          sent.push_back(mac);
                                                          return base::Error();
                                                      });
        sched->registerWith(parts.gw->router);
    }
    ~TimeRangeScheduler() override { parts.gw->router.stop(); }
    void at(std::int64_t unixSeconds) { parts.clock.set(unixSeconds * 1000); }
    // A task sync command whose server credential was made at `serverTime`, through the router.
    std::string taskSync(std::int64_t serverTime, const char* nextRun) {
        gateway::Command c;
        c.type = "定时任务";
        c.code = schedule::kTaskSyncCommand.spec.code;
        c.server.serverTime = serverTime;
        c.server.serverTokenV2 = base::hmacSha256Hex(
            "Task_Sync|alice|j1|" + std::to_string(serverTime), "terminal-secret");
        c.body["task"] = {{"id", 7},
                          {"mac", "aa:bb:cc:dd:ee:07"},
                          {"type", "once"},
                          {"next_run", nextRun},
                          {"enabled", true}};
        testing_support::deliver(*parts.gw, parts.clock, c);
        auto replies = parts.broker->replyTexts();
        return replies.empty() ? "" : replies.back();
    }

    FakeGatewayParts parts;
    std::unique_ptr<schedule::Store> store;
    std::unique_ptr<schedule::Scheduler> sched;
    std::vector<std::string> sent;
};

}  // namespace

// The server credential's five minutes either side of this clock, with the clock or the
// credential past the 32-bit end.
TEST_F(TimeRangeScheduler, TheCredentialWindowSpansThe32BitEnd) {
    const std::string kExpired = "指令错误：服务器凭证已过期，请重新发送指令。";
    const std::string kRegistered = "定时任务已登记：#7，下次执行 2038-01-19 04:00:00";
    struct Case {
        std::int64_t clock, serverTime;
        bool accepted;
    } cases[] = {
        {kLast32 + 100, kLast32 + 100 - 300, true},   // made before the end, 300 s old
        {kLast32 + 100, kLast32 + 100 - 301, false},  // 301 s old
        {kLast32 - 100, kLast32 - 100 + 300, true},   // made past the end, 300 s ahead
        {kLast32 - 100, kLast32 - 100 + 301, false}, {kLast32 + 1, kLast32 + 1, true},
    };
    for (const auto& c : cases) {
        at(c.clock);
        EXPECT_EQ(taskSync(c.serverTime, "2038-01-19 04:00:00"),
                  c.accepted ? kRegistered : kExpired)
            << c.clock << " " << c.serverTime;
    }
}

// A task dated 2038-01-19 03:14:08 UTC runs at that second, not before and not at once.
TEST_F(TimeRangeScheduler, ATaskDatedPastThe32BitEndRunsAtItsTime) {
    at(kLast32 - 600);
    EXPECT_EQ(taskSync(kLast32 - 600, "2038-01-19 03:14:08"),
              "定时任务已登记：#7，下次执行 2038-01-19 03:14:08");
    schedule::ScheduleTask daily;
    daily.id = 8;
    daily.mac = "aa:bb:cc:dd:ee:08";
    daily.type = "daily";
    daily.runTime = "03:15";
    daily.nextRun = "2038-01-19 03:15:00";
    daily.enabled = true;
    store->upsert(daily);

    for (std::int64_t s : {kLast32 - 600, kLast32 - 1, kLast32}) {
        at(s);
        sched->sweepDueTasks();
    }
    EXPECT_TRUE(sent.empty()) << "nothing is due before 03:14:08";
    at(kLast32 + 1);
    sched->sweepDueTasks();
    sched->awaitReports();
    EXPECT_EQ(sent, std::vector<std::string>{"aa:bb:cc:dd:ee:07"});
    auto tasks = store->snapshot();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].lastRun, "2038-01-19 03:14:08");
    EXPECT_FALSE(tasks[0].enabled) << "a task run once is switched off";

    at(kLast32 + 53);  // 03:15:00
    sched->sweepDueTasks();
    sched->awaitReports();
    EXPECT_EQ(sent, (std::vector<std::string>{"aa:bb:cc:dd:ee:07", "aa:bb:cc:dd:ee:08"}));
    EXPECT_EQ(store->snapshot()[1].nextRun, "2038-01-20 03:15:00");
}
