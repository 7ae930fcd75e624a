// The upgrade command's own fields, read from the command's message as the router hands it over.
#include "fuzz_support.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)fuzz_support::commandBody<update::UpgradeBody>(data, size, update::decodeUpgradeBody);
    return 0;
}
