#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "cloud/cloud.h"
#include "platform/platform.h"
#include "schedule/schedule.h"

namespace schedule {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr char kNoStoreReply[] = "指令错误：本地调度未初始化。";
// A loop that a fault ended cannot be left half-gone: the terminal stops in order.
constexpr char kLoopEnded[] = "（循环已中止，终端将停止运行，退出状态 1）";
constexpr char kNoTaskIdReply[] = "指令错误：缺少任务ID。";

// Moves a repeating timer past `now`: of the events missed meanwhile one is held (returned
// true) and the rest dropped, as a ticker with a one-slot channel does.
bool advanceTimer(SteadyClock::time_point* next, SteadyClock::duration period,
                  SteadyClock::time_point now) {
    *next += period;
    if (*next > now) {
        return false;
    }
    while (*next <= now) {
        *next += period;
    }
    return true;
}

}  // namespace

Scheduler::Scheduler(config::LiveConfig& cfg, cloud::Api& api, const base::Clock& clock,
                     Store* store, BatchSender send, std::function<void()> stopAfterFault,
                     Timing timing)
    : cfg_(cfg),
      api_(api),
      clock_(clock),
      store_(store),
      send_(std::move(send)),
      stopAfterFault_(std::move(stopAfterFault)),
      timing_(timing) {}

Scheduler::Scheduler(config::LiveConfig& cfg, cloud::Api& api, const base::Clock& clock,
                     Store* store, WakeSender send, std::function<void()> stopAfterFault,
                     Timing timing)
    : Scheduler(
          cfg, api, clock, store,
          [send = std::move(send)](const std::vector<std::string>& macs) {
              std::vector<base::Error> errors;
              for (const auto& mac : macs) {
                  errors.push_back(send(mac));
              }
              return errors;
          },
          std::move(stopAfterFault), timing) {}

Scheduler::~Scheduler() {
    stop();
}

void Scheduler::startLocal() {
    // The schedule loop is always the first thread started.
    if (threads_.empty()) {
        threads_.emplace_back([this](std::stop_token stop) {
            if (!base::catchFaults("定时任务", kLoopEnded, [&] { runScheduleLoop(stop); }) &&
                stopAfterFault_) {
                stopAfterFault_();
            }
        });
    }
}

void Scheduler::start() {
    startLocal();
    threads_.emplace_back([this] {
        base::catchFaults("定时任务", "（本次启动对账已放弃，终端继续运行）",
                          [this] { reconcileTasks("启动对账"); });
    });
    threads_.emplace_back([this](std::stop_token stop) {
        if (!base::catchFaults("定时任务", kLoopEnded, [&] { runReconcileLoop(stop); }) &&
            stopAfterFault_) {
            stopAfterFault_();
        }
    });
}

void Scheduler::stop() {
    for (auto& t : threads_) {
        t.request_stop();
    }
    threads_.clear();  // joins
    // Results still queued are told now; with the stop's requests cut short, they go to the
    // report queue on the disk and are sent after the next start.
    awaitReports();
    reports_.stop();
    if (store_ != nullptr) {
        store_->setOnChange(nullptr);  // the store may outlive this scheduler
    }
}

base::Error Scheduler::postReport(const std::string& path, Json body) {
    return api_.post(path, std::move(body)).error;
}

// ---- Task commands ----------------------------------------------------------------------------

base::Error decodeTaskCommand(const nlohmann::ordered_json& body, TaskCommandBody* out) {
    auto task = [out](const nlohmann::ordered_json& v) {
        if (!v.is_object()) {
            return base::jsonTypeError(v, "task", "ScheduleTask");
        }
        ScheduleTask t;
        if (auto err = decodeTask(v, &t)) {
            return err;
        }
        out->task = std::move(t);
        return base::Error();
    };
    return base::decodeJsonFields(body,
                                  {
                                      {"ack_token", base::jsonText("ack_token", &out->ackToken)},
                                      {"task", task},
                                      {"task_id", base::jsonInt32("task_id", &out->taskId)},
                                  });
}

void Scheduler::registerWith(gateway::Router& router) {
    router.handle(kTaskSyncCommand,
                  gateway::Handler<TaskCommandBody>([this](const gateway::Command& cmd,
                                                           const TaskCommandBody& body) {
                      return handleTaskSync(cmd, body);
                  }).screenedBy(screenTaskSync));
    router.handle(kTaskDeleteCommand,
                  [this](const gateway::Command& cmd, const TaskCommandBody& body) {
                      return handleTaskDelete(cmd, body);
                  });
}

gateway::Answer Scheduler::screenTaskSync(const gateway::Command&, const TaskCommandBody& body) {
    if (!body.task) {
        return "指令错误：缺少定时任务内容。";
    }
    return std::nullopt;
}

