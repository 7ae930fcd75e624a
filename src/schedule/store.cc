#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/platform.h"
#include "schedule/schedule.h"

namespace schedule {
namespace {

using OJson = nlohmann::ordered_json;

// The schedule file written directly, byte for byte what jsonIndent makes of the document
// {"version": 1, "synced_at": …, "tasks": [ {the task's fields in the files' key order} … ]}: a
// change at ten thousand tasks then costs one pass over them instead of building a JSON value.
class TasksFileWriter {
  public:
    explicit TasksFileWriter(std::size_t tasks) { out_.reserve(64 + tasks * 320); }

    // With `ends`, also where the list's head ends (first) and each task's entry (in order),
    // so a prefix of the list can be cut out: out.substr(0, ends[k]) + closing(k > 0).
    std::string finish(const std::string& syncedAt,
                       const std::map<std::int32_t, ScheduleTask>& tasks,
                       std::vector<std::size_t>* ends = nullptr) {
        out_ += "{\n  \"version\": 1,\n  \"synced_at\": ";
        base::appendJsonQuoted(out_, syncedAt);
        out_ += ",\n  \"tasks\": [";
        if (ends != nullptr) {
            ends->reserve(tasks.size() + 1);
            ends->push_back(out_.size());
        }
        bool first = true;
        for (const auto& [id, t] : tasks) {
            out_ += first ? "\n    {" : ",\n    {";
            first = false;
            appendTask(t);
            out_ += "\n    }";
            if (ends != nullptr) {
                ends->push_back(out_.size());
            }
        }
        out_ += closing(!first);
        return std::move(out_);
    }
    static std::string_view closing(bool anyTask) { return anyTask ? "\n  ]\n}" : "]\n}"; }

  private:
    void key(const char* name) {
        out_ += firstField_ ? "\n      \"" : ",\n      \"";
        firstField_ = false;
        out_ += name;
        out_ += "\": ";
    }
    void text(const char* name, const std::string& value) {
        key(name);
        base::appendJsonQuoted(out_, value);
    }
    void number(const char* name, std::int64_t value) {
        key(name);
        out_ += std::to_string(value);
    }
    void appendTask(const ScheduleTask& t) {
        firstField_ = true;
        number("id", t.id);
        text("mac", t.mac);
        text("showname", t.showName);
        text("type", t.type);
        text("run_time", t.runTime);
        text("week_days", t.weekDays);
        text("exec_time", t.execTime);
        text("next_run", t.nextRun);
        if (t.nextRunUnix != 0) {
            number("next_run_ts", t.nextRunUnix);
        }
        if (!t.ackToken.empty()) {
            text("ack_token", t.ackToken);
        }
        key("enabled");
        out_ += t.enabled ? "true" : "false";
        if (!t.lastRun.empty()) {
            text("last_run", t.lastRun);
        }
    }

    std::string out_;
    bool firstField_ = true;
};

OJson encodeReport(const PendingReport& r) {
    return {{"task_id", r.taskId},
            {"ok", r.ok},
            {"detail", r.detail},
            {"mac", r.mac},
            {"executed", r.executed}};
}

// A list of objects, each decoded by `decode`; null is an empty list.
template <class T, class Decode>
base::Error decodeList(const OJson& v, const char* key, const char* kind, Decode decode,
                       std::vector<T>* out) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_array()) {
        return base::jsonTypeError(v, key, kind);
    }
    for (const auto& item : v) {
        T value;
        if (auto err = decode(item, &value)) {
            return err;
        }
        out->push_back(std::move(value));
    }
    return {};
}

base::Error decodeReport(const OJson& v, PendingReport* out) {
    return base::decodeJsonObject(v, "", "pendingReport",
                                  {
                                      {"task_id", base::jsonInt32("task_id", &out->taskId)},
                                      {"ok", base::jsonInt32("ok", &out->ok)},
                                      {"detail", base::jsonText("detail", &out->detail)},
                                      {"mac", base::jsonText("mac", &out->mac)},
                                      {"executed", base::jsonText("executed", &out->executed)},
                                  });
}

