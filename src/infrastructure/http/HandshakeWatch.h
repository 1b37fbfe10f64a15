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
// and the fatal alert the server sent, also one libcurl left unread.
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
        // The server's handshake broke: its own fatal alert after its hello,
        // before the client had a word again (it could not build its next
        // message), the client's refusal of a message it could not take
        // (malformed, too large), or its internal_error at any point before
        // it went on: its own failure, whatever it made of the certificate.
        ServerFailed,
        // The server's own certificate failed the client's check (no alert
        // of the server's came): an issuer the client does not trust, a name
        // or a date that does not fit.
        ServerNotTrusted,
        // The server asked for the certificate, and the client had no
        // signature scheme it takes: an empty certificate went.
        NoSchemeInCommon,
        // A fatal alert came after the client signed with its certificate and
        // before the server went on: the server refused the certificate.
        CertificateRefused,
        // The client signed with its certificate, and the server ended the
        // connection with no alert before it went on: it refused the
        // certificate without a word, or ended the connection for another
        // reason. The client cannot tell which.
        EndedAfterSignature,
        // The server ended the connection after the handshake, with no alert:
        // having taken the certificate, or on a connection kept from an
        // earlier transfer.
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
    // After a transfer that ended with result: the server went after the
    // client signed, with no alert read yet. libcurl may have left its alert
    // unread on the connection it keeps: one whose request met the socket
    // the server had closed. Closing that connection reads it.
    bool alertMayWait(CURLcode result) const;

    // For a transfer that ended with result (responded: a response status
    // was received).
    End endOf(CURLcode result, bool responded) const;
    // The client signed with its certificate in the latest handshake.
    bool certificateSigned() const { return certificateSigned_; }
    // The server went on after the signed certificate: it took it.
    bool certificateTaken() const { return certificateTaken_; }
    // The server's fatal alert ("unknown CA"); empty when none came.
    std::string alertText() const;
    // What the server's fatal alert says of the client's certificate, where
    // a person is told more than that it was refused.
    enum class Refusal {
        Other,
        Expired,        // certificate_expired (or not valid yet)
        Revoked,        // certificate_revoked
        UnknownIssuer,  // unknown_ca: the server knows no issuer of it
    };
    Refusal refusal() const;
    // The signature schemes the server's certificate request named, by
    // their TLS names ("rsa_pss_rsae_sha256"), for a log line.
    std::string serverSchemes() const;

private:
    static void onInfo(const SSL* ssl, int where, int value);
    void startHandshake();

    bool helloSent_ = false;
    bool serverAnswered_ = false;  // a ServerHello came
    bool clientReplied_ = false;   // the client wrote again after it
    bool certificateAsked_ = false;
    bool certificateSigned_ = false;
    bool certificateTaken_ = false;
    // The first fatal alert of the handshake, and how far it had come then.
    int alert_ = -1;
    bool alertBeforeAnswer_ = false;
    bool alertBeforeReply_ = false;
    bool alertAfterSignature_ = false;
    bool alertAfterTaken_ = false;
    // The client's own fatal alert refusing a message of the server's
    // handshake, before it wrote again; -1 when none.
    int refusal_ = -1;
    std::vector<std::uint16_t> serverSchemes_;
};

}  // namespace velk::core::infra::http
