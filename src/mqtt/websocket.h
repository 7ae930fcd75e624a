// The WebSocket transport over TCP or TLS, shared by the two files that instantiate it (one each,
// so the two heavy instantiations build in parallel). Internal to the mqtt module.
#pragma once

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
#include "mqtt/transport.h"

namespace mqtt::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The largest message sent in one WebSocket frame, and the write buffer kept per connection.
inline constexpr std::size_t kWriteBufferBytes = 16384;

// What the message of every certificate failure says before the check that failed.
inline constexpr std::string_view kCertificatePrefix = "certificate verify failed: ";

// The handshake's failure in words. Beast fills the response with status 500 before it reads
// one, so a status is named only when the broker's answer was read (and refused).
base::Error handshakeFailure(const Url& url, const boost::system::error_code& err,
                             const websocket::response_type& response);
// A 101 answer may name only what the request offered (RFC 6455 section 4.1): the subprotocol
// "mqtt" and no extension; any other fails the connection, with the header it named.
base::Error checkHandshakeAnswer(const Url& url, const websocket::response_type& response);
// The broker's closing frame in words: its code and reason.
std::string closedByBroker(const websocket::close_reason& reason);

// Resolves the URL's host (an address is used as it is) and connects to the first address that
// answers, with TCP_NODELAY.
asio::awaitable<base::Error> connectTcp(tcp::resolver& resolver, tcp::socket& socket,
                                        const Url& url);
// SNI and the peer's expected name or address, before the TLS handshake.
base::Error prepareTls(SSL* ssl, const Url& url);
// "subject (depth N)" of the first certificate of the chain that failed a check.
std::string describeFailedCertificate(X509_STORE_CTX* ctx);
// The handshake's failure in words: the verification result when the certificate was refused.
base::Error tlsFailure(SSL* ssl, const Url& url, const boost::system::error_code& ec,
                       const std::string& failedCertificate);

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
        // A client masks what it sends in this buffer, and a message larger than the buffer goes
        // out in frames of its size, one write each. Beast's 4096 bytes split every console output
        // message (a 4096-byte chunk in Base64, about 5.6 KB) into two frames and two writes (two
        // TLS records), and the broker puts the frames together again.
        ws_.write_buffer_bytes(kWriteBufferBytes);
        websocket::response_type response;
        auto [werr] = co_await ws_.async_handshake(response, url_.authority(), url_.path, kAwait);
        if (werr) {
            co_return handshakeFailure(url_, werr, response);
        }
        co_return checkHandshakeAnswer(url_, response);
    }

    asio::awaitable<base::Error> readSome(asio::mutable_buffer into, std::size_t* got) override {
        auto [err, n] = co_await ws_.async_read_some(into, kAwait);
        *got = n;
        if (err) {
            co_return base::Error(err == websocket::error::closed ? closedByBroker(ws_.reason())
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

std::unique_ptr<Transport> makeTlsTransport(asio::io_context& io, const Url& url,
                                            asio::ssl::context& tls);

}  // namespace mqtt::detail
