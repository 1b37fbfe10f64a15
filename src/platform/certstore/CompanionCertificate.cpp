/*
 * Finds the certificate file beside a PKCS#12 file and builds the openssl command that would write
 * one. find tries each extension in turn, and each letter-case spelling of it that StoreFileNames
 * gives. It stops at the first candidate that reads as a non-empty regular file and parses it as
 * PEM, else as DER. The first candidate that exists but is unusable is kept only so the caller can
 * name it.
 */
#include "platform/certstore/CompanionCertificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/TextUtils.h"
#include "platform/RegularFile.h"
#include "platform/certstore/Pkcs12Bags.h"
#include "platform/certstore/ShellWord.h"
#include "platform/certstore/StoreFileNames.h"

namespace velk::platform {

namespace {

// A certificate chain in PEM stays far below this; anything larger is not one.
constexpr std::uint64_t kMaxFileBytes = 1024 * 1024;

// The order counts: find tries the extensions in this order, and preferredPath takes the first
// one.
constexpr const char* kExtensions[] = {".crt", ".cer", ".pem"};

// Whether the file's encrypted certificates use the 40-bit RC2 of older
// exports, which openssl reads only when told -legacy.
bool hasLegacyCertificates(PKCS12* p12) {
    // If unpacking fails, safes is null, the loop never runs, and the result is false.
    AuthSafesPtr safes(PKCS12_unpack_authsafes(p12));
    for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
        const X509_ALGOR* encryption = encryptionOfPart(sk_PKCS7_value(safes.get(), i));
        if (encryption != nullptr && OBJ_obj2nid(encryption->algorithm) == NID_pbe_WithSHA1And40BitRC2_CBC) {
            return true;
        }
    }
    // Clears errors that unpacking, or parts without encryption, can leave queued.
    ERR_clear_error();
    return false;
}

// The certificates of a PEM text (other blocks are skipped), else the bytes
// as one DER certificate with nothing after it.
std::vector<X509Ptr> parseCertificates(const std::string& bytes) {
    std::vector<X509Ptr> certificates;
    if (bytes.empty()) {
        return certificates;
    }
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    // Reading stops after kMaxCertificates certificates, so a PEM file with 100 certificates
    // yields 64.
    while (bio && static_cast<int>(certificates.size()) < CompanionCertificate::kMaxCertificates) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            break;
        }
        certificates.push_back(std::move(cert));
    }
    // DER is tried only when no PEM certificate came out.
    if (certificates.empty()) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
        // p must reach the end, so a 1000-byte file whose certificate decodes from its first 900
        // bytes yields no certificate.
        if (cert && p == reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) {
            certificates.push_back(std::move(cert));
        }
    }
    ERR_clear_error();
    return certificates;
}

}  // namespace

CompanionCertificate CompanionCertificate::find(const std::filesystem::path& pkcs12Path) {
    CompanionCertificate companion;
    for (const char* extension : kExtensions) {
        for (const std::filesystem::path& candidate : StoreFileNames::spellings(pkcs12Path, extension)) {
            std::error_code ec;
            // The error_code form does not throw; a failed check counts as a missing file.
            if (!std::filesystem::exists(candidate, ec)) {
                continue;
            }
            // Only a regular file, never waiting on a FIFO, and bounded.
            std::string bytes;
            if (readWholeRegularFile(candidate, bytes, kMaxFileBytes) != WholeFileStatus::Read ||
                bytes.empty()) {
                // Only the first unusable candidate is kept.
                if (companion.unusablePath.empty()) {
                    companion.unusablePath = candidate.string();
                }
                continue;
            }
            // A readable file ends the search even when it holds no certificate, which leaves path
            // set and certificates empty.
            companion.path = candidate.string();
            companion.certificates = parseCertificates(bytes);
            return companion;
        }
    }
    return companion;
}

std::string CompanionCertificate::preferredPath(const std::filesystem::path& pkcs12Path) {
    std::filesystem::path path = pkcs12Path;
    // For example, dir/key.p12 becomes dir/key.crt.
    path.replace_extension(kExtensions[0]);
    return path.string();
}

std::string CompanionCertificate::command(const std::filesystem::path& pkcs12Path, PKCS12* p12,
                                          const std::filesystem::path& companion,
                                          bool clientCertificatesOnly) {
    return std::string("openssl pkcs12") + (hasLegacyCertificates(p12) ? " -legacy" : "") + " -in " +
           core::loggableText(shellWord(pkcs12Path.string())) + (clientCertificatesOnly ? " -clcerts" : "") +
           " -nokeys -out " + core::loggableText(shellWord(companion.string()));
}

}  // namespace velk::platform
