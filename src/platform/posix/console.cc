/*
 * Writes whole buffers to the console and reads it one byte at a time, with a way to break off a
 * waiting read. A pipe shared through interruptFd links the two sides: readStdinByte polls it
 * beside standard input, and interruptConsoleInput writes to it. The byte stays in the pipe, so an
 * interrupt is permanent for the process.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/platform.h"

namespace platform {

void writeAll(Stream stream, std::string_view bytes) {
    const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // a closed console is not worth failing for
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Fills closed standard descriptors, since a file opened later would otherwise get such a number
// and receive console output.
void ensureStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open returns the lowest free number, and going upwards from 0 means that is normally
            // fd itself.
            int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
}

namespace {

// Made readable (and never drained) by interruptConsoleInput, so a read waiting for the console
// and every later one give up.
int interruptFd(bool write) {
    static int fds[2] = {-1, -1};
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            fds[0] = fds[1] = -1;
        }
    });
    // Both ends are -1 if the pipe could not be made; reads then wait on standard input alone.
    return fds[write ? 1 : 0];
}

}  // namespace

void interruptConsoleInput() {
    const unsigned char b = 1;
    [[maybe_unused]] ssize_t n = ::write(interruptFd(true), &b, 1);
}

std::optional<unsigned char> readStdinByte() {
    unsigned char c = 0;
    for (;;) {
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interruptFd(false), POLLIN, 0}};
        if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        // Tested before the read, so an interrupt wins even when input is waiting.
        if (fds[1].revents != 0) {
            return std::nullopt;
        }
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            return c;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of input and a read error look the same to the caller.
        return std::nullopt;
    }
}

}  // namespace platform
