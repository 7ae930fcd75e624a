// The SSH-open command's own fields, read from the command's message as the router hands it
// over, and the checks its private key text passes before the SSH library sees it.
#include "fuzz_support.h"
#include "sshrelay/sshrelay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body =
        fuzz_support::commandBody<sshrelay::OpenBody>(data, size, sshrelay::decodeOpenBody);
    if (body) {
        (void)sshrelay::checkPrivateKeyText(body->SshPrivKey);
    }
    return 0;
}
