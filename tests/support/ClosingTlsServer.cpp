#include "support/ClosingTlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velk::test {

namespace {

SSL_CTX* serverContext(const std::string& certificate, const std::string& key, const std::string& trusted,
                       int maxVersion) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(context, trusted.c_str(), nullptr) != 1 ||
        (maxVersion != 0 && SSL_CTX_set_max_proto_version(context, maxVersion) != 1)) {
        SSL_CTX_free(context);
        throw std::runtime_error("ClosingTlsServer: unusable certificate, key or trusted file");
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return context;
}

}  // namespace

ClosingTlsServer::ClosingTlsServer(When when, const std::string& certificate, const std::string& key,
                                   const std::string& trusted, int maxVersion)
    : when_(when), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (when != When::BeforeTls) {
        context_ = serverContext(certificate, key, trusted, maxVersion);
        if (when == When::AfterHandshakeWithoutTicket) {
            SSL_CTX_set_num_tickets(static_cast<SSL_CTX*>(context_), 0);
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        SSL_CTX_free(static_cast<SSL_CTX*>(context_));
        throw std::runtime_error("ClosingTlsServer: no loopback listener");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ClosingTlsServer::~ClosingTlsServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void ClosingTlsServer::serve() {
    while (!stopping_) {
        // Woken by a caller, or by the shutdown that stops the server.
        pollfd entry{listener_.get(), POLLIN, 0};
        if (::poll(&entry, 1, -1) < 0) {
            continue;
        }
        const platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (stopping_ || !connection.valid()) {
            continue;
        }
        if (when_ == When::BeforeTls) {
            continue;  // closed as it goes
        }
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        if (ssl != nullptr && SSL_set_fd(ssl, connection.get()) == 1 && SSL_accept(ssl) == 1) {
            ++completed_;
            // The request is read, so the close is a clean one and not a
            // reset that could drop what was sent before it.
            char request[4096];
            SSL_read(ssl, request, sizeof request);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
}

}  // namespace velk::test
