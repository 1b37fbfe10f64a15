#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace velk::core::infra::http {

// Request and response headers, and form fields: names exactly as given or
// received, one value per name.
using HttpHeaders = std::unordered_map<std::string, std::string>;
using FormFields = std::unordered_map<std::string, std::string>;

// Why the key of the client certificate could not be used for a transfer,
// when its PIN was the reason, its card reader does not answer, or its card
// is not in a reader; libcurl only knows that the local certificate had a
// problem.
enum class KeyPinRefusal { None, WrongPin, Cancelled, ReaderNotAnswering, PinNeeded, CardNotInReader };

// What else kept the client certificate out of a failed transfer, where the
// client knows more than libcurl's text.
enum class ClientKeyProblem {
    None,
    NotInStore,          // the store holds no such certificate with a key
    KeyUnreadable,       // the key could not be read from its file
    KeyCannotSign,       // the file's key is of a kind this agent does not sign with
    CertificateRefused,  // the TLS library refuses the certificate itself
    PinLocked,           // the token's PIN is locked (KeyPinRefusal::WrongPin too)
    // The token signs with RSA PKCS#1 v1.5 only, and the server takes only
    // TLS 1.3, which asks for RSA-PSS.
    CannotSignAsAsked,
    // The server asked for the certificate, and none of the signature
    // schemes it takes is one the key makes: no certificate went.
    NoSchemeInCommon,
    // The server refused the certificate in the TLS handshake or right
    // after it (TLS 1.3) with a TLS alert.
    ServerRefused,
    // The same with the alert that says the certificate (or one of its
    // issuers) has expired.
    CertificateExpired,
    // The same with the alert that says the certificate was revoked.
    CertificateRevoked,
    // The same with the alert that says the server knows no issuer of the
    // certificate (unknown_ca).
    IssuerUnknown,
    // The card was pulled out during the handshake (its signature found no
    // card), or its reader stopped answering then.
    CardNotInReader,
    ReaderNotAnswering,
    // The certificate's key is not RSA (EC), the only kind the agent signs
    // with, and the server did not take it (refused it, or took no scheme it
    // makes).
    KeyNotRsa,
};

// What else than the certificate failed a transfer, where the client can
// tell it plainly.
enum class TransportProblem {
    None,
    // Nothing reached: no name, nothing listening, a close before TLS, or a
    // server that does not speak TLS.
    Unreachable,
    TimedOut,
    // The server ended the connection after the TLS handshake, with no
    // answer and no alert.
    ConnectionEnded,
    // The server ended the connection, with no alert, after the client's
    // certificate and before it showed that it took it: it may have refused
    // the certificate without a word.
    EndedAfterCertificate,
    // The server's side of the TLS handshake broke: its own fatal alert
    // after its hello, its internal_error, or a message the client could
    // not take.
    ServerFailed,
    // The server's fatal alert answered the client's hello: it takes no
    // TLS version or cipher suite of the client's.
    HelloRefused,
    // The server's own certificate failed the client's check.
    ServerNotTrusted,
};

struct HttpResponse {
    // Status of the last response after redirects; 0 when the transfer failed.
    std::int32_t status = 0;
    // Bytes as received; with redirects followed, the final response's body.
    std::string body;
    // The header blocks of every response of a redirect chain, merged; the
    // last value received for a name wins.
    HttpHeaders headers;
    // Final URL after redirects; filled by get (and getFresh) on success only.
    std::string effectiveUrl;
    // Empty on success, else libcurl's text for the failure.
    std::string error;
    // With an error: libcurl's own words for it, more than error's (the
    // host, the TLS library's reason); for logs.
    std::string errorDetail;
    // With an error: the client key's PIN was refused, or its prompt cancelled.
    KeyPinRefusal keyPinRefusal = KeyPinRefusal::None;
    ClientKeyProblem keyProblem = ClientKeyProblem::None;
    // With KeyNotRsa: the kind of the certificate's key ("EC").
    std::string keyKind;
    TransportProblem transportProblem = TransportProblem::None;
    // With an error: the certificate's file held more issuers than are
    // weighed for its chain; those past the bound never went.
    bool issuersUnweighed = false;
};

}  // namespace velk::core::infra::http
