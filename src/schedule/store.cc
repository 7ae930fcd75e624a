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

    std::string finish(const std::string& syncedAt,
                       const std::map<std::int32_t, ScheduleTask>& tasks) {
        out_ += "{\n  \"version\": 1,\n  \"synced_at\": ";
        base::appendJsonQuoted(out_, syncedAt);
        out_ += ",\n  \"tasks\": [";
        bool first = true;
        for (const auto& [id, t] : tasks) {
            out_ += first ? "\n    {" : ",\n    {";
            first = false;
            appendTask(t);
            out_ += "\n    }";
        }
        out_ += first ? "]\n}" : "\n  ]\n}";
        return std::move(out_);
    }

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

Store::Store(std::string file, const base::Clock& clock) : file_(std::move(file)), clock_(clock) {
    load();
    loadPending();
}

void Store::load() {
    base::MutexLock lock(mu_);
    std::string err;
    auto bytes = platform::readFileUpTo(file_, kMaxScheduleFileBytes, &err);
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
    auto bytes = platform::readFileUpTo(file_ + ".pending", kMaxPendingFileBytes, &err, &tooLarge);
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
    const std::string bytes = TasksFileWriter(tasks_.size()).finish(lastSync_, tasks_);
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

void Store::savePendingLocked() {
    const std::string path = file_ + ".pending";
    if (pending_.empty()) {
        platform::removeFile(path);
        return;
    }
    OJson list = OJson::array();
    for (const auto& r : pending_) {
        list.push_back(encodeReport(r));
    }
    if (auto out = platform::replaceFile(path, base::jsonIndent(list), 0600)) {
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
    if (old != tasks_.end() && task.lastRun.empty()) {
        task.lastRun = old->second.lastRun;
    }
    tasks_[task.id] = task;
    indexLocked(task);
    base::Error saved = saveLocked();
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
    int added = 0, removed = 0;
    for (const auto& [id, t] : tasks_) {
        removed += next.count(id) == 0 ? 1 : 0;
    }
    for (const auto& [id, t] : next) {
        added += tasks_.count(id) == 0 ? 1 : 0;
    }
    tasks_ = std::move(next);
    lastSync_ = syncedAt;
    rebuildDueLocked();
    saveLocked();
    wakeLocked();
    return {added, removed};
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
    base::MutexLock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
        return;
    }
    ScheduleTask& t = it->second;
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
    saveLocked();
    wakeLocked();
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
    savePendingLocked();
    base::logLine(fmt::format("[定时任务] 上报失败已入队待补报：#{}", id));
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

std::string Store::lastSync() {
    base::MutexLock lock(mu_);
    return lastSync_;
}

}  // namespace schedule
