// The SSH-open command's own fields, read from the command's message as the router hands it
// over, and the checks its private key text passes before the SSH library sees it.
#include "fuzz_support.h"
#include "gateway/gateway.h"
#include "sshrelay/sshrelay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gateway::Command cmd;
    if (gateway::decodeCommand(fuzz_support::text(data, size), &cmd)) {
        return 0;
    }
    sshrelay::OpenBody body;
    if (sshrelay::decodeOpenBody(cmd.body, &body)) {
        return 0;
    }
    (void)sshrelay::checkPrivateKeyText(body.SshPrivKey);
    return 0;
}