struct TasksLocal {
    std::string syncedAt;
    std::vector<ScheduleTask> tasks;
};

base::Error decodeTasksLocal(const OJson& v, TasksLocal* out) {
    auto tasks = [out](const OJson& list) {
        return decodeList<ScheduleTask>(list, "tasks", "[]ScheduleTask", decodeTask, &out->tasks);
    };
    // "version" is always written as 1 and never examined, whatever it holds.
    return base::decodeJsonObject(v, "", "tasksLocal",
                                  {
                                      {"synced_at", base::jsonText("synced_at", &out->syncedAt)},
                                      {"tasks", tasks},
                                  });
}

// The most a task's entry grows by when it runs: "last_run" is added (41 bytes with its key),
// "next_run" filled in (at most 19) and "enabled" may turn false (1). The times are then of
// their fixed length, so later runs add nothing.
constexpr std::size_t kRunGrowthBytes = 64;

bool samePair(const PendingReport& a, const PendingReport& b) {
    return a.taskId == b.taskId && a.executed == b.executed;
}

}  // namespace

base::Error decodeTask(const OJson& v, ScheduleTask* out) {
    ScheduleTask& t = *out;
    return base::decodeJsonObject(
        v, "", "ScheduleTask",
        {
            {"id", base::jsonInt32("id", &t.id)},
            {"mac", base::jsonText("mac", &t.mac)},
            {"showname", base::jsonText("showname", &t.showName)},
            {"type", base::jsonText("type", &t.type)},
            {"run_time", base::jsonText("run_time", &t.runTime)},
            {"week_days", base::jsonText("week_days", &t.weekDays)},
            {"exec_time", base::jsonText("exec_time", &t.execTime)},
            {"next_run", base::jsonText("next_run", &t.nextRun)},
            {"next_run_ts", base::jsonInt64("next_run_ts", &t.nextRunUnix)},
            {"ack_token", base::jsonText("ack_token", &t.ackToken)},
            {"enabled", base::jsonBool("enabled", &t.enabled)},
            {"last_run", base::jsonText("last_run", &t.lastRun)},
        });
}

std::string storePath() {
    return platform::parentDirectory(config::configPath()) + "/tasks_local.json";
}

Store::Store(std::string file, const base::Clock& clock, StoreLimits limits)
    : file_(std::move(file)), clock_(clock), limits_(limits) {
    load();
    loadPending();
}

void Store::load() {
    base::MutexLock lock(mu_);
    std::string err;
    auto bytes = platform::readFileUpTo(file_, limits_.schedule, &err);
    if (!bytes) {
        if (platform::pathExists(file_)) {
            base::logLine("[定时任务] 读取本地调度表失败（将重建）: " + err);
        }
        return;
    }
    TasksLocal doc;
    auto parsed = base::parseJsonText<OJson>(*bytes);
    base::Error bad = parsed.error ? parsed.error : decodeTasksLocal(parsed.value, &doc);
    if (bad) {
        base::logLine("[定时任务] 本地调度表解析失败（将重建）: " + bad.message());
        return;
    }
    for (auto& t : doc.tasks) {
        if (t.id > 0 && !t.mac.empty()) {
            tasks_[t.id] = std::move(t);
        }
    }
    lastSync_ = doc.syncedAt;
    rebuildDueLocked();
    platform::releaseFreedMemory();  // the parsed document of a large schedule is gone
    base::logLine(fmt::format("[定时任务] 已加载本地调度表：{} 条", tasks_.size()));
}