gateway::Answer Scheduler::handleTaskSync(const gateway::Command&, const TaskCommandBody& body) {
    if (store_ == nullptr) {
        return kNoStoreReply;
    }
    ScheduleTask task = *body.task;
    task.ackToken = body.ackToken;
    task.enabled = true;
    task.mac = base::asciiLower(task.mac);
    if (task.mac.empty()) {
        return "指令错误：任务缺少 MAC 地址。";
    }
    if (task.id <= 0) {
        // Loads and reconciliations keep only IDs above 0: such a task would vanish unseen.
        return kNoTaskIdReply;
    }
    if (auto err = store_->upsert(task)) {
        // Not acknowledged: the service sends it again or reconciles.
        return "指令错误：定时任务保存失败：" + err.message();
    }
    postAck("Api/task_ack", task.id, body.ackToken);
    return fmt::format("定时任务已登记：#{}，下次执行 {}", task.id, task.nextRun);
}

gateway::Answer Scheduler::handleTaskDelete(const gateway::Command&, const TaskCommandBody& body) {
    if (store_ == nullptr) {
        return kNoStoreReply;
    }
    const std::int32_t id = body.task && body.task->id > 0 ? body.task->id : body.taskId;
    if (id <= 0) {
        return kNoTaskIdReply;
    }
    base::Error saved;
    const bool existed = store_->remove(id, &saved);
    if (saved) {
        return "指令错误：定时任务保存失败：" + saved.message();
    }
    postAck("Api/task_ack_delete", id, body.ackToken);
    return existed ? fmt::format("定时任务已删除：#{}", id)
                   : fmt::format("本地无该任务，已确认：#{}", id);
}

void Scheduler::postAck(const std::string& path, std::int32_t id, const std::string& token) {
    if (auto err = postReport(path, {{"task_id", id}, {"ack_token", token}});
        err && !api_.cancelled()) {
        base::logLine(
            fmt::format("[定时任务] {} 回执失败（终端将靠对账自愈）: {}", path, err.message()));
    }
}

// ---- Schedule loop ----------------------------------------------------------------------------

// Sleeps until the next due instant on the wall clock (so a clock set forward or back is
// followed at once), a change of the schedule (a moved server clock offset comes with the
// reconciliation's list, which is one), or the stop; at most `longestWait`.
void Scheduler::runScheduleLoop(std::stop_token stop) {
    if (store_ == nullptr) {
        return;
    }
    platform::WallClockWait wait;
    store_->setOnChange([&wait] { wait.notify(); });
    // The hook reaches `wait`, which goes with this frame, also when a fault unwinds it.
    base::AtScopeExit unhook([this] { store_->setOnChange(nullptr); });
    std::stop_callback onStop(stop, [&wait] { wait.notify(); });
    base::logLine("[定时任务] 本地调度循环已启动");
    while (!stop.stop_requested()) {
        sweepDueTasks();
        wait.waitUntil(nextWakeMillis(), timing_.longestWait.count());
    }
    base::logLine("[定时任务] 本地调度循环已停止");
}

