// A small HTTP server on 127.0.0.1 for the transport tests. It serves one connection at a time
// on a thread of its own, reads a request's head and answers with whatever the test's function
// returns for the path, closing the connection after it. An answer of nullopt holds the
// connection open, unanswered, until the server is destroyed: a server that never replies.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"

namespace testing_support {

class LocalHttpServer {
  public:
    using Answer = std::function<std::optional<std::string>(const std::string& path)>;

    explicit LocalHttpServer(Answer answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw base::Fault("local HTTP server could not start");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~LocalHttpServer() {
        [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
        thread_.join();
        for (int fd : held_) {
            ::close(fd);
        }
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Waits until `n` requests have been read, for at most ten seconds; false if they were not.
    bool waitForRequests(int n) {
        base::MutexLock lock(mu_);
        return seen_.wait_for(mu_.native(), std::chrono::seconds(10),
                              [&]() REQUIRES(mu_) { return static_cast<int>(paths_.size()) >= n; });
    }

    // The paths of the requests read so far, in arrival order.
    std::vector<std::string> paths() {
        base::MutexLock lock(mu_);
        return paths_;
    }

    // A whole response with the status line, an exact length and no other headers but `extra`
    // (each line ending in "\r\n").
    static std::string response(const std::string& status, const std::string& body,
                                const std::string& extra = "") {
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    }

  private:
    // Waits for `fd` to be readable; false once the server is being destroyed.
    bool readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n > 0) {
                return (fds[1].revents & POLLIN) == 0;
            }
            if (n < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    void serve() {
        while (readable(listener_)) {
            int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                continue;
            }
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && readable(conn)) {
                ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                head.append(buf, static_cast<size_t>(n));
            }
            if (head.find("\r\n\r\n") == std::string::npos) {
                ::close(conn);
                continue;
            }
            size_t start = head.find(' ') + 1;
            std::string path = head.substr(start, head.find(' ', start) - start);
            {
                base::MutexLock lock(mu_);
                paths_.push_back(path);
            }
            seen_.notify_all();
            std::optional<std::string> reply = answer_(path);
            if (!reply) {
                held_.push_back(conn);
                continue;
            }
            // A client that stops reading makes the send fail rather than block for ever.
            timeval limit{5, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            std::string_view rest = *reply;
            while (!rest.empty()) {
                ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                rest.remove_prefix(static_cast<size_t>(n));
            }
            ::close(conn);
        }
    }

    Answer answer_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::vector<int> held_;  // the server thread's own until it is joined
    base::Mutex mu_;
    std::condition_variable_any seen_;
    std::vector<std::string> paths_ GUARDED_BY(mu_);
    std::thread thread_;
};

}  // namespace testing_support
