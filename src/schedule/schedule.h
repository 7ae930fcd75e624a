// Scheduled wake tasks: the local store of tasks and undelivered reports with its two files, the
// next-run arithmetic, the task commands, the once-a-second schedule loop and the reconciliation
// with the server's list.
//
// Threads: the task commands run on the router's task lane; the schedule loop, the start-up
// reconciliation and the reconciliation loop run on threads the Scheduler owns (start, stop).
// They meet only in the store, whose one lock serialises every change and file write.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "cloud/cloud.h"
#include "config/live_config.h"
#include "gateway/router.h"

namespace schedule {

// ---- Records ----------------------------------------------------------------------------------

// One timed wake task; the field order is the files' key order.
struct ScheduleTask {
    std::int32_t id = 0;
    std::string mac;
    std::string showName;
    std::string type;  // "once", "daily" or "weekly", case-sensitive
    std::string runTime;
    std::string weekDays;
    std::string execTime;
    std::string nextRun;           // wall-clock time on the server's clock
    std::int64_t nextRunUnix = 0;  // when above 0, an absolute instant that beats nextRun
    std::string ackToken;
    bool enabled = false;
    std::string lastRun;  // local time of the last local run

    bool operator==(const ScheduleTask&) const = default;
};

// A task result the server has not taken yet; (taskId, executed) identifies it.
struct PendingReport {
    std::int32_t taskId = 0;
    std::int32_t ok = 0;
    std::string detail;
    std::string mac;
    std::string executed;

    bool operator==(const PendingReport&) const = default;
};

// The task object of a command or a file: keys as in the files, matched ignoring case; a value
// of the wrong type fails the object.
base::Error decodeTask(const nlohmann::ordered_json& object, ScheduleTask* out);

// The fields of the task commands: the task object (sync; delete may carry one for its ID), the
// acknowledgement token and the bare task ID (delete).
struct TaskCommandBody {
    std::optional<ScheduleTask> task;
    std::string ackToken;
    std::int32_t taskId = 0;
};
base::Error decodeTaskCommand(const nlohmann::ordered_json& body, TaskCommandBody* out);
// The task commands' rows, both on the tasks lane with the same fields.
inline constexpr gateway::CommandDef<TaskCommandBody> kTaskSyncCommand{
    .spec = {.code = 100020,
             .credentialType = "Task_Sync",
             .covers = gateway::Covers::Nothing,
             .credentialFailureReply = gateway::kTaskCredentialFailure,
             .expiryReply = gateway::kCredentialExpired,
             .lane = gateway::LaneId::Tasks},
    .decode = decodeTaskCommand};
inline constexpr gateway::CommandDef<TaskCommandBody> kTaskDeleteCommand{
    .spec = {.code = 100021,
             .credentialType = "Task_Delete",
             .covers = gateway::Covers::Nothing,
             .credentialFailureReply = gateway::kTaskCredentialFailure,
             .expiryReply = gateway::kCredentialExpired,
             .lane = gateway::LaneId::Tasks},
    .decode = decodeTaskCommand};

// ---- Time -------------------------------------------------------------------------------------

using TimePoint = std::chrono::system_clock::time_point;

// The first HH:MM strictly after `now` on a listed day ("daily": today or tomorrow; "weekly":
// within eight days), as "YYYY-MM-DD HH:MM:SS" in the local zone; empty when the task has none.
std::string calcNextRunLocal(const ScheduleTask& task, TimePoint now);
// "H:M" with 1+ digits each, hour ≤ 23, minute ≤ 59, surrounding white space ignored.
std::optional<std::pair<int, int>> parseHHMM(std::string_view text);

// The server's clock as seen from this machine. Safe from any thread.
class ServerClock {
  public:
    // Server's Unix time minus the terminal's, in seconds; 0 until a server time was seen.
    std::int64_t offset() const { return offset_.load(); }
    // Takes a positive server Unix time as the new offset; 0, negative or after 2261 (beyond
    // what a time point holds) changes nothing.
    void sync(std::int64_t serverUnix, const base::Clock& clock = base::systemClock());
    // Counts the changes of the offset, so whoever keeps instants worked out with it knows when
    // to work them out again.
    std::uint64_t changes() const { return changes_.load(); }

