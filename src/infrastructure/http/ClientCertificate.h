#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "infrastructure/http/ChainPresenter.h"
#include "infrastructure/http/ConnectionCache.h"
#include "infrastructure/http/HandshakeWatch.h"
#include "infrastructure/http/HttpClientOptions.h"
#include "infrastructure/http/HttpResponse.h"
#include "infrastructure/http/TokenClientKey.h"
#include "platform/OpenSslPtr.h"
#include "platform/certstore/CertStore.h"
#include "platform/certstore/StoreFileFingerprint.h"

namespace velk::core::infra::http {

// The TLS client certificate of one HttpClient. A certificate-store id
// presents the certificate and its key as the store reads them (StoreKey,
// unlocked by the key provider's PIN), with the certificate's own issuers
// from its file and companion for its chain; a PKCS#11 id presents a token key
// that signs on the token through the agent's module (TokenClientKey). Which
// issuers go is chosen in each handshake by what the server names
// (ChainPresenter).
// Problems are logged, never thrown: a certificate that cannot be used shows
// up as a transfer error, and afterTransfer says what the client knows of it.
// The handle keeps its connections in a cache of the certificate's own
// (ConnectionCache), closed where the server's refusal may wait unread.
class ClientCertificate {
public:
    // What the client knows of a failed transfer.
    struct Failure {
        ClientKeyProblem key = ClientKeyProblem::None;
        std::string keyKind;  // with KeyNotRsa
        HandshakeWatch::End handshake = HandshakeWatch::End::None;
        // The file held issuers past those weighed for its chain.
        bool issuersUnweighed = false;
    };

    static std::unique_ptr<ClientCertificate> configure(CURL* handle, const HttpClientOptions& options);
    ~ClientCertificate();
    ClientCertificate(const ClientCertificate&) = delete;
    ClientCertificate& operator=(const ClientCertificate&) = delete;

    // Around every transfer: a store key behind a PIN is unlocked for the
    // transfer's time only, one without is kept while its file is unchanged; a token's facts are
    // read until they are. A key whose PIN was refused, or whose prompt was
    // cancelled, cannot take part: the transfer is not worth starting.
    KeyPinRefusal beforeTransfer(CURL* handle);
    // What kept the certificate out of a transfer that ended with result
    // (detail: libcurl's error text), and how its TLS exchange ended;
    // nothing when it succeeded.
    Failure afterTransfer(CURL* handle, CURLcode result, std::string_view detail);

private:
    ClientCertificate() = default;
    void configureStore(CURL* handle, const std::string& id);
    // Looks the store certificate up; while the store lacks it, every
    // handshake is refused. False when not found.
    bool findStoreCertificate();
    // libcurl's SSL context callback: the key to each new connection.
    static CURLcode presentKey(CURL* handle, void* sslContext, void* self);
    bool presentStoreKey(SSL_CTX* context);
    void forgetStoreKey();
    std::string storeLogName() const;
    std::string logName() const;
    // The kind of the certificate's key when it is not RSA ("EC"); empty
    // for RSA or while the certificate is not known.
    std::string keyKindUnlessRsa() const;
    // What the handshake tells of the certificate, logged.
    Failure judgeHandshake(HandshakeWatch::End end, std::string_view detail) const;

    std::unique_ptr<TokenClientKey> token_;
    std::string storeId_;  // thumbprint, upper-case hexadecimal
    std::optional<platform::StoreCertificate> storeCertificate_;
    platform::EvpPkeyPtr storeKey_;
    // Of the file the kept key was read from, when it was read.
    platform::StoreFileFingerprint::Digest storeKeyFingerprint_{};
    platform::X509Ptr storeX509_;
    std::vector<platform::X509Ptr> storeChain_;
    bool storeIssuersUnweighed_ = false;
    ChainPresenter chainPresenter_;
    HandshakeWatch handshakeWatch_;
    // Its connections' contexts point at the watch: it goes first.
    std::unique_ptr<ConnectionCache> connections_;
    // Found before or during the transfer that runs.
    ClientKeyProblem storeProblem_ = ClientKeyProblem::None;
    bool refusalTold_ = false;
};

}  // namespace velk::core::infra::http
