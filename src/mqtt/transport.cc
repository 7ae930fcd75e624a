// The transports: WebSocket (Beast) over TCP or TLS (Asio's OpenSSL stream), and plain TCP.
// Every failure is returned in words: which step failed, against which address, and why.
#include "mqtt/transport.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "mqtt/mqtt.h"

namespace mqtt {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The message of every certificate failure starts so; isCertificateFailure looks for it.
constexpr std::string_view kCertificatePrefix = "certificate verify failed: ";

bool isIpLiteral(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Resolves the URL's host and connects to the first address that answers.
asio::awaitable<base::Error> connectTcp(tcp::resolver& resolver, tcp::socket& socket,
                                        const Url& url) {
    boost::system::error_code cerr;
    boost::system::error_code literal;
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
        std::tie(cerr, std::ignore) = co_await asio::async_connect(socket, endpoints, kAwait);
    }
    if (cerr) {
        co_return base::Error(
            fmt::format("cannot connect to {}: {}", url.authority(), cerr.message()));
    }
    // A reply written soon after a received message would otherwise wait for the broker's
    // delayed acknowledgement of the previous segment.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return base::Error{};
}

// SNI and the host-name check: OpenSSL compares the leaf certificate with the name (or the IP
// address) during the handshake, so a mismatch fails it with its own verification result.
base::Error prepareTls(SSL* ssl, const Url& url) {
    if (isIpLiteral(url.host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
            return base::Error("cannot set the TLS peer address");
        }
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 ||
        SSL_set1_host(ssl, url.host.c_str()) != 1) {
        return base::Error("cannot set the TLS server name");
    }
    return {};
}

// "subject (depth N)" of the first certificate of the chain that failed a check.
std::string describeFailedCertificate(X509_STORE_CTX* ctx) {
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    if (cert == nullptr) {
        return "";
    }
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    return fmt::format("{} (depth {})", subject, X509_STORE_CTX_get_error_depth(ctx));
}

base::Error tlsFailure(SSL* ssl, const Url& url, const boost::system::error_code& ec,
                       const std::string& failedCertificate) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        return base::Error(
            fmt::format("TLS handshake with {} failed: {}{}{}", url.authority(), kCertificatePrefix,
                        X509_verify_cert_error_string(verify),
                        failedCertificate.empty() ? "" : ", certificate " + failedCertificate));
    }
    return base::Error(
        fmt::format("TLS handshake with {} failed: {}", url.authority(), ec.message()));
}

template <class Next>
class WebSocketTransport final : public Transport {
  public:
    template <class... Args>
    WebSocketTransport(asio::io_context& io, Url url, Args&... args)
        : url_(std::move(url)), resolver_(io), ws_(io, args...) {}

    asio::awaitable<base::Error> open() override {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        if (auto err = co_await connectTcp(resolver_, socket, url_)) {
            co_return err;
        }
        if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
            SSL* ssl = ws_.next_layer().native_handle();
            if (auto err = prepareTls(ssl, url_)) {
                co_return err;
            }
            std::string failedCertificate;
            ws_.next_layer().set_verify_callback(
                [&failedCertificate](bool preverified, asio::ssl::verify_context& ctx) {
                    if (!preverified && failedCertificate.empty()) {
                        failedCertificate = describeFailedCertificate(ctx.native_handle());
                    }
                    return preverified;
                });
            auto [herr] =
                co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
            if (herr) {
                co_return tlsFailure(ssl, url_, herr, failedCertificate);
            }
        }
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::sec_websocket_protocol, "mqtt");
            req.set(beast::http::field::user_agent, "wol-terminal");
        }));
        ws_.binary(true);
        ws_.read_message_max(0);  // the MQTT reader bounds what it keeps
        websocket::response_type response;
        auto [werr] = co_await ws_.async_handshake(response, url_.authority(), url_.path, kAwait);
        if (werr) {
            std::string status;
            if (response.result_int() != 0) {
                status = fmt::format(" (HTTP {})", response.result_int());
            }
            co_return base::Error(fmt::format("WebSocket handshake with {}{} failed: {}{}",
                                              url_.authority(), url_.path, werr.message(), status));
        }
        co_return base::Error{};
    }

    asio::awaitable<base::Error> readSome(asio::mutable_buffer into, std::size_t* got) override {
        auto [err, n] = co_await ws_.async_read_some(into, kAwait);
        *got = n;
        if (err) {
            co_return base::Error(err == websocket::error::closed
                                      ? "the broker closed the connection"
                                      : err.message());
        }
        co_return base::Error{};
    }

    asio::awaitable<base::Error> write(std::string_view packet) override {
        auto [err, n] =
            co_await ws_.async_write(asio::buffer(packet.data(), packet.size()), kAwait);
        if (err) {
            co_return base::Error(err.message());
        }
        co_return base::Error{};
    }

    asio::awaitable<void> close() override {
        if (ws_.is_open()) {
            co_await ws_.async_close(websocket::close_code::normal, kAwait);
        }
    }

    void abort() override {
        resolver_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

  private:
    Url url_;
    tcp::resolver resolver_;
    websocket::stream<Next> ws_;
};

class TcpTransport final : public Transport {
  public:
    TcpTransport(asio::io_context& io, Url url)
        : url_(std::move(url)), resolver_(io), socket_(io) {}

    asio::awaitable<base::Error> open() override {
        co_return co_await connectTcp(resolver_, socket_, url_);
    }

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
        auto [err, n] =
            co_await asio::async_write(socket_, asio::buffer(packet.data(), packet.size()), kAwait);
        if (err) {
            co_return base::Error(err.message());
        }
        co_return base::Error{};
    }

    asio::awaitable<void> close() override {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    }

    void abort() override {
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
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return R::failure(base::Error("malformed broker address " + text));
        }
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
            return std::make_unique<WebSocketTransport<beast::ssl_stream<beast::tcp_stream>>>(
                io, url, tls);
        case Url::Scheme::Tcp:
            return std::make_unique<TcpTransport>(io, url);
        case Url::Scheme::Ws:
            break;
    }
    return std::make_unique<WebSocketTransport<beast::tcp_stream>>(io, url);
}

void configureTls(asio::ssl::context& tls) {
    boost::system::error_code ec;
    // A trust file named by SSL_CERT_FILE that cannot be read leaves the store empty: every
    // handshake then fails verification and says so.
    tls.set_default_verify_paths(ec);
    tls.set_verify_mode(asio::ssl::verify_peer, ec);
}

bool isCertificateFailure(const base::Error& err) {
    for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
        if (e->message().find(kCertificatePrefix) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace mqtt
