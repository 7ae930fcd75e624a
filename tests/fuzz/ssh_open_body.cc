// The SSH-open command's own fields, read from the command's message as the router hands it
// over: the checks its private key text passes before the SSH library sees it, its session id and
// its window size.
#include "fuzz_support.h"
#include "ssh_session_checks.h"
#include "sshrelay/sshrelay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body =
        fuzz_support::commandBody<sshrelay::OpenBody>(data, size, sshrelay::decodeOpenBody);
    if (body) {
        (void)sshrelay::checkPrivateKeyText(body->sshPrivKey);
        fuzz_support::checkSessionId(body->sid);
        fuzz_support::checkTerminalSize(body->cols);
        fuzz_support::checkTerminalSize(body->rows);
    }
    return 0;
}
