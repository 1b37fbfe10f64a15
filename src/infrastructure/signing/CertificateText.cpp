/*
 * Turns a certificate's names, validity times and serial number into the texts the signers list
 * and log. Names are printed through a memory BIO with RFC 2253 flags minus the escaping of high
 * bytes, so UTF-8 stays readable. Times go through ASN1_TIME_to_tm. The serial comes out either as
 * its DER content bytes or as a BIGNUM in hex. fillNamesAndValidity gathers the name and time
 * texts into a CertificateInfo.
 */
#include "infrastructure/signing/CertificateText.h"

#include <cstdio>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "common/TextUtils.h"
#include "infrastructure/signing/HexText.h"
#include "platform/OpenSslPtr.h"

namespace velk::signing {

using platform::BignumPtr;
using platform::BioPtr;

std::string certificateNameText(const X509_NAME* name) {
    if (name == nullptr) {
        return {};
    }
    // X509_NAME_oneline and plain RFC 2253 printing escape every byte above
    // 0x7F; Cyrillic names must come out readable.
    constexpr unsigned long kFlags = (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC |
                                     XN_FLAG_DN_REV | XN_FLAG_FN_SN | XN_FLAG_DUMP_UNKNOWN_FIELDS;
    // The printed text lives in the BIO's buffer, so it is copied into a std::string before the
    // BIO is freed on return.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, kFlags) < 0) {
        return {};
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::string certificateLogName(const Bytes& der, const std::string& certificateId) {
    // The id is escaped and capped first, so the log name still has it when the DER does not parse
    // or the subject yields no name.
    const std::string id = "(" + core::loggableText(certificateId, 256) + ")";
    const platform::X509Ptr certificate = platform::certificateFromDer(der);
    const X509_NAME* subject = certificate ? X509_get_subject_name(certificate.get()) : nullptr;
    if (subject == nullptr) {
        return id;
    }
    std::string name;
    // Only the first common-name entry is used. ASN1_STRING_to_UTF8 converts any string type to
    // UTF-8 in a buffer that OPENSSL_free releases.
    if (const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length > 0) {
            name.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
        }
        OPENSSL_free(utf8);
    }
    if (name.empty()) {
        name = certificateNameText(subject);
    }
    return name.empty() ? id : core::loggableText(name, 256) + " " + id;
}

std::string certificateTimeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return {};
    }
    // The %02d widths are minimums, not limits, so a field out of range prints in full.
    char buffer[80];  // room for any int, so nothing is cut
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

std::string serialEncodedHex(const X509* certificate) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    unsigned char* der = nullptr;
    const int len = serial != nullptr ? i2d_ASN1_INTEGER(serial, &der) : -1;
    // A DER INTEGER holds a tag, a length and at least one content byte. A len of 2 or less is
    // therefore empty content or a failed encoding (-1); der is freed in both cases.
    if (len <= 2) {
        OPENSSL_free(der);
        return {};
    }
    // Skip the INTEGER tag and its length (short or long form).
    std::size_t offset = 2;
    // In long form the low bits count the length bytes that follow: 0x82 means two, so content
    // starts at offset 4. Encoded bytes 02 02 00 80 give "0080", with the sign byte kept.
    if (der[1] & 0x80) {
        offset += der[1] & 0x7F;
    }
    Bytes content;
    if (offset < static_cast<std::size_t>(len)) {
        content.assign(der + offset, der + len);
    }
    OPENSSL_free(der);
    return hexEncode(content);
}

std::string serialNumberHex(const X509* certificate) {
    // Going through a BIGNUM drops leading zero bytes: the content 00 80 gives "80".
    BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (!bn) {
        return {};
    }
    char* hex = BN_bn2hex(bn.get());
    if (hex == nullptr) {
        return {};
    }
    std::string out(hex);
    OPENSSL_free(hex);
    return out;
}

void fillNamesAndValidity(const X509* certificate, CertificateInfo& info) {
    info.subject = certificateNameText(X509_get_subject_name(certificate));
    info.issuer = certificateNameText(X509_get_issuer_name(certificate));
    info.notBefore = certificateTimeText(X509_get0_notBefore(certificate));
    info.notAfter = certificateTimeText(X509_get0_notAfter(certificate));
}

}  // namespace velk::signing
