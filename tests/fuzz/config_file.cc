// config.json as start-up reads it, and the save's round trip: a record read from any file,
// saved and read again, is the same record. The reader takes only a path, so each input is
// written to a scratch file first.
#include "config/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_support::ScratchDir& dir = fuzz_support::scratch();
    const std::string file = dir.file("config.json");
    fuzz_support::writeInput(file, fuzz_support::text(data, size));

    config::Config cfg;
    if (config::loadConfig(file, &cfg)) {
        return 0;
    }
    fuzz_support::writeInput(file, config::encodeConfig(cfg));
    config::Config again;
    fuzz_support::check(!config::loadConfig(file, &again), "a saved record can be read");
    fuzz_support::check(again == cfg, "a saved record reads back the same");
    (void)config::bindNoticeText(cfg);
    (void)cfg.effectiveApiBase();
    return 0;
}