void Store::loadPending() {
    std::string err;
    bool tooLarge = false;
    auto bytes = platform::readFileUpTo(file_ + ".pending", limits_.pending, &err, &tooLarge);
    if (!bytes && !tooLarge) {
        return;
    }
    std::vector<PendingReport> list;
    base::Error bad;
    if (!bytes) {
        bad = base::Error(err);
    } else if (auto parsed = base::parseJsonText<OJson>(*bytes); parsed.error) {
        bad = parsed.error;
    } else {
        bad = decodeList<PendingReport>(parsed.value, "", "[]pendingReport", decodeReport, &list);
    }
    if (bad) {
        // Kept aside rather than overwritten by the next report: the results in it may still be
        // read by hand.
        const std::string aside = file_ + ".pending.bad";
        std::string moved;
        platform::renameFile(file_ + ".pending", aside, &moved);
        base::logLine(fmt::format("[定时任务] 待补报队列无法解析（已另存为 {}）: {}", aside,
                                  base::loggable(bad.message())));
        return;
    }
    base::MutexLock lock(mu_);
    pending_ = std::move(list);
    if (!pending_.empty()) {
        base::logLine(fmt::format("[定时任务] 待补报队列：{} 条", pending_.size()));
    }
}

base::Error Store::saveLocked() {
    return writeLocked(TasksFileWriter(tasks_.size()).finish(lastSync_, tasks_));
}

std::size_t Store::roomFor(std::size_t tasks) const {
    const std::size_t runs = kRunGrowthBytes * tasks;
    return runs < limits_.schedule ? limits_.schedule - runs : 0;
}

base::Error Store::writeLocked(const std::string& bytes) {
    if (bytes.size() > limits_.schedule) {
        // Only a file read in without room for its runs gets here: a start would refuse it.
        const std::string err = fmt::format("本地调度表将超过 {} 字节", limits_.schedule);
        base::logLine("[定时任务] 写本地调度表失败: " + err);
        return base::Error(err);
    }
    platform::ReplaceOutcome out = platform::replaceFile(file_, bytes, 0600);
    switch (out.failed) {
        case platform::ReplaceStep::Write:
            base::logLine("[定时任务] 写本地调度表失败: " + out.error);
            break;
        case platform::ReplaceStep::Rename:
            base::logLine("[定时任务] 替换本地调度表失败: " + out.error);
            break;
        case platform::ReplaceStep::Done:
            return {};
    }
    return base::Error(out.error);
}

std::string Store::pendingTextLocked() const {
    OJson list = OJson::array();
    for (const auto& r : pending_) {
        list.push_back(encodeReport(r));
    }
    return base::jsonIndent(list);
}

void Store::savePendingLocked(const std::string* text) {
    const std::string path = file_ + ".pending";
    if (pending_.empty()) {
        platform::removeFile(path);
        return;
    }
    const std::string made = text == nullptr ? pendingTextLocked() : std::string();
    if (auto out = platform::replaceFile(path, text == nullptr ? made : *text, 0600)) {
        base::logLine("[定时任务] 写待补报队列失败: " + out.error);
    }
}

void Store::wakeLocked() {
    if (wake_) {
        wake_();
    }
}

base::Error Store::upsert(ScheduleTask task) {
    base::MutexLock lock(mu_);
    auto old = tasks_.find(task.id);
    std::optional<ScheduleTask> before;
    if (old != tasks_.end()) {
        before = old->second;
        if (task.lastRun.empty()) {
            task.lastRun = old->second.lastRun;
        }
    }
    tasks_[task.id] = task;
    const std::string bytes = TasksFileWriter(tasks_.size()).finish(lastSync_, tasks_);
    if (bytes.size() > roomFor(tasks_.size())) {
        if (before) {
            tasks_[task.id] = std::move(*before);
        } else {
            tasks_.erase(task.id);
        }
        const std::string err = fmt::format("本地调度表将超过 {} 字节", limits_.schedule);
        base::logLine(fmt::format("[定时任务] 拒绝登记 #{}: {}", task.id, err));
        return base::Error(err);
    }
    indexLocked(task);
    base::Error saved = writeLocked(bytes);
    if (!saved) {
        base::logLine(fmt::format("[定时任务] 已登记 #{} {} MAC={} 下次={}", task.id, task.showName,
                                  task.mac, task.nextRun));
    }
    wakeLocked();
    return saved;
}