  private:
    std::atomic<std::int64_t> offset_{0};
    std::atomic<std::uint64_t> changes_{0};
};

// "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD HH:MM" in the local zone, as an instant on this machine's
// clock: the server's text minus `offset` (ServerClock::offset), the local text as it stands.
std::optional<TimePoint> parseServerTime(std::string_view text, std::int64_t offset);
std::optional<TimePoint> parseLocalTime(std::string_view text);

// When an enabled task is next due: nextRunUnix, else nextRun read as server time with the
// server clock `offset`; nullopt for a disabled task or an unreadable time.
std::optional<TimePoint> dueInstant(const ScheduleTask& task, std::int64_t offset);
// Whether the task has run here for its due instant: its last local run is at or after it. A
// service that has not heard of the run yet lists the time that is past (a reconciliation or a
// task command brings it back); the run is not repeated for it.
bool ranForDue(const ScheduleTask& task, std::int64_t offset);
// The sweep's decision for one task: due at or before `now`, not run for that due instant, and
// not run locally in the two seconds before `now`.
bool dueNow(const ScheduleTask& task, TimePoint now, std::int64_t offset);

// The tasks of an "Api/pull_tasks" answer's "data" (anything but a list is an empty one) that
// have an ID above 0 and a MAC; every element's positive "server_ts" updates `server`, in order,
// kept or not.
std::vector<ScheduleTask> tasksFromServerList(const nlohmann::json& data, const base::Clock& clock,
                                              ServerClock& server);
// An "Api/pull_tasks" answer read from its text as it goes (a list of 100,000 tasks is never a
// JSON document in memory): its code (cloud::responseCode), msg (cloud::responseMsg) and what
// tasksFromServerList makes of its "data", the server times also applied to `server` in order
// when the code is 200.
struct ServerTaskList {
    std::int64_t code = 0;
    std::string msg;
    std::vector<ScheduleTask> tasks;
    std::vector<std::int64_t> serverTimes;  // while it is read
};
// The error says why the text is no JSON object; `server` is then left alone.
base::Error readServerTaskList(std::string_view text, const base::Clock& clock, ServerClock& server,
                               ServerTaskList* out);

// ---- Store ------------------------------------------------------------------------------------

// The longest schedule file and report queue read at start (a task takes about 310 bytes, a
// report about 200): a larger file is taken for a damaged one. The store never writes a longer
// one: a task change that would make the schedule pass its bound is refused, a server list
// that would is cut to the tasks with the lowest IDs that fit, a report that would not fit in
// the queue is not queued.
inline constexpr std::size_t kMaxScheduleFileBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxPendingFileBytes = 16 * 1024 * 1024;

// The bounds a store reads and writes its two files within; tests make them small.
struct StoreLimits {
    std::size_t schedule = kMaxScheduleFileBytes;
    std::size_t pending = kMaxPendingFileBytes;
};

// The schedule file read and decoded: the tasks it holds that can be kept and its synced-at
// text, or (not loaded) the log line that says why it is not taken (empty for a missing file).
struct ScheduleFile {
    bool loaded = false;
    std::map<std::int32_t, ScheduleTask> tasks;
    std::string syncedAt;
    std::string problem;
};
// Reads it as a store does at its creation; `stop` cuts a long read short (nothing is then
// loaded). For start-up, which reads it while it waits for the processor-load sample.
ScheduleFile readScheduleFile(const std::string& file, std::size_t limit = kMaxScheduleFileBytes,
                              std::stop_token stop = {});

// The tasks (by ID) and the report queue, each change written at once to `file` and to
// `file` + ".pending" (which exists only while the queue is not empty). File problems are logged
// and retried with the next change; the task commands' changes also tell their caller.
class Store {
  public:
    // Reads both files. `clock` dates the next runs that markRun computes.
    explicit Store(std::string file, const base::Clock& clock = base::systemClock(),
                   StoreLimits limits = {});
    // With the schedule file read ahead (readScheduleFile): the store logs what the read found.
    Store(std::string file, ScheduleFile read, const base::Clock& clock = base::systemClock(),
          StoreLimits limits = {});

