// Shared inside the platform code only: small text helpers that every system's files use.
#pragma once

#include <string_view>

namespace platform {

// The text without white space at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace platform