bool Store::remove(std::int32_t id, base::Error* saved) {
    base::MutexLock lock(mu_);
    if (tasks_.erase(id) == 0) {
        return false;
    }
    unindexLocked(id);
    base::Error err = saveLocked();
    if (!err) {
        base::logLine(fmt::format("[定时任务] 已移除 #{}", id));
    }
    if (saved != nullptr) {
        *saved = std::move(err);
    }
    wakeLocked();
    return true;
}

std::pair<int, int> Store::replaceAll(const std::vector<ScheduleTask>& list,
                                      const std::string& syncedAt) {
    base::MutexLock lock(mu_);
    std::map<std::int32_t, ScheduleTask> next;
    for (ScheduleTask t : list) {
        if (t.id <= 0 || t.mac.empty()) {
            continue;
        }
        if (auto cur = tasks_.find(t.id); cur != tasks_.end()) {
            t.lastRun = cur->second.lastRun;
            if (t.type == "once" && !t.lastRun.empty()) {
                t.enabled = false;  // it ran here already; the server may not know yet
            }
        }
        next[t.id] = std::move(t);
    }
    std::vector<std::size_t> ends;
    std::string bytes = TasksFileWriter(next.size()).finish(syncedAt, next, &ends);
    std::swap(tasks_, next);
    if (bytes.size() > roomFor(tasks_.size())) {
        cutToFitLocked(&bytes, ends);
    }
    int added = 0, removed = 0;
    for (const auto& [id, t] : next) {
        removed += tasks_.count(id) == 0 ? 1 : 0;
    }
    for (const auto& [id, t] : tasks_) {
        added += next.count(id) == 0 ? 1 : 0;
    }
    lastSync_ = syncedAt;
    rebuildDueLocked();
    writeLocked(bytes);
    wakeLocked();
    return {added, removed};
}

void Store::cutToFitLocked(std::string* bytes, const std::vector<std::size_t>& ends) {
    // The entries end in ID order, so the longest prefix that fits is kept.
    std::size_t keep = tasks_.size();
    auto fits = [&](std::size_t k) {
        return ends[k] + TasksFileWriter::closing(k > 0).size() <= roomFor(k);
    };
    while (keep > 0 && !fits(keep)) {
        --keep;
    }
    const std::size_t dropped = tasks_.size() - keep;
    tasks_.erase(std::next(tasks_.begin(), static_cast<std::ptrdiff_t>(keep)), tasks_.end());
    bytes->resize(ends[keep]);
    bytes->append(TasksFileWriter::closing(keep > 0));
    base::logLine(fmt::format(
        "[定时任务] 服务端任务超出本地调度表上限（{} 字节）：保留 ID 最小的 {} 条，{} 条未登记",
        limits_.schedule, keep, dropped));
}

void Store::unindexLocked(std::int32_t id) {
    if (auto it = dueOf_.find(id); it != dueOf_.end()) {
        due_.erase({it->second, id});
        dueOf_.erase(it);
    }
}

void Store::indexLocked(const ScheduleTask& task) {
    unindexLocked(task.id);
    if (auto at = dueInstant(task, serverClock_.offset())) {
        due_.emplace(*at, task.id);
        dueOf_[task.id] = *at;
    }
}

void Store::rebuildDueLocked() {
    due_.clear();
    dueOf_.clear();
    dueOffsetChanges_ = serverClock_.changes();
    for (const auto& [id, t] : tasks_) {
        indexLocked(t);
    }
}

void Store::refileIfOffsetMovedLocked() {
    if (dueOffsetChanges_ != serverClock_.changes()) {
        rebuildDueLocked();  // every server-time instant moved with the offset
    }
}

std::optional<TimePoint> Store::nextDue() {
    base::MutexLock lock(mu_);
    refileIfOffsetMovedLocked();
    if (due_.empty()) {
        return std::nullopt;
    }
    return due_.begin()->first;
}

