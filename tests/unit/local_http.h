// A small HTTP server on 127.0.0.1 for the transport tests. It serves one connection at a time
// on a thread of its own, reads a request's head and answers with whatever the test's function
// returns for the path, closing the connection after it. An answer of nullopt holds the
// connection open, unanswered, until the server is destroyed: a server that never replies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "base/base.h"

namespace testing_support {

class LocalHttpServer {
  public:
    using Answer = std::function<std::optional<std::string>(const std::string& path)>;

    explicit LocalHttpServer(Answer answer) : answer_(std::move(answer)) {
        namespace ip = boost::asio::ip;
        const ip::tcp::endpoint loopback(ip::address_v4::loopback(), 0);
        boost::system::error_code ec;
        if (acceptor_.open(loopback.protocol(), ec) || acceptor_.bind(loopback, ec) ||
            acceptor_.listen(16, ec)) {
            throw base::Fault("local HTTP server could not start: " + ec.message());
        }
        port_ = acceptor_.local_endpoint().port();
        acceptNext();
        thread_ = std::thread([this] { io_.run(); });
    }

    // The connections, held ones included, close with the server.
    ~LocalHttpServer() {
        io_.stop();
        thread_.join();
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
    using Socket = boost::asio::ip::tcp::socket;

    // One connection's socket, what was read of it and the reply under way. Everything below runs
    // on the server's thread.
    struct Connection {
        explicit Connection(boost::asio::io_context& io) : socket(io), sendLimit(io) {}
        Socket socket;
        boost::asio::streambuf head;
        std::string reply;
        boost::asio::steady_timer sendLimit;
    };

    void acceptNext() {
        auto conn = std::make_shared<Connection>(io_);
        acceptor_.async_accept(conn->socket, [this, conn](boost::system::error_code ec) {
            if (ec) {
                return;  // the server is going away
            }
            boost::asio::async_read_until(
                conn->socket, conn->head, "\r\n\r\n",
                [this, conn](boost::system::error_code ec, std::size_t headBytes) {
                    if (ec) {
                        acceptNext();  // the connection ended before a whole head
                        return;
                    }
                    answer(conn, headBytes);
                });
        });
    }

    void answer(const std::shared_ptr<Connection>& conn, std::size_t headBytes) {
        const auto data = conn->head.data();
        const std::string head(
            boost::asio::buffers_begin(data),
            boost::asio::buffers_begin(data) + static_cast<std::ptrdiff_t>(headBytes));
        const std::size_t start = head.find(' ') + 1;
        const std::string path = head.substr(start, head.find(' ', start) - start);
        {
            base::MutexLock lock(mu_);
            paths_.push_back(path);
        }
        seen_.notify_all();
        std::optional<std::string> reply = answer_(path);
        if (!reply) {
            held_.push_back(std::move(conn->socket));
            acceptNext();
            return;
        }
        conn->reply = std::move(*reply);
        // A client that stops reading makes the send fail rather than block for ever.
        conn->sendLimit.expires_after(std::chrono::seconds(5));
        conn->sendLimit.async_wait([conn](boost::system::error_code ec) {
            if (!ec) {
                conn->socket.close();
            }
        });
        boost::asio::async_write(conn->socket, boost::asio::buffer(conn->reply),
                                 [this, conn](boost::system::error_code, std::size_t) {
                                     conn->sendLimit.cancel();
                                     conn->socket.close();
                                     acceptNext();
                                 });
    }

    Answer answer_;
    boost::asio::io_context io_;  // first made, last gone: every socket below belongs to it
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    int port_ = 0;
    std::vector<Socket> held_;  // the server thread's own until it is joined
    base::Mutex mu_;
    std::condition_variable_any seen_;
    std::vector<std::string> paths_ GUARDED_BY(mu_);
    std::thread thread_;
};

}  // namespace testing_support
