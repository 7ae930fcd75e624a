// Shared inside the POSIX platform code only.
#pragma once

#include <signal.h>

namespace platform {

// SIGINT and SIGTERM: the signals that stop the terminal.
sigset_t stopSignals();

}  // namespace platform
