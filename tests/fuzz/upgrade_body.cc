// The upgrade command's own fields, read from the command's message as the router hands it over,
// and the download limit its announced size sets.
#include "fuzz_support.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body =
        fuzz_support::commandBody<update::UpgradeBody>(data, size, update::decodeUpgradeBody);
    if (!body) {
        return 0;
    }
    const auto limit = update::downloadLimit(body->size);
    fuzz_support::check(static_cast<bool>(limit.error) == (body->size < 0),
                        "only a negative size is refused");
    if (!limit.error) {
        fuzz_support::check(limit.value > 0 && limit.value <= update::kPackageLimit,
                            "the limit is within the package limit");
        fuzz_support::check(
            body->size == 0 || body->size > update::kPackageLimit || limit.value == body->size,
            "an announced size within the package limit is the limit");
    }
    return 0;
}
