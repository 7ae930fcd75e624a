// A message from the console page on a session's up topic: the keystrokes it carries, its session
// id and the window size it asks for.
#include "fuzz_support.h"
#include "ssh_session_checks.h"
#include "sshrelay/sshrelay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sshrelay::UpMessage m;
    if (sshrelay::decodeUp(fuzz_support::text(data, size), &m)) {
        return 0;
    }
    if (auto bytes = base::base64Decode(m.data)) {
        fuzz_support::check(bytes->size() <= m.data.size() / 4 * 3, "decoded keystrokes fit");
    }
    fuzz_support::checkSessionId(m.sid);
    for (std::int64_t v : m.resize) {
        fuzz_support::checkTerminalSize(v);
    }
    return 0;
}
