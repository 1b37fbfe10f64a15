#pragma once

#include <string>

namespace velk::signing {

// One certificate a signer lists. Texts are UTF-8; validity texts read
// "2025-03-01T08:05:00Z" (UTC), or are empty when the time does not convert.
struct CertificateInfo {
    std::string id;  // handed back to the signer unchanged
    std::string subject;
    std::string issuer;
    std::string serial;  // upper-case hexadecimal, most significant byte first
    std::string notBefore;
    std::string notAfter;
    bool hardware = false;  // the key lives on a smart card or token
    std::string provider;   // key storage provider, or token label
    // Where the key is kept, in words the user knows: the name of the
    // certificate store's file that holds it; empty for a key on a token.
    // Shown only; what the provider means for signing stays with provider.
    std::string storeFile;
    // The key asks for a PIN: a token's that needs a login, a store file's
    // behind a password. A store certificate one of whose files opens
    // without a PIN has none.
    bool pinProtected = true;
    // The kind of the certificate's key ("EC", say) when it is not RSA, the
    // only kind signed with here; empty for RSA or when the certificate does
    // not decode.
    std::string keyTypeUnlessRsa;
};

}  // namespace velk::signing
