#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "infrastructure/http/HttpClientOptions.h"
#include "infrastructure/http/HttpResponse.h"
#include "platform/CertStore.h"
#include "platform/OpenSslPtr.h"

namespace velk::core::infra::http {

// The TLS client certificate of one HttpClient. A certificate-store id
// presents the certificate and its key as the store reads them (StoreKey,
// unlocked by the key provider's PIN), with the file's other certificates as
// its chain; a PKCS#11 id presents a token key through the OpenSSL pkcs11
// engine. Problems are logged, never thrown: a certificate that cannot
// be used shows up as a transfer error of the first TLS request.
class ClientCertificate {
public:
    static std::unique_ptr<ClientCertificate> configure(CURL* handle, const HttpClientOptions& options);
    ~ClientCertificate();
    ClientCertificate(const ClientCertificate&) = delete;
    ClientCertificate& operator=(const ClientCertificate&) = delete;

    // Around every transfer: a store key behind a PIN is unlocked for the
    // transfer's time only, one without is read once. A key whose PIN was
    // refused, or whose prompt was cancelled, cannot take part: the transfer
    // is not worth starting.
    KeyPinRefusal beforeTransfer(CURL* handle);
    void afterTransfer(CURL* handle);

private:
    ClientCertificate() = default;
    static void configurePkcs11(CURL* handle, const HttpClientOptions& options);
    void configureStore(CURL* handle, const std::string& id);
    // Looks the store certificate up and hands it to libcurl; when the store
    // lacks it, every handshake is refused. False when not found.
    bool presentStoreCertificate(CURL* handle);
    // libcurl's SSL context callback: the store key to each new connection.
    static CURLcode presentStoreKey(CURL* handle, void* sslContext, void* self);
    void forgetStoreKey();

    std::string storeId_;  // thumbprint, upper-case hexadecimal
    std::optional<platform::StoreCertificate> storeCertificate_;
    platform::EvpPkeyPtr storeKey_;
    platform::X509Ptr storeX509_;
    std::vector<platform::X509Ptr> storeChain_;
};

}  // namespace velk::core::infra::http
