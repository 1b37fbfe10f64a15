#include "support/RefusingTlsServer.h"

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

// Requires a client certificate and fails its check with *verifyError.
SSL_CTX* refusingContext(const std::string& certificate, const std::string& key, int maxVersion,
                         int* verifyError) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_set_max_proto_version(context, maxVersion) != 1) {
        SSL_CTX_free(context);
        throw std::runtime_error("RefusingTlsServer: unusable certificate or key");
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(context, failCheck, verifyError);
    return context;
}

}  // namespace

RefusingTlsServer::RefusingTlsServer(int verifyError, const std::string& certificate, const std::string& key,
                                     int maxVersion)
    : verifyError_(verifyError),
      context_(refusingContext(certificate, key, maxVersion, &verifyError_)),
      loop_([this](int connection) { serve(connection); }) {}

void RefusingTlsServer::serve(int connection) const {
    SSL* ssl = SSL_new(context_.get());
    if (ssl != nullptr && SSL_set_fd(ssl, connection) == 1) {
        // Fails at the client's certificate, its alert sent.
        SSL_accept(ssl);
        ::shutdown(connection, SHUT_WR);
        drain(connection);
    }
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace velk::test
