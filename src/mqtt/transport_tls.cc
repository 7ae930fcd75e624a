// The wss:// transport: WebSocket over Asio's OpenSSL stream, with OpenSSL's own host-name check,
// so a refused certificate fails the handshake with its verification result.
#include <cstdlib>

#include "mqtt/websocket.h"
#include "platform/platform.h"

namespace mqtt {
namespace detail {

// OpenSSL compares the leaf certificate with the name (or the IP address) during the handshake,
// so a mismatch fails it with its own verification result.
base::Error prepareTls(SSL* ssl, const Url& url) {
    boost::system::error_code notAddress;
    asio::ip::make_address(url.host, notAddress);
    if (!notAddress) {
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
                        failedCertificate.empty() ? "" : ", certificate " + failedCertificate),
            base::ErrorKind::Certificate);
    }
    return base::Error(
        fmt::format("TLS handshake with {} failed: {}", url.authority(), ec.message()));
}

std::unique_ptr<Transport> makeTlsTransport(asio::io_context& io, const Url& url,
                                            asio::ssl::context& tls) {
    return std::make_unique<WebSocketTransport<beast::ssl_stream<beast::tcp_stream>>>(io, url, tls);
}

}  // namespace detail

void configureTls(boost::asio::ssl::context& tls) {
    boost::system::error_code ec;
    // A trust file named by SSL_CERT_FILE that cannot be read leaves the store empty: every
    // handshake then fails verification and says so.
    tls.set_default_verify_paths(ec);
    // Where the system keeps its trust anchors apart from OpenSSL's paths (Windows), they are
    // added unless the environment names others.
    if (std::getenv("SSL_CERT_FILE") == nullptr && std::getenv("SSL_CERT_DIR") == nullptr) {
        X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
        for (const std::string& der : platform::systemRootCertificates()) {
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
                X509_STORE_add_cert(store, cert);
                X509_free(cert);
            }
        }
    }
    tls.set_verify_mode(boost::asio::ssl::verify_peer, ec);
}

}  // namespace mqtt
