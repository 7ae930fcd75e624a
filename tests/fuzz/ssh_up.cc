// A message from the console page on a session's up topic, and the keystrokes it carries.
#include "fuzz_support.h"
#include "sshrelay/sshrelay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sshrelay::UpMessage m;
    if (sshrelay::decodeUp(fuzz_support::text(data, size), &m)) {
        return 0;
    }
    if (auto bytes = base::base64Decode(m.Data)) {
        fuzz_support::check(bytes->size() <= m.Data.size() / 4 * 3, "decoded keystrokes fit");
    }
    return 0;
}
