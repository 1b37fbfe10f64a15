/*
 * Builds a detached SignedData in three steps. open decodes the certificate and starts an empty
 * CMS structure. update fetches the key, which may ask for its PIN, then adds the signer and
 * finalizes over the content. encoded serializes the structure, but only after an update
 * succeeded.
 */
#include "platform/certstore/SignedMessageEncoder.h"

#include <openssl/cms.h>
#include <openssl/err.h>

#include "platform/certstore/PinPrompt.h"

namespace velk::platform {

namespace {

// CMS_PARTIAL lets CMS_sign run without a certificate or key, leaving the signer to be added in
// update. CMS_BINARY stops the content from being translated as MIME text.
constexpr unsigned int kCmsFlags = CMS_DETACHED | CMS_BINARY | CMS_NOATTR | CMS_NOSMIMECAP | CMS_PARTIAL;

}  // namespace

SignedMessageEncoder::SignedMessageEncoder(StoreKey& key, X509Ptr certificate, CmsPtr cms)
    : key_(key), certificate_(std::move(certificate)), cms_(std::move(cms)) {}

std::unique_ptr<SignedMessageEncoder> SignedMessageEncoder::open(StoreKey& key, std::uint32_t /*flags*/,
                                                                 std::uint32_t& status) {
    X509Ptr cert = certificateFromDer(key.certificate().der);
    // CMS_sign is tried only when the certificate decoded. Either failure yields kNteFail.
    CmsPtr cms(cert ? CMS_sign(nullptr, nullptr, nullptr, nullptr, kCmsFlags) : nullptr);
    if (!cms) {
        // Empties OpenSSL's per-thread error queue so that later callers do not find these errors.
        ERR_clear_error();
        status = kNteFail;
        return nullptr;
    }
    status = kStatusOk;
    return std::unique_ptr<SignedMessageEncoder>(
        new SignedMessageEncoder(key, std::move(cert), std::move(cms)));
}

std::uint32_t SignedMessageEncoder::update(std::span<const std::uint8_t> content) {
    EVP_PKEY* privateKey = nullptr;
    // The key's own status, such as a cancelled PIN, is returned unchanged.
    if (const std::uint32_t status = key_.privateKey(privateKey); status != kStatusOk) {
        return status;
    }
    BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    const bool ok =
        data &&
        CMS_add1_signer(cms_.get(), certificate_.get(), privateKey, EVP_sha256(), kCmsFlags) != nullptr &&
        CMS_final(cms_.get(), data.get(), nullptr, kCmsFlags) == 1;
    if (!ok) {
        ERR_clear_error();
        return kNteFail;
    }
    // Set only when the buffer, the signer and CMS_final all succeed.
    signed_ = true;
    return kStatusOk;
}

std::vector<std::uint8_t> SignedMessageEncoder::encoded() const {
    if (!signed_) {
        return {};
    }
    // A first call with a null buffer gives the length; the second writes into a vector of that
    // size.
    const int len = i2d_CMS_ContentInfo(cms_.get(), nullptr);
    if (len <= 0) {
        return {};
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_CMS_ContentInfo(cms_.get(), &p);
    return out;
}

}  // namespace velk::platform
