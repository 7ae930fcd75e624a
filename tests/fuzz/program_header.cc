// The first bytes of a downloaded program, as the update checks them against each processor a
// build can be for.
#include "fuzz_support.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Kind = platform::ProgramFormat::Kind;
    static const platform::ProgramFormat kFormats[] = {
        {Kind::Elf, 2, 62},    {Kind::Elf, 1, 3},
        {Kind::Elf, 2, 183},   {Kind::Elf, 1, 40, 0xff000400, 0x05000400},
        {Kind::Pe, 0, 0x8664}, {Kind::Pe, 0, 0x14c},
    };
    const std::string head = fuzz_support::text(data, size);
    for (const auto& format : kFormats) {
        (void)update::programHeaderMismatch(head, format);
    }
    return 0;
}
