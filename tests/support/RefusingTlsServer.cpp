#include "support/RefusingTlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace velk::test {

namespace {

// In place of the chain's verification: the error the server was made with.
int failCheck(X509_STORE_CTX* store, void* error) {
    X509_STORE_CTX_set_error(store, *static_cast<const int*>(error));
    return 0;
}

// Reads what the client still sends until it closes, so the close that
// follows is no reset that could drop the alert before the client read it.
void drain(int fd) {
    char bytes[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // Bounded only against a client that never closes.
        if (::poll(&entry, 1, 30000) <= 0 || ::recv(fd, bytes, sizeof bytes, 0) <= 0) {
            return;
        }
    }
}

}  // namespace

RefusingTlsServer::RefusingTlsServer(int verifyError, const std::string& certificate, const std::string& key,
                                     int maxVersion)
    : verifyError_(verifyError), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    context_ = context;
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_set_max_proto_version(context, maxVersion) != 1) {
        SSL_CTX_free(context);
        throw std::runtime_error("RefusingTlsServer: unusable certificate or key");
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(context, failCheck, &verifyError_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        SSL_CTX_free(context);
        throw std::runtime_error("RefusingTlsServer: no loopback listener");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RefusingTlsServer::~RefusingTlsServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void RefusingTlsServer::serve() {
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
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        if (ssl != nullptr && SSL_set_fd(ssl, connection.get()) == 1) {
            // Fails at the client's certificate, its alert sent.
            SSL_accept(ssl);
            ::shutdown(connection.get(), SHUT_WR);
            drain(connection.get());
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
}

}  // namespace velk::test
