/*
 * Serves each loopback connection by closing it, either at once or after a TLS handshake that
 * demanded a verified client certificate. serverContext builds the one SSL_CTX, and serve handles
 * each accepted connection, counting completed handshakes in completed_.
 */
#include "support/ClosingTlsServer.h"

#include <sys/socket.h>

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velk::test {

namespace {

SSL_CTX* serverContext(const std::string& certificate, const std::string& key, const std::string& trusted,
                       int maxVersion, bool withoutTickets) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // Any setup step that fails throws. A maxVersion of 0 skips the cap and keeps OpenSSL's
    // default version range.
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(context, trusted.c_str(), nullptr) != 1 ||
        (maxVersion != 0 && SSL_CTX_set_max_proto_version(context, maxVersion) != 1)) {
        SSL_CTX_free(context);
        throw std::runtime_error("ClosingTlsServer: unusable certificate, key or trusted file");
    }
    // With these flags, a client with no certificate, or with one that does not chain to trusted,
    // fails the handshake, so completed_ counts only verified clients.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (withoutTickets) {
        // With zero tickets, a TLS 1.3 handshake ends without the server sending any session
        // tickets.
        SSL_CTX_set_num_tickets(context, 0);
    }
    return context;
}

}  // namespace

ClosingTlsServer::ClosingTlsServer(When when, const std::string& certificate, const std::string& key,
                                   const std::string& trusted, int maxVersion)
    : when_(when),
      context_(when == When::BeforeTls ? nullptr
                                       : serverContext(certificate, key, trusted, maxVersion,
                                                       when == When::AfterHandshakeWithoutTicket)),
      loop_([this](int connection) { serve(connection); }) {}

void ClosingTlsServer::serve(int connection) {
    if (when_ == When::BeforeTls) {
        return;  // closed as it goes
    }
    SSL* ssl = SSL_new(context_.get());
    if (ssl != nullptr && SSL_set_fd(ssl, connection) == 1 && SSL_accept(ssl) == 1) {
        ++completed_;
        // The request is read, so the close is a clean one and not a
        // reset that could drop what was sent before it.
        char request[4096];
        SSL_read(ssl, request, sizeof request);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Clears this thread's OpenSSL error queue so that a failed handshake leaves nothing behind
    // for the next connection.
    ERR_clear_error();
}

}  // namespace velk::test
