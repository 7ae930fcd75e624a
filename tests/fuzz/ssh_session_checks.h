// The properties of a session id and a window size from the page that both console targets check:
// an id that passes can be a topic level, its log form has no control character, and a size is
// always one the pseudo-terminal can take.
#pragma once

#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "sshrelay/sshrelay.h"

namespace fuzz_support {

inline void checkSessionId(std::string_view id) {
    if (sshrelay::validSessionId(id)) {
        check(!id.empty() && id.size() <= sshrelay::kMaxSessionIdLength,
              "a valid id has 1-64 bytes");
        check(id.find_first_of(std::string_view("+#/\0", 4)) == std::string_view::npos,
              "a valid id holds no wildcard, separator or NUL");
    }
    for (char c : sshrelay::printableSessionId(id)) {
        const auto b = static_cast<unsigned char>(c);
        check(b >= 0x20 && b != 0x7f, "the logged id holds no control character");
    }
}

inline void checkTerminalSize(std::int64_t value) {
    for (int fallback : {sshrelay::kDefaultCols, sshrelay::kDefaultRows}) {
        const int got = sshrelay::terminalSize(value, fallback);
        check(got >= 1 && got <= sshrelay::kMaxTerminalSize, "a size between 1 and the bound");
        check(value < 1 ? got == fallback
                        : got == std::min<std::int64_t>(value, sshrelay::kMaxTerminalSize),
              "below 1 the default, else the value cut to the bound");
    }
}

}  // namespace fuzz_support
