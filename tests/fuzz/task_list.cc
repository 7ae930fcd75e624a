// The server's task list ("data" of the pull_tasks answer) as reconciliation reads it, and the
// times of the tasks it keeps.
#include "cloud/cloud.h"
#include "fuzz_support.h"
#include "schedule/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = base::parseJsonText<cloud::Json>(fuzz_support::text(data, size));
    if (parsed.error || !parsed.value.is_object()) {
        return 0;
    }
    const cloud::Json& resp = parsed.value;
    auto list = resp.find("data");
    if (list == resp.end()) {
        return 0;
    }
    const fuzz_support::FixedClock clock;
    schedule::ServerClock server;
    for (const schedule::ScheduleTask& t : schedule::tasksFromServerList(*list, clock, server)) {
        fuzz_support::check(t.id > 0 && !t.mac.empty(), "only tasks with an ID and a MAC are kept");
        (void)schedule::dueInstant(t, server.offset());
        (void)schedule::calcNextRunLocal(t, clock.now());
    }
    return 0;
}
