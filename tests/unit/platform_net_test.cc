// The platform's sockets against Asio's: the nudge of a wait on one, and the dial.
#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "platform/platform.h"
#include "test_support.h"

namespace {

namespace ip = boost::asio::ip;
using Socket = ip::tcp::socket;

const ip::tcp::endpoint kAnyLoopbackPort(ip::address_v4::loopback(), 0);

// The handle the seam uses for a socket, and a socket for the handle the seam gives.
int handleOf(Socket& socket) {
    return static_cast<int>(socket.native_handle());
}
Socket adopt(boost::asio::io_context& io, int handle) {
    return Socket(io, ip::tcp::v4(), static_cast<Socket::native_handle_type>(handle));
}

// Both ends of a TCP connection over 127.0.0.1.
std::pair<Socket, Socket> connectedPair(boost::asio::io_context& io) {
    ip::tcp::acceptor listener(io, kAnyLoopbackPort);
    Socket waited(io), other(io);
    waited.connect(listener.local_endpoint());
    listener.accept(other);
    return {std::move(waited), std::move(other)};
}

}  // namespace

// Every limit is an hour: a wait that a nudge or a ready socket does not end hangs the test.
TEST(Nudge, ANotifyOrAReadySocketEndsTheWait) {
    constexpr std::chrono::hours kNever{1};
    platform::Nudge nudge;
    nudge.notify();
    nudge.notify();
    EXPECT_FALSE(nudge.wait(kNever)) << "notified before the wait";

    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        nudge.notify();
    });
    EXPECT_FALSE(nudge.wait(kNever)) << "notified during the wait";
    notifier.join();

    boost::asio::io_context io;
    auto [waited, other] = connectedPair(io);
    EXPECT_FALSE(nudge.wait(std::chrono::milliseconds(0), handleOf(waited)))
        << "nothing to read yet";
    EXPECT_TRUE(nudge.wait(kNever, handleOf(waited), platform::Nudge::Ready::ToWrite));
    ASSERT_EQ(boost::asio::write(other, boost::asio::buffer("x", 1)), 1u);
    EXPECT_TRUE(nudge.wait(kNever, handleOf(waited)));
    other.close();
    char c;
    ASSERT_EQ(waited.read_some(boost::asio::buffer(&c, 1)), 1u);
    EXPECT_TRUE(nudge.wait(kNever, handleOf(waited))) << "hung up";
}

TEST(DialTcp, ConnectsOrSaysWhyNot) {
    boost::asio::io_context io;
    ip::tcp::acceptor listener(io, kAnyLoopbackPort);
    const int listeningPort = listener.local_endpoint().port();
    Socket bound(io);  // taken, so nobody else listens there
    bound.open(ip::tcp::v4());
    bound.bind(kAnyLoopbackPort);
    const int closedPort = bound.local_endpoint().port();
    platform::Nudge nudge;
    const auto never = [] { return false; };

    std::string err;
    constexpr int kBuffer = 100000;  // below the system's cap, wherever it is
    auto fd = platform::dialTcp("127.0.0.1", std::to_string(listeningPort), kBuffer,
                                std::chrono::seconds(10), nudge, never, &err);
    ASSERT_TRUE(fd) << err;
    Socket dialled = adopt(io, *fd);
    ip::tcp::no_delay noDelay;
    dialled.get_option(noDelay);
    EXPECT_TRUE(noDelay.value()) << "small writes are not held back";
    boost::asio::socket_base::receive_buffer_size buffer;
    dialled.get_option(buffer);
    // As it was asked for: Linux reports twice that, for its overhead, and Asio halves it back.
    EXPECT_EQ(buffer.value(), kBuffer);
    Socket accepted(io);
    listener.accept(accepted);
    EXPECT_EQ(boost::asio::write(dialled, boost::asio::buffer("x", 1)), 1u);
    char c = 0;
    EXPECT_EQ(accepted.read_some(boost::asio::buffer(&c, 1)), 1u);
    EXPECT_EQ(c, 'x');

    fd = platform::dialTcp("127.0.0.1", std::to_string(closedPort), 0, std::chrono::seconds(10),
                           nudge, never, &err);
    EXPECT_FALSE(fd);
    EXPECT_THAT(err, testing_support::systemMessage(
                         "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: ",
                         "Connection refused"));
}
