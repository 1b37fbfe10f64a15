#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/pkcs12.h>

#include "platform/OpenSslPtr.h"
#include "platform/certstore/Pkcs12IterationCheck.h"

namespace velk::platform {

// What one read of a PKCS#12 file found.
struct Pkcs12Contents {
    enum class Outcome {
        Opened,     // a password was taken; everything it opens is read
        Locked,     // none of the passwords opens it: only what lies in clear is read
        Refused,    // it asks for more work than exports, or holds a key larger than real ones (excess)
        GivenUp,    // the process was asked to end between two derivations
        Malformed,  // its parts do not decode
    };
    struct Certificate {
        X509Ptr certificate;
        std::string localKeyId;  // empty when the bag names none
    };
    struct Key {
        EvpPkeyPtr key;
        std::string localKeyId;
    };

    Outcome outcome = Outcome::Malformed;
    std::optional<Pkcs12Excess> excess;
    // Every X.509 certificate and every key the read could open, in file order.
    std::vector<Certificate> certificates;
    std::vector<Key> keys;
    // The encrypted keys it could not open, by their local key ids.
    std::vector<std::string> lockedKeyIds;
    // The keys left out, never decoded, for a kind this agent does not use:
    // their algorithms (NID_undef for one OpenSSL does not know), in file order.
    std::vector<int> leftOutKinds;
    // Whether an encrypted part (which may hold certificates and keys) stayed shut.
    bool lockedParts = false;

    // The opened key whose public key is the certificate's, else null.
    EVP_PKEY* keyOf(X509* certificate) const;
    // The certificate whose public key is the key's, else null.
    X509* certificateOf(EVP_PKEY* key) const;
};

// The one reader of the store's PKCS#12 files: the listing reads a file with
// no and with the empty password, a key with its PIN. OpenSSL's PKCS12_parse
// is not used: it takes no password at all for a file without a MAC, and it
// reads only the first key.
//
// Nothing derives before Pkcs12IterationCheck has found the read's work
// within bounds: the tries of its passwords first, then, once one is taken,
// everything it opens; the keys an encrypted part shows are counted before
// any of them is derived. No key is decoded before Pkcs8KeyCheck has let it
// be, by its kind and size: a key of another kind than RSA or EC is left out,
// and a file holding one larger than real keys is refused. The
// passwords are tried, in turn, on the MAC, and the first it takes opens
// every part and key once; a file without a MAC tries them on its
// first encrypted part or key instead, and the first that opens it opens the
// rest. A file that takes none is Locked: its parts in clear are still read,
// and its encrypted keys are told by their local key ids. Bounded, without
// recursion on the file, and never throws but for memory.
class Pkcs12Reader {
public:
    // What a file without a PIN opens with: no password, or the empty one.
    static constexpr const char* kWithoutPin[] = {nullptr, ""};

    static Pkcs12Contents read(const PKCS12* p12, std::span<const char* const> passwords);
};

}  // namespace velk::platform
