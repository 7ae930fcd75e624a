// The queue of undelivered task reports as the store reads it at start. The store reads only
// from a path, so each input is written to a scratch file first.
#include "fuzz_support.h"
#include "schedule/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_support::ScratchDir& dir = fuzz_support::scratch();
    dir.clear();
    const std::string file = dir.file("tasks_local.json");
    fuzz_support::writeInput(file + ".pending", fuzz_support::text(data, size));

    const fuzz_support::FixedClock clock;
    schedule::Store store(file, clock);
    (void)store.takePending();
    return 0;
}
