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
#include "infrastructure/signing/Bytes.h"
#include "infrastructure/signing/pkcs11/Pkcs11TokenKey.h"
#include "platform/OpenSslPtr.h"

namespace velk::signing {
class Pkcs11TlsKey;
}

namespace velk::core::infra::http {

// A token key as the TLS client certificate: the certificate as the token
// holds it, and a key that signs on the token through the module's call
// thread (Pkcs11TlsKey), bounded as every call into the module. The token's
// own facts (Pkcs11TokenKey) are read through the module before the first
// handshake and again until they are read; before each later transfer the
// token is found again and its login checked:
// - the token is logged in through the module's call thread, with the PIN
//   given for the client, else the one held for the certificate; the
//   handshake's signature never logs in, and a token that asks for a PIN
//   none holds is not handed a handshake;
// - a card pulled out and put back is found again (in another slot too, by
//   its certificate) and logged in again, its dead login dropped; a card
//   not in a reader is told as such, and no handshake is tried;
// - a PIN the token refuses is told as such (the holder hears it) and never
//   presented again;
// - a token whose driver does not answer is not handed a handshake;
// - the issuers the token holds go with the certificate, those on the path
//   to an authority the server names when it names one (ChainPresenter);
// - an RSA key whose token signs with PKCS#1 v1.5 only is offered TLS 1.2 at
//   most with PKCS#1 v1.5 signature schemes, since TLS 1.3 and the
//   RSA-PSS schemes need what the token cannot do.
class TokenClientKey {
public:
    // The handle's SSL context callback must call prepare.
    static std::unique_ptr<TokenClientKey> configure(CURL* handle, const HttpClientOptions& options);
    ~TokenClientKey();
    TokenClientKey(const TokenClientKey&) = delete;
    TokenClientKey& operator=(const TokenClientKey&) = delete;

    KeyPinRefusal beforeTransfer();
    // What the token knows kept the key out of a transfer whose TLS exchange
    // ended so (detail: libcurl's error buffer); None when it knows nothing.
    ClientKeyProblem problemOf(HandshakeWatch::End end, std::string_view detail);
    // For each new TLS connection: the certificate, the key and the chain.
    // False refuses the connection.
    bool prepare(SSL_CTX* context);
    // How log lines name the key: its certificate, id and token.
    std::string logName() const;
    // The token's certificate, once read; null before.
    X509* certificate() const { return certificate_.get(); }

private:
    TokenClientKey() = default;
    void readToken();
    // The facts read; false when the key cannot serve.
    bool takeUp(const signing::Bytes& certificate, const std::string& serial,
                const std::vector<signing::Bytes>& others, bool pkcs1Only, bool pssOnToken,
                unsigned long slotId);

    std::string certificateId_;
    std::string module_;
    // Given for this client; else the one held for the certificate serves.
    std::string pin_;
    bool read_ = false;
    // Of the transfer that runs: the module's driver does not answer.
    bool readerNotAnswering_ = false;
    bool unreadTold_ = false;
    // Of the transfer that runs: no reader holds the card.
    bool cardOut_ = false;
    bool cardOutTold_ = false;
    bool refusalTold_ = false;
    KeyPinRefusal pinRefusal_ = KeyPinRefusal::None;
    ClientKeyProblem pinProblem_ = ClientKeyProblem::None;
    std::string tokenLabel_;
    platform::X509Ptr certificate_;
    // The card as last read: found again by it before each transfer.
    signing::SeenCard seen_;
    std::shared_ptr<signing::Pkcs11TlsKey> tlsKey_;
    platform::EvpPkeyPtr privateKey_;
    std::vector<platform::X509Ptr> chain_;
    bool issuersUnweighed_ = false;
    bool pkcs1Only_ = false;
    ChainPresenter chainPresenter_;
};

}  // namespace velk::core::infra::http
