// The test helpers that POSIX systems do their own way (test_support.h).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "test_support.h"

namespace testing_support {

// The last argument, 1, makes setenv replace a value that is already there.
void setEnvironment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) {
    ::unsetenv(name.c_str());
}

void reloadTimeZone() {
    ::tzset();
}

std::optional<unsigned> permissionBits(const std::string& path) {
    const auto perms =
        std::filesystem::status(fsPath(path)).permissions() & std::filesystem::perms::all;
    return static_cast<unsigned>(perms);
}

ScopedStdin::ScopedStdin(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Nothing reads until the constructor returns, so text larger than the pipe's buffer would
    // block here.
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Keeps the earlier standard input open under another number, because dup2 closes descriptor 0
    // before reusing it.
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
}

// Restoring descriptor 0 also closes the pipe's read end held there.
ScopedStdin::~ScopedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
}

}  // namespace testing_support
