// The transports: WebSocket (Beast) over TCP or TLS (Asio's OpenSSL stream, in transport_tls.cc),
// and plain TCP. Every failure is returned in words: which step failed, against which address,
// and why.
#include "mqtt/websocket.h"

namespace mqtt {
namespace detail {

asio::awaitable<base::Error> connectTcp(tcp::resolver& resolver, tcp::socket& socket,
                                        const Url& url) {
    boost::system::error_code cerr;
    boost::system::error_code literal;
    // An error in `literal` is no failure, it only says the host is a name and sends it to the
    // lookup below. For an address, the conversion of the port relies on parseUrl having let
    // through nothing but 1 to 65535.
    const auto address = asio::ip::make_address(url.host, literal);
    if (!literal) {
        // No lookup for an address: Asio would start a resolver thread for it.
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoi(url.port)));
        std::tie(cerr) = co_await socket.async_connect(endpoint, kAwait);
    } else {
        auto [rerr, endpoints] = co_await resolver.async_resolve(url.host, url.port, kAwait);
        if (rerr) {
            co_return base::Error(fmt::format("cannot resolve {}: {}", url.host, rerr.message()));
        }
        // Tries the resolved endpoints in turn until one accepts, so `cerr` is set only when none
        // did.
        std::tie(cerr, std::ignore) = co_await asio::async_connect(socket, endpoints, kAwait);
    }
    if (cerr) {
        co_return base::Error(
            fmt::format("cannot connect to {}: {}", url.authority(), cerr.message()));
    }
    // A reply written soon after a received message would otherwise wait for the broker's
    // delayed acknowledgement of the previous segment.
    boost::system::error_code ignored;
    // A refusal is ignored: the connection works without the option, only with more delay.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return base::Error{};
}

// Puts a failed handshake into words. The order of the tests matters, because the HTTP
// end_of_stream error shares its category with the parser errors tested after it.
base::Error handshakeFailure(const Url& url, const boost::system::error_code& err,
                             const websocket::response_type& response) {
    const std::string where = url.authority() + url.path;
    // Here an HTTP answer was read but did not complete the upgrade, a 404 for instance, so its
    // status is worth reporting. The other branches have no usable answer and leave `response`
    // out.
    if (err == websocket::condition::handshake_failed) {
        return base::Error(fmt::format("WebSocket handshake with {} failed: {} (HTTP {})", where,
                                       err.message(), response.result_int()));
    }
    if (err == beast::http::error::end_of_stream || err == asio::error::eof ||
        err == asio::error::connection_reset) {
        return base::Error(fmt::format(
            "WebSocket handshake with {} failed: the broker closed the connection without "
            "answering ({})",
            where, err.message()));
    }
    // bad_version merely supplies the category: any error of Beast's HTTP parser matches, not just
    // a wrong version.
    if (err.category() ==
        beast::http::make_error_code(beast::http::error::bad_version).category()) {
        return base::Error(
            fmt::format("WebSocket handshake with {} failed: the broker's answer is not HTTP ({})",
                        where, err.message()));
    }
    return base::Error(fmt::format("WebSocket handshake with {} failed, no answer came: {}", where,
                                   err.message()));
}

// Checks an answer that completed the upgrade. WebSocket lets a server select only what the client
// offered, so an extension or a foreign subprotocol ends the attempt. An answer that names no
// subprotocol is accepted.
base::Error checkHandshakeAnswer(const Url& url, const websocket::response_type& response) {
    const auto refuse = [&](std::string_view what) {
        return base::Error(fmt::format(
            "WebSocket handshake with {}{} failed: the broker's answer names {}, which the "
            "terminal did not ask for",
            url.authority(), url.path, what));
    };
    // A field that is absent reads as empty, so no separate test for its presence is needed.
    const auto extensions = response[beast::http::field::sec_websocket_extensions];
    if (!extensions.empty()) {
        return refuse(
            fmt::format("the extension \"{}\"",
                        base::loggable(std::string_view(extensions.data(), extensions.size()))));
    }
    const auto protocol = response[beast::http::field::sec_websocket_protocol];
    if (!protocol.empty() && protocol != "mqtt") {
        return refuse(
            fmt::format("the subprotocol \"{}\"",
                        base::loggable(std::string_view(protocol.data(), protocol.size()))));
    }
    return {};
}