std::optional<std::int64_t> Scheduler::nextWakeMillis() {
    const std::optional<TimePoint> next = store_->nextDue();
    if (!next) {
        return std::nullopt;
    }
    const auto millis = [](TimePoint t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    // A task whose instant has passed but that the sweep held back (it ran moments ago) is
    // looked at again a second later, not at once.
    return std::max(millis(*next), millis(clock_.now()) + 1000);
}

void Scheduler::sweepDueTasks() {
    if (store_ == nullptr) {
        return;
    }
    if (const std::vector<ScheduleTask> due = store_->dueTasks(clock_.now()); !due.empty()) {
        executeScheduled(due);
    }
}

void Scheduler::executeScheduled(const std::vector<ScheduleTask>& tasks) {
    const std::string executed = base::formatLocalDateTime(clock_.unixSeconds());
    std::vector<std::int32_t> ids;
    std::vector<std::string> macs;
    for (const ScheduleTask& task : tasks) {
        ids.push_back(task.id);
        macs.push_back(task.mac);
    }
    store_->markRuns(ids, executed);
    for (const ScheduleTask& task : tasks) {
        base::logLine(
            fmt::format("[定时任务] 执行 #{} {} MAC={}", task.id, task.showName, task.mac));
    }
    std::vector<base::Error> errors = send_(macs);
    if (errors.size() != tasks.size()) {
        throw base::Fault(fmt::format("the wake sender gave {} outcomes for {} MACs", errors.size(),
                                      tasks.size()));
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const ScheduleTask& task = tasks[i];
        bool ok = true;
        std::string detail = "唤醒包已发送";
        if (const base::Error& err = errors[i]) {
            ok = false;
            detail = "发送唤醒包失败：" + err.message();
            base::logLine(fmt::format("[定时任务] #{} 执行失败: {}", task.id, err.message()));
        } else {
            base::logLine(fmt::format("[定时任务] #{} 执行成功", task.id));
        }
        // Reported on a queue of their own: a slow or absent service never holds up the next
        // task.
        reports_.post(
            [this, task, ok, detail, executed] { reportTaskResult(task, ok, detail, executed); });
    }
}

void Scheduler::reportTaskResult(const ScheduleTask& task, bool ok, const std::string& detail,
                                 const std::string& executed) {
    const int okValue = ok ? 1 : 0;
    if (auto err = postReport(
            "Api/wake_result",
            {{"mac", task.mac}, {"ok", okValue}, {"detail", detail}, {"type", "定时开机"}})) {
        if (!api_.cancelled()) {
            base::logLine("[定时任务] 唤醒记录上报失败: " + err.message());
        }
    }
    if (auto err = postReport("Api/task_done",
                              {{"task_id", task.id}, {"ok", okValue}, {"detail", detail}})) {
        if (!api_.cancelled()) {
            base::logLine("[定时任务] 任务状态回传失败，已入队待补报: " + err.message());
        }
        store_->enqueueReport(task.id, okValue, detail, task.mac, executed);
    }
}

void Scheduler::flushPendingReports() {
    if (store_ == nullptr) {
        return;
    }
    const std::vector<PendingReport> queued = store_->takePending();
    if (queued.empty()) {
        return;
    }
    std::vector<PendingReport> delivered;
    for (const PendingReport& r : queued) {
        if (!postReport("Api/task_done",
                        {{"task_id", r.taskId}, {"ok", r.ok}, {"detail", r.detail}})) {
            delivered.push_back(r);
            base::logLine(fmt::format("[定时任务] 补报成功：#{}", r.taskId));
        }
    }
    store_->dropPending(delivered);
}

// ---- Reconciliation ---------------------------------------------------------------------------

void Scheduler::runReconcileLoop(std::stop_token stop) {
    const auto start = SteadyClock::now();
    auto nextFlush = start + timing_.flushEvery;
    auto nextReconcile = start + timing_.reconcileEvery;
    auto guarded = [](const char* what, const std::function<void()>& duty) {
        try {
            duty();
        } catch (const std::exception& e) {
            base::logLine(fmt::format("[定时任务] {}捕获异常: {}", what, e.what()));
        }
    };
    // A report queued into an empty queue ends the wait: its pass is due again.
    std::mutex mu;
    std::condition_variable_any queuedChanged;
    bool queued = false;
    if (store_ != nullptr) {
        store_->setReportQueued([&] {
            std::lock_guard<std::mutex> lock(mu);
            queued = true;
            queuedChanged.notify_all();
        });
    }
    // The hook reaches this frame, which a fault may unwind.
    base::AtScopeExit unhook([this] {
        if (store_ != nullptr) {
            store_->setReportQueued(nullptr);
        }
    });
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu);
            queued = false;  // before the look at the queue, so no report is missed
        }
        const bool idle = store_ == nullptr || !store_->hasPending();
        {
            std::unique_lock<std::mutex> lock(mu);
            queuedChanged.wait_until(lock, stop,
                                     idle ? nextReconcile : std::min(nextFlush, nextReconcile),
                                     [&] { return queued; });
        }
        if (stop.stop_requested()) {
            return;
        }
        const auto now = SteadyClock::now();
        if (idle) {
            // The passes due meanwhile would have found nothing: the grid moves on without them,
            // and a report queued since waits for the next one, as it would have.
            while (nextFlush <= now) {
                nextFlush += timing_.flushEvery;
            }
        }
        if (now >= nextReconcile) {
            guarded("对账循环", [this] { reconcileTasks("定期对账"); });
            advanceTimer(&nextReconcile, timing_.reconcileEvery, SteadyClock::now());
        } else if (now >= nextFlush) {
            guarded("补报循环", [this] { flushPendingReports(); });
            advanceTimer(&nextFlush, timing_.flushEvery, SteadyClock::now());
        }
    }
}

void Scheduler::reconcileTasks(const std::string& reason) {
    if (store_ == nullptr) {
        return;
    }
    if (cfg_.snapshot().terminalSecret.empty()) {
        return;
    }
    reconcileWith(api_.postForText("Api/pull_tasks", {{"full", 1}}), reason);
    // The answer of a large schedule is gone now; the allocator would keep its memory.
    platform::releaseFreedMemory();
}

void Scheduler::reconcileWith(cloud::ApiTextResult resp, const std::string& reason) {
    ServerTaskList list;
    if (!resp.error) {
        if (auto bad = readServerTaskList(resp.value, clock_, store_->serverClock(), &list)) {
            resp.error = cloud::unreadableAnswer(resp.value, bad);
        }
        resp.value = {};
    }
    if (resp.error && api_.cancelled()) {
        return;  // the terminal is stopping
    }
    if (resp.error) {
        base::logLine(fmt::format("[定时任务] {}失败（网络）: {}", reason, resp.error.message()));
        return;
    }
    if (list.code != 200) {
        base::logLine(fmt::format("[定时任务] {}失败: {}", reason, list.msg));
        return;
    }
    const std::string syncedAt = base::formatLocalDateTime(clock_.unixSeconds());
    const std::size_t listed = list.tasks.size();
    const auto [added, removed] = store_->replaceAll(std::move(list.tasks), syncedAt);
    base::logLine(fmt::format("[定时任务] {}完成：服务端 {} 条，新增 {}，移除 {}", reason, listed,
                              added, removed));
}

}  // namespace schedule
