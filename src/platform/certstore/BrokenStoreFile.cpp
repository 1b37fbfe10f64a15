/*
 * Builds the single WARN line for store bytes that are no PKCS#12 file. It tries the cases in
 * order: empty bytes, a DER SEQUENCE cut short, a lone DER certificate, then base64 or PEM text.
 * That text may hold only certificates, decode to a PKCS#12 file, or decode to a certificate.
 * Anything else gets only the generic message. A guard object clears OpenSSL's error queue on
 * every return from warning.
 */
#include "platform/certstore/BrokenStoreFile.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "common/TextUtils.h"
#include "platform/OpenSslPtr.h"
#include "platform/certstore/ShellWord.h"

namespace velk::platform {

namespace {

// Any line containing this is treated as a PEM armour line and is not decoded.
constexpr std::string_view kArmour = "-----";

// The size a DER SEQUENCE at the start of bytes announces, header included;
// nothing when bytes start with none or its length is not definite.
std::optional<std::uint64_t> announcedSize(std::string_view bytes) {
    // 0x30 is the DER SEQUENCE tag, which both a PKCS#12 file and a certificate begin with.
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x30) {
        return std::nullopt;
    }
    const auto first = static_cast<unsigned char>(bytes[1]);
    // Short form: bytes 30 05 announce 2 + 5 = 7 bytes.
    if (first < 0x80) {
        return 2 + std::uint64_t{first};
    }
    const std::size_t count = first & 0x7F;
    // A count of 0 is the indefinite form, which gives no size. More than 4 length bytes is not
    // read, so the length stays within 32 bits.
    if (count == 0 || count > 4 || bytes.size() < 2 + count) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    // Long form: 30 82 01 F4 has count 2 and length 0x01F4 = 500, giving 2 + 2 + 500 = 504 bytes.
    for (std::size_t i = 0; i < count; ++i) {
        length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
    }
    return 2 + count + length;
}

// Only asks whether the decoded bytes parse; trailing bytes are not checked here.
bool isPkcs12(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    return p12 != nullptr;
}

// Whether bytes are one DER certificate and nothing more.
bool isCertificate(std::string_view bytes) {
    const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* p = start;
    const X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    // The parse must end exactly at the last byte, so a certificate followed by anything else does
    // not count.
    return certificate && p == start + bytes.size();
}

// Text of base64 lines, maybe between PEM armour lines.
struct Base64Text {
    bool pem = false;
    // Starts true and stays true only while every BEGIN line seen is a certificate label; END
    // lines are not checked.
    bool certificatesOnly = true;  // every PEM block is a certificate
    std::vector<std::uint8_t> decoded;
};

bool isBase64Byte(char c) {
    // Whitespace is accepted so that wrapped lines and CRLF endings pass; base64Decode receives it
    // as it stands.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isCertificateLabel(std::string_view line) {
    for (const std::string_view label : {"-----BEGIN CERTIFICATE-----", "-----BEGIN X509 CERTIFICATE-----",
                                         "-----BEGIN TRUSTED CERTIFICATE-----"}) {
        if (core::trimView(line) == label) {
            return true;
        }
    }
    return false;
}

// The lines that hold armour are passed over, as the command given drops them.
std::optional<Base64Text> base64Text(std::string_view bytes) {
    Base64Text text;
    std::string body;
    bool any = false;
    for (std::size_t from = 0; from < bytes.size();) {
        // A last line with no newline makes find return npos, and min turns that into the end of
        // the bytes.
        const std::size_t end = std::min(bytes.find('\n', from), bytes.size());
        const std::string_view line = bytes.substr(from, end - from);
        // After the last line, from passes the size and the loop ends.
        from = end + 1;
        if (line.find(kArmour) != std::string_view::npos) {
            if (line.find("-----BEGIN ") != std::string_view::npos) {
                text.pem = true;
                text.certificatesOnly = text.certificatesOnly && isCertificateLabel(line);
            }
            continue;
        }
        for (const char c : line) {
            if (!isBase64Byte(c)) {
                // A single byte outside the base64 alphabet and whitespace means the bytes are not
                // base64 text.
                return std::nullopt;
            }
            any = any || (c != ' ' && c != '\t' && c != '\r' && c != '\n');
        }
        body.append(line);
    }
    // Text that is all whitespace, or only armour lines, is not called base64.
    if (!any) {
        return std::nullopt;
    }
    text.decoded = core::base64Decode(body);
    return text;
}

// The command that decodes the text into the file's own name, the text kept
// beside it under a name the store does not read.
std::string decodeCommand(const std::filesystem::path& path) {
    // Both names are quoted as shell words so that a path with spaces or quotes survives being
    // copied into the command.
    const std::string file = shellWord(path.string());
    const std::string kept = shellWord(path.string() + ".base64");
    // grep drops the armour lines and tr joins the rest into one line, which is why openssl is
    // given -A.
    return "mv " + file + " " + kept + " && grep -v -e ----- " + kept +
           " | tr -d '[:space:]' | openssl base64 -d -A -out " + file;
}

std::string loneCertificate(const std::string& shown, const char* form) {
    return "CertStore: not a PKCS#12 file: " + shown + " is a certificate alone (" + form +
           "), without its private key; the store takes an export with the key (.p12 or .pfx), and a "
           "certificate goes beside its export as NAME.crt";
}

}  // namespace

std::string BrokenStoreFile::warning(const std::filesystem::path& path, std::string_view bytes) {
    struct ClearedErrors {
        ~ClearedErrors() { ERR_clear_error(); }
    } clearedErrors;
    const std::string shown = core::loggableText(path.string());
    const std::string notPkcs12 = "CertStore: not a PKCS#12 file: " + shown;
    if (bytes.empty()) {
        return notPkcs12 + " is empty";
    }
    // The length check comes before parsing, so an export that was cut short is reported as such
    // rather than as an unknown file.
    if (const std::optional<std::uint64_t> announced = announcedSize(bytes);
        announced && *announced > bytes.size()) {
        return notPkcs12 + " is cut short, " + std::to_string(bytes.size()) + " of the " +
               std::to_string(*announced) +
               " bytes its beginning announces; copy the export into the folder again";
    }
    if (isCertificate(bytes)) {
        return loneCertificate(shown, "DER");
    }
    if (const std::optional<Base64Text> text = base64Text(bytes)) {
        const char* form = text->pem ? "PEM" : "base64";
        // PEM whose blocks are all certificates is reported as certificates without any decoding.
        if (text->pem && text->certificatesOnly) {
            return loneCertificate(shown, form);
        }
        if (isPkcs12(text->decoded)) {
            return notPkcs12 + " is the file's base64 text (" + form +
                   "); decode it into the file, keeping the text beside it: " +
                   core::loggableText(decodeCommand(path));
        }
        // Only bare base64 is decoded to look for a certificate; PEM that reached this point has a
        // block that is not a certificate.
        if (!text->pem && isCertificate(std::string_view(reinterpret_cast<const char*>(text->decoded.data()),
                                                         text->decoded.size()))) {
            return loneCertificate(shown, form);
        }
    }
    return notPkcs12;
}

}  // namespace velk::platform
