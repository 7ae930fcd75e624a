#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/json_scan.h"
#include "config/config.h"
#include "platform/platform.h"
#include "schedule/schedule.h"

namespace schedule {
namespace {

using OJson = nlohmann::ordered_json;

using namespace std::string_view_literals;

// The schedule file written directly, byte for byte what jsonIndent makes of the document
// {"version": 1, "synced_at": …, "tasks": [ {the task's fields in the files' key order} … ]}: a
// change at ten thousand tasks then costs one pass over them instead of building a JSON value.
// The text is made in `buffer` (kept by the caller, so a save at 100,000 tasks does not fault
// its pages in again) with plain copies, and goes to `sink` a piece at a time straight from
// there, so a save never holds the whole text of a large schedule (31 MB at 100,000 tasks).
class TasksFileWriter {
  public:
    using Sink = std::function<bool(std::string_view piece)>;

    TasksFileWriter(Sink sink, std::vector<char>& buffer) : sink_(std::move(sink)), buf_(buffer) {
        if (buf_.size() < kPiece + kSlack) {
            buf_.resize(kPiece + kSlack);
        }
        at_ = buf_.data();
    }

    // False when the sink failed (the rest is not made). With `ends`, also where the list's head
    // ends (first) and each task's entry (in order), in the whole text, so a prefix of the list
    // can be made alone: text[0, ends[k]) + closing(k > 0).
    bool write(const std::string& syncedAt, const std::map<std::int32_t, ScheduleTask>& tasks,
               std::vector<std::size_t>* ends = nullptr) {
        room(64 + base::jsonQuotedBound(syncedAt.size()));
        put("{\n  \"version\": 1,\n  \"synced_at\": "sv);
        at_ = base::writeJsonQuoted(at_, syncedAt);
        put(",\n  \"tasks\": ["sv);
        if (ends != nullptr) {
            ends->reserve(tasks.size() + 1);
            ends->push_back(size());
        }
        bool first = true;
        for (const auto& [id, t] : tasks) {
            if (!room(taskBound(t))) {
                return false;
            }
            put(first ? "\n    {"sv : ",\n    {"sv);
            first = false;
            putTask(t);
            put("\n    }"sv);
            if (ends != nullptr) {
                ends->push_back(size());
            }
            if (used() >= kPiece && !pass()) {
                return false;
            }
        }
        if (!room(closing(!first).size())) {
            return false;
        }
        put(closing(!first));
        return pass();
    }
    // The bytes made so far.
    std::size_t size() const { return sent_ + used(); }
    static std::string_view closing(bool anyTask) { return anyTask ? "\n  ]\n}"sv : "]\n}"sv; }

  private:
    static constexpr std::size_t kPiece = 256 * 1024;
    // Room past a piece for the task that ends it; a larger task grows the buffer.
    static constexpr std::size_t kSlack = 16 * 1024;
    // A task's entry but its texts: the keys, the braces, two numbers and "false".
    static constexpr std::size_t kTaskFrame = 320;

    std::size_t used() const { return static_cast<std::size_t>(at_ - buf_.data()); }

    static std::size_t taskBound(const ScheduleTask& t) {
        std::size_t texts = 0;
        for (const std::string* f : {&t.mac, &t.showName, &t.type, &t.runTime, &t.weekDays,
                                     &t.execTime, &t.nextRun, &t.ackToken, &t.lastRun}) {
            texts += base::jsonQuotedBound(f->size());
        }
        return kTaskFrame + texts;
    }
    // Makes room for `bound` more bytes: the piece so far goes out first when they would not
    // fit behind it.
    bool room(std::size_t bound) {
        if (used() + bound <= buf_.size()) {
            return true;
        }
        if (used() > 0 && !pass()) {
            return false;
        }
        if (bound > buf_.size()) {
            buf_.resize(bound);
            at_ = buf_.data();
        }
        return true;
    }
    bool pass() {
        const std::size_t n = used();
        if (!sink_(std::string_view(buf_.data(), n))) {
            return false;
        }
        sent_ += n;
        at_ = buf_.data();
        return true;
    }
    void put(std::string_view piece) {
        std::memcpy(at_, piece.data(), piece.size());
        at_ += piece.size();
    }
    void key(std::string_view name) {
        put(firstField_ ? "\n      \""sv : ",\n      \""sv);
        firstField_ = false;
        put(name);
        put("\": "sv);
    }
    void text(std::string_view name, const std::string& value) {
        key(name);
        at_ = base::writeJsonQuoted(at_, value);
    }
    void number(std::string_view name, std::int64_t value) {
        key(name);
        at_ = std::to_chars(at_, at_ + 24, value).ptr;
    }
    void putTask(const ScheduleTask& t) {
        firstField_ = true;
        number("id"sv, t.id);
        text("mac"sv, t.mac);
        text("showname"sv, t.showName);
        text("type"sv, t.type);
        text("run_time"sv, t.runTime);
        text("week_days"sv, t.weekDays);
        text("exec_time"sv, t.execTime);
        text("next_run"sv, t.nextRun);
        if (t.nextRunUnix != 0) {
            number("next_run_ts"sv, t.nextRunUnix);
        }
        if (!t.ackToken.empty()) {
            text("ack_token"sv, t.ackToken);
        }
        key("enabled"sv);
        put(t.enabled ? "true"sv : "false"sv);
        if (!t.lastRun.empty()) {
            text("last_run"sv, t.lastRun);
        }
    }

