// The marker of an update that has not yet proved itself, as the start-up watchdog reads it.
#include "fuzz_support.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const update::Marker m = update::parseMarker(fuzz_support::text(data, size));
    (void)update::markerOutlivedStart(m, fuzz_support::kNowSeconds);
    return 0;
}
