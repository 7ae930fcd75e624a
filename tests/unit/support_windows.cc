// The test helpers that Windows does its own way (test_support.h), with the C runtime's calls.
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <time.h>

#include "test_support.h"

namespace testing_support {

void setEnvironment(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
}

void unsetEnvironment(const std::string& name) {
    // An empty value removes the variable.
    ::_putenv_s(name.c_str(), "");
}

void reloadTimeZone() {
    // The runtime reads a TZ with a summer-time name as an hour ahead in summer by its summer-time
    // shift, which _tzset takes from the system's zone when TZ is empty and otherwise leaves as it
    // was: after the system's zone without summer time, no shift at all. A fresh process starts
    // with the hour, and so each test's zone starts from it again.
    _dstbias = -3600;
    ::_tzset();
}

std::optional<unsigned> permissionBits(const std::string&) {
    return std::nullopt;
}

ScopedStdin::ScopedStdin(const std::string& text) {
    int fds[2];
    // The pipe holds the whole text, so the write ends before anything reads.
    const unsigned size = static_cast<unsigned>(text.size()) + 4096;
    EXPECT_EQ(::_pipe(fds, size, _O_BINARY | _O_NOINHERIT), 0);
    EXPECT_EQ(::_write(fds[1], text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    ::_close(fds[1]);
    saved_ = ::_dup(0);
    ::_dup2(fds[0], 0);
    ::_close(fds[0]);
}

ScopedStdin::~ScopedStdin() {
    ::_dup2(saved_, 0);
    ::_close(saved_);
}

}  // namespace testing_support