    Sink sink_;
    std::vector<char>& buf_;
    char* at_ = nullptr;
    std::size_t sent_ = 0;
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

// The fields of a task object, each filling *task.
std::vector<base::JsonField> taskFields(ScheduleTask* task) {
    ScheduleTask& t = *task;
    return {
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
    };
}

// The schedule file read as its text goes by, straight into tasks: a schedule of 100,000 tasks
// is never a JSON document in memory (that took three times the tasks' own memory and most of
// a start's time). The rules are the decoder's: keys matched exactly, else ignoring case; null
// leaves a field alone; unknown keys are passed over; a value of the wrong type fails the file
// with the decoder's message, a later key of the same name replaces an earlier one ("tasks"
// too). As with a document, bad syntax or nesting past base::kMaxJsonDepth anywhere in the
// text is the error, before any of the decoding's.
class TasksFileReader {
  public:
    using Int = OJson::number_integer_t;
    using Unsigned = OJson::number_unsigned_t;
    using Float = OJson::number_float_t;
    using Text = OJson::string_t;
    using Binary = OJson::binary_t;

    explicit TasksFileReader(std::stop_token stop = {})
        : stop_(std::move(stop)),
          top_{{"synced_at", base::jsonText("synced_at", &syncedAt)},
               {"tasks", [](const OJson&) { return base::Error(); }}},
          fields_(taskFields(&task_)),
          textOf_{nullptr,        &task_.mac,      &task_.showName, &task_.type,
                  &task_.runTime, &task_.weekDays, &task_.execTime, &task_.nextRun,
                  nullptr,        &task_.ackToken, nullptr,         &task_.lastRun} {}

    // Reads the whole text; the error is the first of the syntax's, else of the decoding's.
    base::Error read(std::string_view text) {
        base::readJsonEvents<OJson>(text, *this);
        return syntax_ ? syntax_ : decoding_;
    }

    std::string syncedAt;
    // The entries that can be kept (an ID above 0 and a MAC), a later one of an ID in place of
    // an earlier one; the map is the store's own once the whole file has been read.
    std::map<std::int32_t, ScheduleTask> tasks;

    // Back to the state before any event, for the parser's pass after the quick one's.
    void restart() {
        syncedAt.clear();
        tasks.clear();
        task_ = ScheduleTask();
        topField_ = nullptr;
        field_ = nullptr;
        frames_.clear();
        syntax_ = {};
        decoding_ = {};
    }

