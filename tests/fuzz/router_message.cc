// A whole message on the command topic as the router takes it: the envelope and the fields of
// every registered row, the target and sender, the time window, the user signature, the
// once-only record, the screen, the server credential, and then, in place of the command's work,
// a probe that notes it was reached (a message any decoder refuses must not reach it). The
// commands are the terminal's own (terminal_commands.h); nothing is sent (the connection never
// connects, so replies go nowhere).
#include <atomic>
#include <cstdio>

#include "fuzz_support.h"
#include "terminal_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A router of its own for each input, so the once-only record starts empty every time.
    const std::string used = fuzz_support::scratch().file("used_credentials");
    std::remove(used.c_str());
    // Set where any command's work would run; read after the router has drained.
    std::atomic<bool> ran{false};
    auto router = fuzz_support::terminalCommands().router(
        used, [&ran](const gateway::Command&) { ran = true; });

    const std::string payload = fuzz_support::text(data, size);
    router->handleMessage(payload);
    router->drain();
    router->stop();
    gateway::Command cmd;
    fuzz_support::check(
        !ran || (!gateway::decodeCommand(payload, &cmd) && !router->checkFields(cmd.body)),
        "a message with a field of the wrong kind or range is not carried out");
    return 0;
}
