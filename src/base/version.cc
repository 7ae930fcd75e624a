// The version of the program this file is linked into; the build gives it as WOL_PROGRAM_VERSION.
#include "base/base.h"

#ifndef WOL_PROGRAM_VERSION
#error "WOL_PROGRAM_VERSION must be defined by the build"
#endif

namespace base {
const double kProgramVersion = WOL_PROGRAM_VERSION;
}  // namespace base