    // The parser's events.
    bool null() { return scalar(OJson()); }
    bool boolean(bool v) { return scalar(OJson(v)); }
    bool number_integer(Int v) { return scalar(OJson(v)); }
    bool number_unsigned(Unsigned v) { return scalar(OJson(v)); }
    bool number_float(Float v, const Text&) { return scalar(OJson(v)); }
    bool string(Text& v) {
        if (role() == Role::Field) {
            if (std::string* text = textOf_[static_cast<std::size_t>(field_ - fields_.data())]) {
                *text = v;  // a text field takes its text as it is, in memory of its own size
                return true;
            }
        }
        return scalar(OJson(std::move(v)));
    }
    bool binary(Binary&) { return scalar(OJson::binary({})); }
    bool key(Text& name) {
        if (frames_.back() == Frame::Top) {
            topField_ = base::findJsonField(name, top_);
        } else if (frames_.back() == Frame::Task) {
            field_ = base::findJsonField(name, fields_);
        }
        return true;
    }
    bool start_object(std::size_t) { return open(OJson::object()); }
    bool start_array(std::size_t) { return open(OJson::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        syntax_ = base::Error(base::jsonParseMessage(e));
        return false;
    }

  private:
    // What the enclosing values are; Skip: one being passed over.
    enum class Frame { Top, List, Task, Skip };
    // What the next value is.
    enum class Role { Root, SyncedAt, Tasks, Item, Field, Ignore };

    Role role() const {
        if (decoding_) {
            return Role::Ignore;  // only the syntax is still looked at
        }
        if (frames_.empty()) {
            return Role::Root;
        }
        switch (frames_.back()) {
            case Frame::Top:
                if (topField_ == nullptr) {
                    return Role::Ignore;
                }
                return topField_ == &top_[0] ? Role::SyncedAt : Role::Tasks;
            case Frame::List:
                return Role::Item;
            case Frame::Task:
                return field_ == nullptr ? Role::Ignore : Role::Field;
            case Frame::Skip:
                break;
        }
        return Role::Ignore;
    }

    void fail(base::Error err) {
        if (!decoding_) {
            decoding_ = std::move(err);
        }
    }

    // A value of any kind where `role` wants one: true when it is taken (a null is, and left
    // alone), false after the error it makes.
    bool take(Role role, const OJson& v) {
        const bool null = v.is_null();
        switch (role) {
            case Role::Root:
                if (!null && !v.is_object()) {
                    fail(base::jsonTypeError(v, "", "tasksLocal"));
                }
                break;
            case Role::SyncedAt:
                if (!null) {
                    fail(topField_->assign(v));
                }
                break;
            case Role::Tasks:
                if (!null && !v.is_array()) {
                    fail(base::jsonTypeError(v, "tasks", "[]ScheduleTask"));
                }
                break;
            case Role::Item:
                if (!null && !v.is_object()) {
                    fail(base::jsonTypeError(v, "", "ScheduleTask"));
                }
                break;
            case Role::Field:
                if (!null) {
                    fail(field_->assign(v));
                }
                break;
            case Role::Ignore:
                break;
        }
        return !decoding_;
    }

    bool scalar(const OJson& v) {
        const Role r = role();
        take(r, v);  // a null entry is a task without fields: not kept
        return true;
    }

    bool open(const OJson& kind) {
        if (frames_.size() >= static_cast<std::size_t>(base::kMaxJsonDepth)) {
            syntax_ = base::Error("JSON nesting deeper than " +
                                  std::to_string(base::kMaxJsonDepth) + " levels");
            return false;
        }
        const Role r = role();
        Frame next = Frame::Skip;
        if (r != Role::Ignore && take(r, kind)) {
            if (r == Role::Root) {
                next = Frame::Top;
            } else if (r == Role::Tasks) {
                tasks.clear();  // a later "tasks" replaces an earlier one
                next = Frame::List;
            } else if (r == Role::Item) {
                task_ = ScheduleTask();
                next = Frame::Task;
            }
        }
        frames_.push_back(next);
        return true;
    }

    bool close() {
        const Frame done = frames_.back();
        frames_.pop_back();
        if (done == Frame::Task && !decoding_ && task_.id > 0 && !task_.mac.empty()) {
            tasks.insert_or_assign(tasks.end(), task_.id, std::move(task_));
        }
        if (stop_.stop_requested()) {
            syntax_ = base::Error("读取已中止");  // the terminal is stopping: nothing is used
            return false;
        }
        return true;
    }

    const std::stop_token stop_;
    const std::vector<base::JsonField> top_;
    ScheduleTask task_;  // the task being read
    const std::vector<base::JsonField> fields_;
    // Of each of fields_, the text it fills, or nullptr for a number or a switch.
    const std::array<std::string*, 12> textOf_;
    const base::JsonField* topField_ = nullptr;
    const base::JsonField* field_ = nullptr;
    std::vector<Frame> frames_;
    base::Error syntax_;
    base::Error decoding_;
};

// The most a task's entry grows by when it runs: "last_run" is added (41 bytes with its key),
// "next_run" filled in (at most 19) and "enabled" may turn false (1). The times are then of
// their fixed length, so later runs add nothing.
constexpr std::size_t kRunGrowthBytes = 64;

bool samePair(const PendingReport& a, const PendingReport& b) {
    return a.taskId == b.taskId && a.executed == b.executed;
}

}  // namespace

base::Error decodeTask(const OJson& v, ScheduleTask* out) {
    return base::decodeJsonObject(v, "", "ScheduleTask", taskFields(out));
}

std::string storePath() {
    return config::stateFileBeside("", config::kTasksFile);
}

ScheduleFile readScheduleFile(const std::string& file, std::size_t limit, std::stop_token stop) {
    ScheduleFile out;
    std::string err;
    auto bytes = platform::readFileUpTo(file, limit, &err);
    if (!bytes) {
        if (platform::pathExists(file)) {
            out.problem = "[定时任务] 读取本地调度表失败（将重建）: " + err;
        }
        return out;
    }
    TasksFileReader doc(std::move(stop));
    if (base::Error bad = doc.read(*bytes)) {
        out.problem = "[定时任务] 本地调度表解析失败（将重建）: " + bad.message();
        return out;
    }
    out.tasks = std::move(doc.tasks);
    out.syncedAt = std::move(doc.syncedAt);
    out.loaded = true;
    return out;
}

Store::Store(std::string file, const base::Clock& clock, StoreLimits limits)
    : file_(std::move(file)), clock_(clock), limits_(limits) {
    load(readScheduleFile(file_, limits_.schedule));
    loadPending();
}

Store::Store(std::string file, ScheduleFile read, const base::Clock& clock, StoreLimits limits)
    : file_(std::move(file)), clock_(clock), limits_(limits) {
    load(std::move(read));
    loadPending();
}

void Store::load(ScheduleFile read) {
    base::MutexLock lock(mu_);
    if (!read.loaded) {
        if (!read.problem.empty()) {
            base::logLine(read.problem);
        }
        return;
    }
    tasks_ = std::move(read.tasks);
    lastSync_ = std::move(read.syncedAt);
    rebuildDueLocked();
    platform::releaseFreedMemory();  // the file's text of a large schedule is gone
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
    return writeLocked(limits_.schedule, nullptr, nullptr);
}

std::size_t Store::roomFor(std::size_t tasks) const {
    const std::size_t runs = kRunGrowthBytes * tasks;
    return runs < limits_.schedule ? limits_.schedule - runs : 0;
}

base::Error Store::writeLocked(std::size_t room, std::vector<std::size_t>* ends, bool* tooLong) {
    // The steps of platform::replaceFile, with the text made as it is written: the old file
    // stays whole until the new one is complete, on the disk, and renamed over it.
    platform::FileOps& ops = platform::realFileOps();
    const std::string tmp = file_ + ".tmp";
    std::string err;
    auto fail = [&](const char* what, std::optional<platform::FileOps::File> open) {
        if (open) {
            std::string ignored;  // the first failure is the one worth telling
            ops.close(*open, &ignored);
        }
        ops.removeQuietly(tmp);
        base::logLine(what + err);
        return base::Error(err);
    };
    auto out = ops.create(tmp, 0600, &err);
    if (!out) {
        return fail("[定时任务] 写本地调度表失败: ", std::nullopt);
    }
    TasksFileWriter writer(
        [&](std::string_view piece) {
            // Past the room the rest is only counted: the file is not kept.
            if (writer.size() > room) {
                return true;
            }
            if (!ops.write(*out, piece, &err)) {
                return false;
            }
            // The disk takes the pieces while the next ones are made.
            ops.startFlush(*out, writer.size() - piece.size(), piece.size());
            return true;
        },
        saveBuffer_);
    if (!writer.write(lastSync_, tasks_, ends)) {
        return fail("[定时任务] 写本地调度表失败: ", out);
    }
    if (writer.size() > room) {
        std::string ignored;
        ops.close(*out, &ignored);
        ops.removeQuietly(tmp);
        err = fmt::format("本地调度表将超过 {} 字节", limits_.schedule);
        if (tooLong != nullptr) {
            *tooLong = true;  // the caller tells why
            return base::Error(err);
        }
        // Only a file read in without room for its runs gets here: a start would refuse it.
        base::logLine("[定时任务] 写本地调度表失败: " + err);
        return base::Error(err);
    }
    if (!ops.flush(*out, &err)) {
        return fail("[定时任务] 写本地调度表失败: ", out);
    }
    if (!ops.close(*out, &err)) {
        return fail("[定时任务] 写本地调度表失败: ", std::nullopt);
    }
    if (!ops.rename(tmp, file_, &err)) {
        return fail("[定时任务] 替换本地调度表失败: ", std::nullopt);
    }
    // Without this a power cut soon after could bring back the old entry; the new bytes are
    // already in place for every reader.
    std::string ignored;
    ops.flushDirectory(platform::parentDirectory(file_), &ignored);
    return {};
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

void Store::tellChangeLocked() {
    if (onChange_) {
        onChange_();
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
    bool tooLong = false;
    base::Error saved = writeLocked(roomFor(tasks_.size()), nullptr, &tooLong);
    if (tooLong) {
        if (before) {
            tasks_[task.id] = std::move(*before);
        } else {
            tasks_.erase(task.id);
        }
        base::logLine(fmt::format("[定时任务] 拒绝登记 #{}: {}", task.id, saved.message()));
        return saved;
    }
    indexLocked(task);
    if (!saved) {
        base::logLine(fmt::format("[定时任务] 已登记 #{} {} MAC={} 下次={}", task.id, task.showName,
                                  task.mac, task.nextRun));
    }
    tellChangeLocked();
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
    tellChangeLocked();
    return true;
}

std::pair<int, int> Store::replaceAll(std::vector<ScheduleTask> list, const std::string& syncedAt) {
    base::MutexLock lock(mu_);
    std::map<std::int32_t, ScheduleTask> next;
    // Copied, not moved: each task's texts then lie beside its entry in the map, which every
    // save walks, instead of wherever reading the list put them.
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
        next.insert_or_assign(t.id, std::move(t));
    }
    list = {};
    std::swap(tasks_, next);
    lastSync_ = syncedAt;
    std::vector<std::size_t> ends;
    bool tooLong = false;
    writeLocked(roomFor(tasks_.size()), &ends, &tooLong);
    if (tooLong) {
        cutToFitLocked(ends);
        writeLocked(limits_.schedule, nullptr, nullptr);
    }
    int added = 0, removed = 0;
    for (const auto& [id, t] : next) {
        removed += tasks_.count(id) == 0 ? 1 : 0;
    }
    for (const auto& [id, t] : tasks_) {
        added += next.count(id) == 0 ? 1 : 0;
    }
    rebuildDueLocked();
    tellChangeLocked();
    return {added, removed};
}

void Store::cutToFitLocked(const std::vector<std::size_t>& ends) {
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
    const std::int64_t offset = serverClock_.offset();
    for (const auto& [id, t] : tasks_) {
        if (auto at = dueInstant(t, offset)) {
            due_.emplace(*at, id);
            dueOf_.emplace_hint(dueOf_.end(), id, *at);
        }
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
    std::vector<std::int32_t> done;
    for (auto it = due_.begin(); it != due_.end() && it->first <= now; ++it) {
        const ScheduleTask& t = tasks_.at(it->second);
        if (ranForDue(t, serverClock_.offset())) {
            done.push_back(t.id);
        } else if (dueNow(t, now, serverClock_.offset())) {
            out.push_back(t);
        }
    }
    skipRunsDoneLocked(done);  // after the walk: it files the tasks anew
    return out;
}

void Store::skipRunsDoneLocked(const std::vector<std::int32_t>& ids) {
    if (ids.empty()) {
        return;
    }
    for (const std::int32_t id : ids) {
        ScheduleTask& t = tasks_.at(id);
        const std::string due = base::formatLocalDateTime(
            std::chrono::floor<std::chrono::seconds>(dueOf_.at(id)).time_since_epoch().count());
        moveOnLocked(t);
        base::logLine(fmt::format("[定时任务] #{} 已于 {} 执行过（到期 {}），不再重复执行，{}", id,
                                  t.lastRun, due,
                                  t.enabled ? "下次=" + t.nextRun : std::string("任务已停用")));
    }
    // No wake: the sweep that asked looks at the next due instant itself.
    saveLocked();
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
        tellChangeLocked();
    }
}

void Store::markRunLocked(ScheduleTask& t, const std::string& executed) {
    t.lastRun = executed;
    moveOnLocked(t);
}

void Store::moveOnLocked(ScheduleTask& t) {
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

void Store::setOnChange(std::function<void()> hook) {
    base::MutexLock lock(mu_);
    onChange_ = std::move(hook);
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