    // The error is the file's when the change could not be saved (the change stays in memory;
    // the file keeps what it held), or the bound's when the schedule with the task would no
    // longer fit in the file (the change is not made).
    base::Error upsert(ScheduleTask task) EXCLUDES(mu_);
    // False when there was no such task; *saved (when given) the save's error.
    bool remove(std::int32_t id, base::Error* saved = nullptr) EXCLUDES(mu_);
    // The server's list becomes the schedule (as much of it as the file holds, by ID); local
    // lastRun survives. Returns (added, removed).
    std::pair<int, int> replaceAll(std::vector<ScheduleTask> tasks, const std::string& syncedAt)
        EXCLUDES(mu_);
    std::vector<ScheduleTask> snapshot() EXCLUDES(mu_);  // by ascending ID
    // The tasks dueNow at `now`, in order of their due instants: only the tasks whose instant has
    // come are looked at. Instants are kept in order and worked out again when the server clock
    // offset has changed; a wall clock set forward or back is seen in `now` itself. A task whose
    // instant has come but that ranForDue moves on to its next run from now, as a missed run
    // does, or is switched off when it has none (saved, logged).
    std::vector<ScheduleTask> dueTasks(TimePoint now) EXCLUDES(mu_);
    // The first due instant of an enabled task; nullopt when none is.
    std::optional<TimePoint> nextDue() EXCLUDES(mu_);
    void markRun(std::int32_t id, const std::string& executed) EXCLUDES(mu_);
    // markRun for each of the tasks, with one save (unknown IDs are passed over).
    void markRuns(const std::vector<std::int32_t>& ids, const std::string& executed) EXCLUDES(mu_);
    void enqueueReport(std::int32_t id, int ok, const std::string& detail, const std::string& mac,
                       const std::string& executed) EXCLUDES(mu_);
    std::vector<PendingReport> takePending() EXCLUDES(mu_);
    void dropPending(const std::vector<PendingReport>& delivered) EXCLUDES(mu_);

    // Called with the store's lock held after every saved change of the tasks: it must neither
    // block nor use the store.
    void setOnChange(std::function<void()> hook) EXCLUDES(mu_);
    // Called the same way when a report is queued while the queue was empty.
    void setReportQueued(std::function<void()> hook) EXCLUDES(mu_);
    bool hasPending() EXCLUDES(mu_);
    std::string lastSync() EXCLUDES(mu_);
    const std::string& file() const { return file_; }
    // The server's clock the tasks' server times are read with.
    ServerClock& serverClock() { return serverClock_; }

  private:
    void load(ScheduleFile read) EXCLUDES(mu_);
    void loadPending() EXCLUDES(mu_);
    base::Error saveLocked() REQUIRES(mu_);
    // Replaces the schedule file with the tasks' text (through file + ".tmp"), unless that
    // comes out longer than `room`: then the file stays as it was, with *tooLong set when given
    // (the caller tells why) or logged. With `ends`, where the text's task entries end.
    base::Error writeLocked(std::size_t room, std::vector<std::size_t>* ends, bool* tooLong)
        REQUIRES(mu_);
    // What the schedule's text of `tasks` tasks may take so that each can still run (a run
    // adds its times to the task) without the file passing its bound.
    std::size_t roomFor(std::size_t tasks) const;
    // Drops the tasks with the highest IDs until the rest fit; `ends` are the task ends of
    // their text.
    void cutToFitLocked(const std::vector<std::size_t>& ends) REQUIRES(mu_);
    // Files the task's due instant (or drops it when there is none); rebuildDueLocked does all.
    void indexLocked(const ScheduleTask& task) REQUIRES(mu_);
    void unindexLocked(std::int32_t id) REQUIRES(mu_);
    void rebuildDueLocked() REQUIRES(mu_);
    void refileIfOffsetMovedLocked() REQUIRES(mu_);
    std::string pendingTextLocked() const REQUIRES(mu_);
    // Writes the queue (its text when given), or removes the file of an empty one.
    void savePendingLocked(const std::string* text = nullptr) REQUIRES(mu_);
    // The run's time and the task's next run; the caller saves.
    void markRunLocked(ScheduleTask& task, const std::string& executed) REQUIRES(mu_);
    // The task's next run from now on the server's clock, or the task switched off when it has
    // none; the caller saves.
    void moveOnLocked(ScheduleTask& task) REQUIRES(mu_);
    // moveOnLocked for the tasks that ranForDue, each logged, with one save.
    void skipRunsDoneLocked(const std::vector<std::int32_t>& ids) REQUIRES(mu_);
    void tellChangeLocked() REQUIRES(mu_);

