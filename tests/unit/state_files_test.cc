// The state files beside the program are read only up to a limit of their kind: a larger one is
// taken for a damaged file of that kind, without being read into memory.
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "config/config.h"
#include "gateway/gateway.h"
#include "schedule/schedule.h"
#include "test_support.h"

namespace {

constexpr std::int64_t kNowMillis = 1700000000000;

// `text` followed by blanks up to `size` bytes, which leaves a JSON document as it was.
std::string paddedTo(const std::string& text, std::size_t size) {
    return text + std::string(size - text.size(), ' ');
}

// What a reader made of a file: whether the content was taken, and what it said.
struct Outcome {
    bool read = false;
    std::string said;
};

}  // namespace

TEST(StateFiles, EachKindIsRefusedPastItsLimit) {
    const testing_support::FixedClock clock(kNowMillis);
    struct Case {
        const char* name;
        const char* file;  // the one written; the reader is handed `file` without ".pending"
        std::size_t limit;
        std::string content;  // a document the reader takes
        std::function<Outcome(const std::string& path)> read;
    } cases[] = {
        {"config.json", "config.json", config::kMaxConfigBytes, R"({"user":"alice"})",
         [](const std::string& path) {
             config::Config cfg;
             const base::Error err = config::loadConfig(path, &cfg);
             return Outcome{!err && cfg.user == "alice", err.message()};
         }},
        {"schedule", "tasks_local.json", schedule::kMaxScheduleFileBytes,
         R"({"tasks":[{"id":1,"mac":"aa:bb:cc:dd:ee:ff"}]})",
         [&clock](const std::string& path) {
             ::testing::internal::CaptureStderr();
             schedule::Store store(path, clock);
             return Outcome{store.snapshot().size() == 1, ::testing::internal::GetCapturedStderr()};
         }},
        {"report queue", "tasks_local.json.pending", schedule::kMaxPendingFileBytes,
         R"([{"task_id":1,"executed":"2026-01-01 00:00:00"}])",
         [&clock](const std::string& path) {
             const std::string schedule = path.substr(0, path.size() - 8);
             ::testing::internal::CaptureStderr();
             schedule::Store store(schedule, clock);
             return Outcome{store.takePending().size() == 1,
                            ::testing::internal::GetCapturedStderr()};
         }},
        {"used credentials", ".wol_used_credentials", gateway::kMaxUsedCredentialsBytes,
         std::to_string(kNowMillis) + " user used\n",
         [&clock](const std::string& path) {
             ::testing::internal::CaptureStderr();
             gateway::OnceLedger ledger(path, clock);
             const bool known =
                 ledger.claim("user used", kNowMillis) == gateway::OnceLedger::Claim::Repeated;
             ledger.stop();
             return Outcome{known, ::testing::internal::GetCapturedStderr()};
         }},
    };
    for (const auto& c : cases) {
        for (const std::size_t size : {c.limit, c.limit + 1}) {
            testing_support::ScratchDir dir;
            const std::string path = dir.file(c.file);
            dir.write(c.file, paddedTo(c.content, size));
            const Outcome got = c.read(path);
            const std::string refusal =
                "read " + path + ": file larger than " + std::to_string(c.limit) + " bytes";
            if (size == c.limit) {
                EXPECT_TRUE(got.read) << c.name << " at its limit: " << got.said;
                EXPECT_THAT(got.said, ::testing::Not(::testing::HasSubstr("larger than")))
                    << c.name;
                continue;
            }
            EXPECT_FALSE(got.read) << c.name << " past its limit";
            EXPECT_THAT(got.said, ::testing::HasSubstr(refusal)) << c.name;
        }
    }
}