std::vector<ScheduleTask> Store::dueTasks(TimePoint now) {
    base::MutexLock lock(mu_);
    refileIfOffsetMovedLocked();
    std::vector<ScheduleTask> out;
    for (auto it = due_.begin(); it != due_.end() && it->first <= now; ++it) {
        const ScheduleTask& t = tasks_.at(it->second);
        if (dueNow(t, now, serverClock_.offset())) {
            out.push_back(t);
        }
    }
    return out;
}

std::vector<ScheduleTask> Store::snapshot() {
    base::MutexLock lock(mu_);
    std::vector<ScheduleTask> out;
    out.reserve(tasks_.size());
    for (const auto& [id, t] : tasks_) {
        out.push_back(t);  // the map is ordered by ID already
    }
    return out;
}

void Store::markRun(std::int32_t id, const std::string& executed) {
    markRuns({id}, executed);
}

void Store::markRuns(const std::vector<std::int32_t>& ids, const std::string& executed) {
    base::MutexLock lock(mu_);
    bool changed = false;
    for (const std::int32_t id : ids) {
        auto it = tasks_.find(id);
        if (it != tasks_.end()) {
            markRunLocked(it->second, executed);
            changed = true;
        }
    }
    if (changed) {
        saveLocked();
        wakeLocked();
    }
}

void Store::markRunLocked(ScheduleTask& t, const std::string& executed) {
    t.lastRun = executed;
    // The next run is stored as a server wall-clock time (the sweep subtracts the offset), so it
    // is worked out on the server's clock: it then falls due at the instant the server means by
    // HH:MM, and a task that has just run is not due again when the server's clock is ahead.
    const auto serverNow = clock_.now() + std::chrono::seconds(serverClock_.offset());
    const std::string next = calcNextRunLocal(t, serverNow);
    if (next.empty()) {
        t.enabled = false;
    } else {
        t.nextRun = next;
        t.nextRunUnix = 0;
    }
    indexLocked(t);
}

void Store::enqueueReport(std::int32_t id, int ok, const std::string& detail,
                          const std::string& mac, const std::string& executed) {
    base::MutexLock lock(mu_);
    PendingReport r{id, ok, detail, mac, executed};
    if (std::any_of(pending_.begin(), pending_.end(),
                    [&](const PendingReport& p) { return samePair(p, r); })) {
        return;
    }
    pending_.push_back(std::move(r));
    const std::string text = pendingTextLocked();
    if (text.size() > limits_.pending) {
        pending_.pop_back();
        base::logLine(fmt::format("[定时任务] 待补报队列已满（上限 {} 字节），#{} 的结果未入队",
                                  limits_.pending, id));
        return;
    }
    savePendingLocked(&text);
    base::logLine(fmt::format("[定时任务] 上报失败已入队待补报：#{}", id));
    if (pending_.size() == 1 && reportQueued_) {
        reportQueued_();
    }
}

std::vector<PendingReport> Store::takePending() {
    base::MutexLock lock(mu_);
    return pending_;
}

void Store::dropPending(const std::vector<PendingReport>& delivered) {
    if (delivered.empty()) {
        return;
    }
    base::MutexLock lock(mu_);
    std::vector<PendingReport> keep;
    for (auto& p : pending_) {
        const bool sent = std::any_of(delivered.begin(), delivered.end(),
                                      [&](const PendingReport& d) { return samePair(p, d); });
        if (!sent) {
            keep.push_back(std::move(p));
        }
    }
    pending_ = std::move(keep);
    savePendingLocked();
}

void Store::setWake(std::function<void()> hook) {
    base::MutexLock lock(mu_);
    wake_ = std::move(hook);
}

void Store::setReportQueued(std::function<void()> hook) {
    base::MutexLock lock(mu_);
    reportQueued_ = std::move(hook);
}

bool Store::hasPending() {
    base::MutexLock lock(mu_);
    return !pending_.empty();
}

std::string Store::lastSync() {
    base::MutexLock lock(mu_);
    return lastSync_;
}

}  // namespace schedule
