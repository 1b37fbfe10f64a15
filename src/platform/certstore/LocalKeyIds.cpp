/*
 * Tells whether the local key ids a PKCS#12 file gives its keys point away from a certificate, by
 * collecting every SHA-1 name a writer might give that certificate's key and looking for each id
 * among them. namesOf gathers up to four names: the certificate's DER digest, its public key
 * digest, its encoded public key info digest and its subject key identifier.
 * keyIdsNameAnotherCertificate answers only when there is at least one id and every id has a
 * SHA-1's size.
 */
#include "platform/certstore/LocalKeyIds.h"

#include <algorithm>
#include <array>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace velk::platform {

namespace {

using Sha1 = std::array<unsigned char, SHA_DIGEST_LENGTH>;

// Raw digest bytes become a std::string so they compare byte for byte with the ids.
std::string asText(const unsigned char* bytes, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

std::string sha1Of(const unsigned char* bytes, std::size_t size) {
    Sha1 digest{};
    SHA1(bytes, size, digest.data());
    return asText(digest.data(), digest.size());
}

// Every digest a writer may name the certificate's key by.
std::vector<std::string> namesOf(X509* certificate) {
    std::vector<std::string> names;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &size) == 1) {
        names.push_back(asText(digest, size));
    }
    if (X509_pubkey_digest(certificate, EVP_sha1(), digest, &size) == 1) {
        names.push_back(asText(digest, size));
    }
    unsigned char* info = nullptr;
    // With info null, i2d allocates the encoding itself; it is freed below whether or not encoding
    // succeeded.
    const int infoSize = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &info);
    if (infoSize > 0) {
        names.push_back(sha1Of(info, static_cast<std::size_t>(infoSize)));
    }
    OPENSSL_free(info);
    if (const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(certificate)) {
        names.push_back(
            asText(ASN1_STRING_get0_data(keyId), static_cast<std::size_t>(ASN1_STRING_length(keyId))));
    }
    // Failed digests leave errors on OpenSSL's queue; they are cleared so later calls do not read
    // them as their own.
    ERR_clear_error();
    return names;
}

}  // namespace

bool keyIdsNameAnotherCertificate(const std::vector<std::string>& keyIds, X509* certificate) {
    // A single id of another size, such as a 4-byte number, makes the answer false.
    const bool allDigests =
        !keyIds.empty() && std::all_of(keyIds.begin(), keyIds.end(),
                                       [](const std::string& id) { return id.size() == SHA_DIGEST_LENGTH; });
    if (!allDigests || certificate == nullptr) {
        return false;
    }
    const std::vector<std::string> names = namesOf(certificate);
    // An id equal to any one name, say the SHA-1 of the DER, makes this false.
    return std::none_of(keyIds.begin(), keyIds.end(), [&](const std::string& id) {
        return std::find(names.begin(), names.end(), id) != names.end();
    });
}

}  // namespace velk::platform
