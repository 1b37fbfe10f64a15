#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace velk::core::infra::http {

// What the TLS exchanges of one transfer showed, for telling a person why it
// failed: libcurl tells most failures only as "SSL connect error" or as a
// failed receive. Watches the latest handshake of every connection made
// from the contexts it is attached to, from its ClientHello on: what the
// server answered, whether it asked for the client's certificate, whether
// the client signed with it (it sends an empty certificate when it has no
// signature scheme the server takes), whether the server went on afterwards
// (its Finished at TLS 1.2, a session ticket at TLS 1.3, where the server
// judges the certificate after the client's side of the handshake is done),
// and the fatal alert the server sent.
class HandshakeWatch {
public:
    // How a failed transfer's TLS exchange ended.
    enum class End {
        None,  // nothing the watch can tell more than libcurl
        // A ClientHello went out and nothing of TLS came back: the server
        // closed before TLS, or does not speak it (plain HTTP).
        NotTls,
        // The server's fatal alert answered the ClientHello: no protocol
        // version or cipher suite it takes.
        HelloRefused,
        // The server asked for the certificate, and the client had no
        // signature scheme it takes: an empty certificate went.
        NoSchemeInCommon,
        // A fatal alert came after the client signed with its certificate and
        // before the server went on: the server refused the certificate.
        CertificateRefused,
        // The server ended the connection after the handshake, with no alert:
        // having taken the certificate, or judging it without a word, or on a
        // connection kept from an earlier transfer.
        ConnectionEnded,
    };

    HandshakeWatch() = default;
    // Contexts point at the watch.
    HandshakeWatch(const HandshakeWatch&) = delete;
    HandshakeWatch& operator=(const HandshakeWatch&) = delete;

    // For libcurl's context of each new connection, before its handshake.
    void attach(SSL_CTX* context);
    // Before each transfer.
    void reset();

    // For a transfer that ended with result (responded: a response status
    // was received).
    End endOf(CURLcode result, bool responded) const;
    // The client signed with its certificate in the latest handshake.
    bool certificateSigned() const { return certificateSigned_; }
    // The server went on after the signed certificate: it took it.
    bool certificateTaken() const { return certificateTaken_; }
    // The server's fatal alert ("unknown CA"); empty when none came.
    std::string alertText() const;
    // The signature schemes the server's certificate request named, by
    // their TLS names ("rsa_pss_rsae_sha256"), for a log line.
    std::string serverSchemes() const;

private:
    static void onInfo(const SSL* ssl, int where, int value);
    void startHandshake();

    bool helloSent_ = false;
    bool serverAnswered_ = false;  // a ServerHello came
    bool certificateAsked_ = false;
    bool certificateSigned_ = false;
    bool certificateTaken_ = false;
    // The first fatal alert of the handshake, and how far it had come then.
    int alert_ = -1;
    bool alertBeforeAnswer_ = false;
    bool alertAfterSignature_ = false;
    bool alertAfterTaken_ = false;
    std::vector<std::uint16_t> serverSchemes_;
};

}  // namespace velk::core::infra::http
