// The state files beside the program are read only up to a limit of their kind: a larger one is
// taken for a damaged file of that kind, without being read into memory.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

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
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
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
