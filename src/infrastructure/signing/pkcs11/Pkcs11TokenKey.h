#pragma once

#include <optional>
#include <string>
#include <vector>

#include "infrastructure/signing/Bytes.h"

namespace velk::signing {

// What a TLS client needs to know of one token key besides the key itself,
// which the OpenSSL pkcs11 engine uses: whether the token takes the PIN, the
// certificates the token holds (the key's chain is among them), and whether
// the token can make the RSA-PSS signatures TLS 1.3 demands.
struct TokenKeyFacts {
    // Unchecked: the token is logged in already, by a login this process did
    // not see, so it answers for no PIN; the PIN is neither taken nor refused.
    enum class Pin { NotGiven, Accepted, Incorrect, Locked, Unchecked };

    Pin pin = Pin::NotGiven;
    std::string tokenLabel;
    // The certificate under the key's CKA_ID; empty when the token has none.
    // Read also when the PIN is refused, to name the key.
    Bytes certificate;
    // The token's other certificate objects, in the order it yields them
    // (none when the PIN is refused).
    std::vector<Bytes> otherCertificates;
    // The slot's mechanism list holds neither CKM_RSA_PKCS_PSS nor
    // CKM_RSA_X_509: its RSA keys sign with PKCS#1 v1.5 only.
    bool signsPkcs1Only = false;
    // The token asks for a login, no PIN was given and none is kept: its
    // key cannot be used.
    bool loginNeeded = false;
};

// Reads a token key's facts through its PKCS#11 module, as one piece of work
// on the module's call thread, which the signers of the same module share
// (Pkcs11Module). Once read through, the module is kept initialised for the
// process: the engine that signs in the TLS handshakes uses the same module,
// and finds the token logged in by the login kept here (pkcs11Login), never
// logging in itself.
class Pkcs11TokenKey {
public:
    // certificateId is "<slot>:<hex CKA_ID>". A PIN, when given, is checked
    // with C_Login, whose login is kept (a refusal costs the card one of its
    // tries, so callers never present a refused PIN again), or against the
    // PIN the token took in this process when it is logged in already, and
    // the objects are read logged in. Nothing when the module or the token cannot be read; failure
    // then says why. Throws ReaderNotAnsweringException when the module's
    // driver does not answer.
    static std::optional<TokenKeyFacts> read(const std::string& modulePath, const std::string& certificateId,
                                             const std::string& pin, std::string& failure);

    // Whether a call into the module at modulePath has been found not to
    // answer and has not returned yet. Loads nothing, waits for nothing.
    static bool knownNotAnswering(const std::string& modulePath);
};

}  // namespace velk::signing
