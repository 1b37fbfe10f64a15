#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

namespace velk::platform {

// Whether the local key ids that a PKCS#12 file gives its keys behind the
// PIN say that certificate is none of theirs. Writers that name a key by its
// certificate name it by a SHA-1: of the certificate's DER (OpenSSL, NSS),
// of its public key info (GnuTLS), or of its public key or as its subject
// key identifier. True only when every id has a SHA-1's size and none is
// one of the certificate's; ids of another shape (a number, or a time as
// Java's keytool writes) say nothing, and nor does no id.
bool keyIdsNameAnotherCertificate(const std::vector<std::string>& keyIds, X509* certificate);

}  // namespace velk::platform