    base::Mutex mu_;
    const std::string file_;
    std::map<std::int32_t, ScheduleTask> tasks_ GUARDED_BY(mu_);
    std::set<std::pair<TimePoint, std::int32_t>> due_ GUARDED_BY(mu_);  // (instant, ID)
    std::map<std::int32_t, TimePoint> dueOf_ GUARDED_BY(mu_);           // ID -> its instant
    ServerClock serverClock_;
    std::uint64_t dueOffsetChanges_ GUARDED_BY(mu_) = 0;  // serverClock_.changes() when filed
    std::vector<PendingReport> pending_ GUARDED_BY(mu_);
    std::function<void()> onChange_ GUARDED_BY(mu_);
    std::function<void()> reportQueued_ GUARDED_BY(mu_);
    std::string lastSync_ GUARDED_BY(mu_);
    std::vector<char> saveBuffer_ GUARDED_BY(mu_);  // where a save makes the file's text
    const base::Clock& clock_;
    const StoreLimits limits_;
};

// The schedule file beside the configuration file.
std::string storePath();

// ---- Commands, loops, reports -----------------------------------------------------------------

// Loop intervals; the program always uses the defaults, tests may shorten them.
struct Timing {
    // The schedule loop's longest sleep between sweeps when nothing falls due or changes: in
    // effect none (24 days). The loop wakes for a due instant, a change of the schedule (a
    // moved server clock offset comes with one: the reconciliation's list), a clock set, and
    // the stop; a periodic look at nothing would only cost an idle board its wake-ups.
    std::chrono::milliseconds longestWait{std::numeric_limits<std::int32_t>::max()};
    std::chrono::milliseconds flushEvery{30'000};
    std::chrono::milliseconds reconcileEvery{6 * 3600'000};
};

class Scheduler {
  public:
    // Sends the magic packets for several MACs together (wol::sendWakeAll): the tasks due in
    // one sweep go out at once. Each MAC's error text goes into its task's report.
    using BatchSender =
        std::function<std::vector<base::Error>(const std::vector<std::string>& macs)>;
    // Sends the magic packets for one MAC; a sweep's tasks then go out one after another.
    using WakeSender = std::function<base::Error(const std::string& mac)>;

    // Without a store the commands are refused and the loops return at once. `cfg` tells
    // whether the terminal has its secret (no reconciliation without); `clock` dates the runs.
    // A loop that ends on a fault calls `stopAfterFault` (when set): no task would run any more.
    Scheduler(config::LiveConfig& cfg, cloud::Api& api, const base::Clock& clock, Store* store,
              BatchSender send, std::function<void()> stopAfterFault = {}, Timing timing = {});
    Scheduler(config::LiveConfig& cfg, cloud::Api& api, const base::Clock& clock, Store* store,
              WakeSender send, std::function<void()> stopAfterFault = {}, Timing timing = {});
    ~Scheduler();

    // Starts the schedule loop alone, on the stored tasks: for a start while the service cannot
    // be reached. Later calls and start() do not start it again.
    void startLocal();
    // Starts the schedule loop (unless startLocal did), the start-up reconciliation and the
    // reconciliation loop, each on a thread of its own.
    void start();
    // Stops the loops and joins the three threads.
    void stop();

    // Registers the two task commands' handlers.
    void registerWith(gateway::Router& router);
    // Task sync and delete once the router has checked their credential; each returns its
    // answer. Task sync's screen, before the credential: the command carries a task.
    static gateway::Answer screenTaskSync(const gateway::Command& cmd, const TaskCommandBody& body);
    gateway::Answer handleTaskSync(const gateway::Command& cmd, const TaskCommandBody& body);
    gateway::Answer handleTaskDelete(const gateway::Command& cmd, const TaskCommandBody& body);
    void postAck(const std::string& path, std::int32_t id, const std::string& token);

    // Sweeps whenever a task falls due or the schedule changes, until `stop`.
    void runScheduleLoop(std::stop_token stop);
    void sweepDueTasks();
    // Blocks until the results of every task run so far have been reported (or queued).
    void awaitReports() { reports_.drain(); }
    // Runs the tasks together: each one's run marked and logged, the packets of all sent at
    // once, then each one's outcome logged and reported, in the tasks' order.
    void executeScheduled(const std::vector<ScheduleTask>& tasks);
    void reportTaskResult(const ScheduleTask& task, bool ok, const std::string& detail,
                          const std::string& executed);
    void flushPendingReports();

    // Flushes the report queue every 30 s while it holds reports (an empty one is not looked at:
    // the loop sleeps until a report is queued) and reconciles every 6 h until `stop`.
    void runReconcileLoop(std::stop_token stop);
    // `reason` names the occasion in the log ("启动对账", "定期对账").
    void reconcileTasks(const std::string& reason);

  private:
    // The reconciliation with the answer of "Api/pull_tasks".
    void reconcileWith(cloud::ApiTextResult resp, const std::string& reason);
    // One report; only a transport failure (no answer, HTTP status, unreadable answer) is one.
    base::Error postReport(const std::string& path, nlohmann::json body);
    // When the loop next wakes: the first due instant, a second ahead at the earliest; none
    // without one.
    std::optional<std::int64_t> nextWakeMillis();

    config::LiveConfig& cfg_;
    cloud::Api& api_;
    const base::Clock& clock_;
    Store* const store_;
    BatchSender send_;
    const std::function<void()> stopAfterFault_;
    Timing timing_;

    base::Lane reports_;                 // task results, in the order the tasks ran
    std::vector<std::jthread> threads_;  // only the owner's thread starts and stops them
};

}  // namespace schedule
