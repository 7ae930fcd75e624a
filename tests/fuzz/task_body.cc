// The task commands' fields, read from the command's message as the router hands it over, and
// the times the task's texts are read as when it is filed.
#include "fuzz_support.h"
#include "schedule/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = fuzz_support::commandBody<schedule::TaskCommandBody>(
        data, size, schedule::decodeTaskCommand);
    if (!body || !body->task) {
        return 0;
    }
    schedule::ScheduleTask task = *body->task;
    task.enabled = true;
    const auto now = fuzz_support::FixedClock().now();
    (void)schedule::dueInstant(task, 0);
    (void)schedule::dueNow(task, now, 0);
    (void)schedule::calcNextRunLocal(task, now);
    (void)schedule::parseHHMM(task.runTime);
    (void)schedule::parseServerTime(task.nextRun, 0);
    (void)schedule::parseLocalTime(task.lastRun);
    return 0;
}
