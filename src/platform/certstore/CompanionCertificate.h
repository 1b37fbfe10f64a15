#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/pkcs12.h>

#include "platform/OpenSslPtr.h"

namespace velk::platform {

// The certificate file beside a PKCS#12 file whose own certificates are
// encrypted with its PIN: the same name with .crt, .cer or .pem, in any
// letter case (the first that can be read and is not empty), PEM or DER. It lets the store list the
// file without asking for the PIN; the key is checked against it once the PIN
// opens the file. A PEM file may hold the certificates of several keys, as
// `openssl pkcs12 -clcerts -nokeys` writes them from a keystore of several
// entries.
struct CompanionCertificate {
    // PEM certificates past this many are not read.
    static constexpr int kMaxCertificates = 64;

    std::string path;  // empty when no such file exists
    // Empty when the file holds no certificate.
    std::vector<X509Ptr> certificates;
    // The first candidate that is there but empty or cannot be read (what a
    // failed export leaves behind, a FIFO, a file too large): it counts as
    // missing, and is the name to tell the user.
    std::string unusablePath;

    static CompanionCertificate find(const std::filesystem::path& pkcs12Path);
    // The name a companion is looked for first (NAME.crt).
    static std::string preferredPath(const std::filesystem::path& pkcs12Path);
    // The command that writes the certificates of p12 (read from pkcs12Path)
    // to companion, for a log line: each name a shell word (shellWord), so
    // that the command works when pasted. `-clcerts` keeps out the CA
    // certificates, but takes only certificates that name a local key id,
    // so for a file whose keys name none it writes an empty file; `-nokeys`
    // alone takes them all.
    static std::string command(const std::filesystem::path& pkcs12Path, PKCS12* p12,
                               const std::filesystem::path& companion, bool clientCertificatesOnly);
};

}  // namespace velk::platform