std::string closedByBroker(const websocket::close_reason& reason) {
    // No status code came with the close, so there is no number to show.
    if (reason.code == websocket::close_code::none) {
        return "the broker closed the connection";
    }
    std::string text = fmt::format("the broker closed the connection (WebSocket close code {}",
                                   static_cast<unsigned>(reason.code));
    // The reason is text chosen by the broker, hence the pass through base::loggable before it
    // joins the message. Code 1001 with reason "bye" ends as: (WebSocket close code 1001, reason
    // "bye").
    if (!reason.reason.empty()) {
        text += ", reason \"" +
                base::loggable(std::string_view(reason.reason.data(), reason.reason.size())) + "\"";
    }
    return text + ")";
}

}  // namespace detail

namespace {

using namespace detail;

// Carries MQTT packets directly on the TCP stream, without framing; the URL's path plays no part.
class TcpTransport final : public Transport {
  public:
    TcpTransport(asio::io_context& io, Url url)
        : url_(std::move(url)), resolver_(io), socket_(io) {}

    asio::awaitable<base::Error> open() override {
        co_return co_await connectTcp(resolver_, socket_, url_);
    }

    // A read may end in the middle of a packet or span several; putting packets together is left
    // to the caller.
    asio::awaitable<base::Error> readSome(asio::mutable_buffer into, std::size_t* got) override {
        auto [err, n] = co_await socket_.async_read_some(into, kAwait);
        *got = n;
        if (err) {
            co_return base::Error(err == asio::error::eof ? "the broker closed the connection"
                                                          : err.message());
        }
        co_return base::Error{};
    }

    asio::awaitable<base::Error> write(std::string_view packet) override {
        // async_write goes on until the whole packet is sent. It holds only a view, so the caller
        // must keep the bytes alive until then, and must not start a second write meanwhile, or
        // the two packets could mix on the stream.
        auto [err, n] =
            co_await asio::async_write(socket_, asio::buffer(packet.data(), packet.size()), kAwait);
        if (err) {
            co_return base::Error(err.message());
        }
        co_return base::Error{};
    }

    asio::awaitable<void> close() override {
        boost::system::error_code ignored;
        // Closes the sending half only: the broker sees the end of the stream, while bytes it
        // still sends can be read. Nothing is waited for.
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    }

    void abort() override {
        // Closing the socket does not reach a name lookup, so the resolver is cancelled as well.
        // The operations under way then complete with an error, which their coroutines return.
        resolver_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

  private:
    Url url_;
    tcp::resolver resolver_;
    tcp::socket socket_;
};

}  // namespace

std::string Url::authority() const {
    // A colon in the host means an IPv6 address, whose brackets parseUrl took off: "::1" with port
    // 1883 gives "[::1]:1883".
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

base::Result<Url> parseUrl(const std::string& text) {
    using R = base::Result<Url>;
    Url url;
    std::string_view rest = text;
    const std::pair<std::string_view, Url::Scheme> schemes[] = {
        {"ws://", Url::Scheme::Ws}, {"wss://", Url::Scheme::Wss}, {"mqtt://", Url::Scheme::Tcp}};
    bool known = false;
    for (const auto& [prefix, scheme] : schemes) {
        if (rest.substr(0, prefix.size()) == prefix) {
            url.scheme = scheme;
            rest.remove_prefix(prefix.size());
            known = true;
            break;
        }
    }
    if (!known) {
        return R::failure(base::Error("unsupported broker address " + text));
    }
    // Without a slash, `slash` is npos and the substr below takes all that is left as the
    // authority.
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return R::failure(base::Error("malformed broker address " + text));
        }
        // Stored bare, because make_address and the resolver take the address without brackets.
        url.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() == ':') {
            port = after.substr(1);
        } else if (!after.empty()) {
            return R::failure(base::Error("malformed broker address " + text));
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (port.empty()) {
        port = url.scheme == Url::Scheme::Wss  ? "443"
               : url.scheme == Url::Scheme::Ws ? "80"
                                               : "1883";
    }
    // Five digits at most keep the value at or below 99999, so std::stoi cannot overflow. The ||
    // below stops before the conversion when this test fails; "70000" passes here and is turned
    // away by the range check.
    const bool digits =
        port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (url.host.empty() || !digits || std::stoi(std::string(port)) < 1 ||
        std::stoi(std::string(port)) > 65535) {
        return R::failure(base::Error("malformed broker address " + text));
    }
    url.port = std::string(port);
    return {std::move(url), {}};
}

std::unique_ptr<Transport> makeTransport(asio::io_context& io, const Url& url,
                                         asio::ssl::context& tls) {
    switch (url.scheme) {
        case Url::Scheme::Wss:
            return detail::makeTlsTransport(io, url, tls);
        case Url::Scheme::Tcp:
            return std::make_unique<TcpTransport>(io, url);
        case Url::Scheme::Ws:
            break;
    }
    return std::make_unique<WebSocketTransport<beast::tcp_stream>>(io, url);
}

}  // namespace mqtt
