// The upgrade command's own fields, read from the command's message as the router hands it over.
#include "fuzz_support.h"
#include "gateway/gateway.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gateway::Command cmd;
    if (gateway::decodeCommand(fuzz_support::text(data, size), &cmd)) {
        return 0;
    }
    update::UpgradeBody body;
    (void)update::decodeUpgradeBody(cmd.body, &body);
    return 0;
}
