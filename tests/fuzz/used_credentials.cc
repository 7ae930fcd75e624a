// The record of used credentials (the log form, or the earlier "<unix ms> <key>" a line) as a
// restarted router reads it, its compaction, and the first claim after. The record is read only
// from a path, so each input is written to a scratch file first.
#include "fuzz_support.h"
#include "gateway/once_ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_support::ScratchDir& dir = fuzz_support::scratch();
    const std::string file = dir.file("used_credentials");
    fuzz_support::writeInput(file, fuzz_support::text(data, size));

    const fuzz_support::FixedClock clock;
    gateway::OnceLedger ledger(file, clock);
    (void)ledger.claim("user 1767225600000 fresh", clock.unixMillis());
    ledger.stop();
    return 0;
}
