// The schedule file as the store reads it at start: the document, the tasks kept and the due
// instants filed from their times. The store reads only from a path, so each input is written
// to a scratch file first.
#include "fuzz_support.h"
#include "schedule/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_support::ScratchDir& dir = fuzz_support::scratch();
    dir.clear();
    const std::string file = dir.file("tasks_local.json");
    fuzz_support::writeInput(file, fuzz_support::text(data, size));

    const fuzz_support::FixedClock clock;
    schedule::Store store(file, clock);
    for (const schedule::ScheduleTask& t : store.snapshot()) {
        fuzz_support::check(t.id > 0 && !t.mac.empty(), "only tasks with an ID and a MAC are kept");
    }
    (void)store.nextDue();
    (void)store.dueTasks(clock.now());
    (void)store.lastSync();
    return 0;
}