// A damaged schedule file is rebuilt and a damaged queue kept aside, whatever the damage.
TEST(StateFiles, AnOversizedFileIsTreatedAsADamagedOne) {
    testing_support::ScratchDir dir;
    const std::string schedule = dir.file("tasks_local.json");
    dir.write("tasks_local.json", paddedTo("{}", schedule::kMaxScheduleFileBytes + 1));
    dir.write("tasks_local.json.pending", paddedTo("[]", schedule::kMaxPendingFileBytes + 1));
    const testing_support::FixedClock clock(kNowMillis);
    ::testing::internal::CaptureStderr();
    schedule::Store store(schedule, clock);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_THAT(err, ::testing::HasSubstr("[定时任务] 读取本地调度表失败（将重建）: read " +
                                          schedule + ": file larger than"));
    EXPECT_THAT(err, ::testing::HasSubstr("[定时任务] 待补报队列无法解析（已另存为 " + schedule +
                                          ".pending.bad）: read " + schedule +
                                          ".pending: file larger than"));
    EXPECT_EQ(testing_support::listDir(dir.path()),
              (std::vector<std::string>{"tasks_local.json", "tasks_local.json.pending.bad"}));
}

// The size is known before anything is read: a sparse file of 2 GB is refused at once.
TEST(StateFiles, TheSizeIsTestedBeforeReading) {
    testing_support::ScratchDir dir;
    const std::string path = dir.file("sparse");
    dir.write("sparse", "");
    std::filesystem::resize_file(testing_support::fsPath(path), std::uintmax_t{2} << 30);
    std::string err;
    bool tooLarge = false;
    EXPECT_FALSE(platform::readFileUpTo(path, 1 << 20, &err, &tooLarge));
    EXPECT_TRUE(tooLarge);
    EXPECT_EQ(err, "read " + path + ": file larger than 1048576 bytes");

    // Other failures are not taken for size.
    tooLarge = false;
    EXPECT_FALSE(platform::readFileUpTo(dir.file("missing"), 10, &err, &tooLarge));
    EXPECT_FALSE(tooLarge);
    dir.write("small", "0123456789");
    EXPECT_EQ(platform::readFileUpTo(dir.file("small"), 10, &err),
              std::optional<std::string>("0123456789"));
    EXPECT_FALSE(platform::readFileUpTo(dir.file("small"), 9, &err));
}

// ---- What the terminal writes stays within what it reads ----------------------------------------

// config.json up to its bound is written and read back; a byte more (values the service sent) is
// not written, and the file keeps what it held.
TEST(StateFiles, ConfigIsWrittenUpToItsBoundAndNotPast) {
    testing_support::ScratchDir dir;
    const std::string path = dir.file("config.json");
    config::Config cfg;
    cfg.user = "alice";
    cfg.deviceName = "d";
    cfg.deviceName += std::string(config::kMaxConfigBytes - config::encodeConfig(cfg).size(), 'x');
    ASSERT_EQ(config::encodeConfig(cfg).size(), config::kMaxConfigBytes);
    ASSERT_FALSE(config::saveConfigTo(path, cfg));
    config::Config read;
    ASSERT_FALSE(config::loadConfig(path, &read));
    EXPECT_EQ(read.deviceName, cfg.deviceName);

    const std::string before = testing_support::readText(path);
    cfg.deviceName += "x";
    EXPECT_EQ(config::saveConfigTo(path, cfg).message(), "配置文件将超过 1048576 字节，未写入");
    EXPECT_EQ(testing_support::readText(path), before);
}

namespace {

schedule::ScheduleTask dailyTask(std::int32_t id) {
    schedule::ScheduleTask t;
    t.id = id;
    t.mac = "aa:bb:cc:dd:ee:ff";
    t.showName = "pc-" + std::to_string(id);
    t.type = "daily";
    t.runTime = "08:00";
    t.enabled = true;
    return t;
}

}  // namespace

