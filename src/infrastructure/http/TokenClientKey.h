#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "infrastructure/http/ChainPresenter.h"
#include "infrastructure/http/HandshakeWatch.h"
#include "infrastructure/http/HttpClientOptions.h"
#include "infrastructure/http/HttpResponse.h"
#include "platform/OpenSslPtr.h"

namespace velk::core::infra::http {

// A token key as the TLS client certificate. The OpenSSL pkcs11 engine loads
// the certificate and signs with the key; what the engine does not do is
// done here from the token's own facts (Pkcs11TokenKey), read through the
// same module before the first handshake and again until they are read:
// - the token is logged in through the module's call thread, with the PIN
//   held for the certificate, and the engine is given none: it never logs in
//   itself, so no login waits outside that thread's bounds, and a token that
//   asks for a PIN none holds is not handed to it;
// - a PIN the token refuses is told as such and never presented again;
// - a token whose driver does not answer is not handed to the engine, whose
//   own calls into the module are not bounded;
// - the issuers the token holds go with the certificate, those on the path
//   to an authority the server names when it names one (ChainPresenter);
// - an RSA key whose token signs with PKCS#1 v1.5 only is offered TLS 1.2 at
//   most with PKCS#1 v1.5 signature schemes, since TLS 1.3 and the
//   RSA-PSS schemes need what the token cannot do.
class TokenClientKey {
public:
    // Sets libcurl's engine options; the handle's SSL context callback must
    // call prepare.
    static std::unique_ptr<TokenClientKey> configure(CURL* handle, const HttpClientOptions& options);
    ~TokenClientKey();
    TokenClientKey(const TokenClientKey&) = delete;
    TokenClientKey& operator=(const TokenClientKey&) = delete;

    KeyPinRefusal beforeTransfer();
    // What the token knows kept the key out of a transfer whose TLS exchange
    // ended so (detail: libcurl's error buffer); None when it knows nothing.
    ClientKeyProblem problemOf(HandshakeWatch::End end, std::string_view detail);
    // For each new TLS connection, once the engine's certificate is set.
    // False refuses the connection.
    bool prepare(SSL_CTX* context);
    // How log lines name the key: its certificate, id and token.
    std::string logName() const;
    // The token's certificate, once read; null before.
    X509* certificate() const { return certificate_.get(); }

private:
    TokenClientKey() = default;
    void readToken();

    std::string certificateId_;
    std::string module_;
    // Given for this client; else the one held for the certificate serves.
    std::string pin_;
    bool read_ = false;
    // Of the transfer that runs: the module's driver does not answer.
    bool readerNotAnswering_ = false;
    bool unreadTold_ = false;
    KeyPinRefusal pinRefusal_ = KeyPinRefusal::None;
    ClientKeyProblem pinProblem_ = ClientKeyProblem::None;
    std::string tokenLabel_;
    platform::X509Ptr certificate_;
    std::vector<platform::X509Ptr> chain_;
    bool issuersUnweighed_ = false;
    bool pkcs1Only_ = false;
    ChainPresenter chainPresenter_;
};

}  // namespace velk::core::infra::http
