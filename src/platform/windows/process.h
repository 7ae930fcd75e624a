// Shared inside the Windows platform code and its tests: the command line a new process is given.
#pragma once

#include <string>
#include <vector>

namespace platform::win {

// The command line that CommandLineToArgvW splits into `args` again, program name first. The
// program name is quoted as it is, without escapes: the system reads the first word up to the
// next quote, and Windows file names hold no quotes.
std::wstring commandLineFor(const std::vector<std::wstring>& args);

}  // namespace platform::win