// A task command that would make the schedule pass its bound is refused (and changes nothing);
// a server list that would is cut to the lowest IDs that fit. Either way every task can still
// run (a run adds its times to the file) and the file stays readable.
TEST(StateFiles, TheScheduleNeverPassesItsBound) {
    testing_support::ScopedZone zone;
    zone.use("UTC0");
    testing_support::ScratchDir dir;
    const std::string path = dir.file("tasks_local.json");
    const testing_support::FixedClock clock(kNowMillis);
    const schedule::StoreLimits limits{16 * 1024, schedule::kMaxPendingFileBytes};
    const auto runAll = [](schedule::Store& store) {
        for (const auto& t : store.snapshot()) {
            store.markRun(t.id, "2023-11-14 22:13:20");
        }
    };
    std::int32_t accepted = 0;
    {
        schedule::Store store(path, clock, limits);
        ::testing::internal::CaptureStderr();
        base::Error refused;
        while (!(refused = store.upsert(dailyTask(accepted + 1)))) {
            ++accepted;
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(refused.message(), "本地调度表将超过 16384 字节");
        EXPECT_THAT(err,
                    ::testing::HasSubstr(fmt::format("[定时任务] 拒绝登记 #{}: ", accepted + 1)));
        EXPECT_GT(accepted, 10);
        EXPECT_EQ(store.snapshot().size(), static_cast<std::size_t>(accepted));
        runAll(store);
        EXPECT_LE(std::filesystem::file_size(path), limits.schedule);
    }
    {
        schedule::Store store(path, clock, limits);
        EXPECT_EQ(store.snapshot().size(), static_cast<std::size_t>(accepted));
        EXPECT_FALSE(store.snapshot().front().lastRun.empty()) << "the runs were saved";
    }

    std::vector<schedule::ScheduleTask> served;
    for (std::int32_t id = 400; id >= 1; --id) {
        served.push_back(dailyTask(id));
    }
    std::size_t kept = 0;
    {
        schedule::Store store(path, clock, limits);
        ::testing::internal::CaptureStderr();
        store.replaceAll(served, "2023-11-14 22:13:20");
        EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                    ::testing::HasSubstr("[定时任务] 服务端任务超出本地调度表上限（16384 字节）"));
        const auto tasks = store.snapshot();
        kept = tasks.size();
        ASSERT_GT(kept, 10u);
        EXPECT_EQ(tasks.back().id, static_cast<std::int32_t>(kept)) << "the lowest IDs";
        EXPECT_TRUE(store.upsert(dailyTask(static_cast<std::int32_t>(kept) + 1)))
            << "the cut leaves no room for one more";
        runAll(store);
        EXPECT_LE(std::filesystem::file_size(path), limits.schedule);
    }
    schedule::Store store(path, clock, limits);
    EXPECT_EQ(store.snapshot().size(), kept);
}

// A report that would not fit in the queue's file is not queued (logged); those queued are all
// read back.
TEST(StateFiles, TheReportQueueNeverPassesItsBound) {
    testing_support::ScratchDir dir;
    const std::string path = dir.file("tasks_local.json");
    const testing_support::FixedClock clock(kNowMillis);
    const schedule::StoreLimits limits{schedule::kMaxScheduleFileBytes, 2048};
    std::size_t queued = 0;
    {
        schedule::Store store(path, clock, limits);
        ::testing::internal::CaptureStderr();
        for (std::int32_t id = 1; id <= 100; ++id) {
            store.enqueueReport(id, 1, "唤醒包已发送", "aa:bb:cc:dd:ee:ff", "2023-11-14 22:13:20");
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        queued = store.takePending().size();
        ASSERT_GT(queued, 3u);
        ASSERT_LT(queued, 100u);
        EXPECT_THAT(
            err, ::testing::HasSubstr(fmt::format(
                     "[定时任务] 待补报队列已满（上限 2048 字节），#{} 的结果未入队", queued + 1)));
        EXPECT_LE(std::filesystem::file_size(path + ".pending"), limits.pending);
    }
    schedule::Store store(path, clock, limits);
    EXPECT_EQ(store.takePending().size(), queued);
}
