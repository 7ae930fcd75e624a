// The envelope of a message on the command topic, as the router reads it before anything else:
// the fields, the registered row of its code and the texts a reply or log line echoes.
#include "base/base.h"
#include "fuzz_support.h"
#include "gateway/router.h"
#include "terminal_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The terminal's commands; no message reaches the router, only its table is read.
    static const auto router = fuzz_support::terminalCommands().router(
        fuzz_support::scratch().file("used_credentials"), [](const gateway::Command&) {});
    gateway::Command cmd;
    if (gateway::decodeCommand(fuzz_support::text(data, size), &cmd)) {
        return 0;
    }
    fuzz_support::check(cmd.body.is_object(), "a decoded command keeps its message as an object");
    if (const gateway::CommandSpec* spec = router->row(cmd.code)) {
        fuzz_support::check(spec->code == cmd.code, "the table row is the code's");
    }
    (void)cmd.server.token();
    (void)base::capText(cmd.type, 200);
    (void)base::loggable(cmd.user);
    return 0;
}
