// The client's byte stream to the broker: WebSocket over TCP or TLS, or plain TCP. Internal to
// the mqtt module; every call runs on the client's event-loop thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/base.h"

namespace mqtt {

struct Url {
    enum class Scheme { Ws, Wss, Tcp } scheme = Scheme::Ws;
    std::string host;  // without brackets
    std::string port;
    std::string path;  // WebSocket only; "/" when the URL has none
    std::string authority() const;
};

base::Result<Url> parseUrl(const std::string& url);

class Transport {
  public:
    virtual ~Transport() = default;
    // Name lookup, TCP connection (TCP_NODELAY), TLS handshake, WebSocket handshake.
    virtual boost::asio::awaitable<base::Error> open() = 0;
    // Some bytes of the stream (of one or more WebSocket frames); 0 bytes only with an error.
    virtual boost::asio::awaitable<base::Error> readSome(boost::asio::mutable_buffer into,
                                                         std::size_t* got) = 0;
    // One MQTT packet: one binary WebSocket message.
    virtual boost::asio::awaitable<base::Error> write(std::string_view packet) = 0;
    // The closing handshake (WebSocket close, TLS shutdown).
    virtual boost::asio::awaitable<void> close() = 0;
    // Ends every operation under way at once: the socket is closed.
    virtual void abort() = 0;
};

// `tls` is used for wss:// only and must outlive the transport.
std::unique_ptr<Transport> makeTransport(boost::asio::io_context& io, const Url& url,
                                         boost::asio::ssl::context& tls);

// A TLS client context: the platform's trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured, as
// OpenSSL's default paths do), peer verification on.
void configureTls(boost::asio::ssl::context& tls);

}  // namespace mqtt
