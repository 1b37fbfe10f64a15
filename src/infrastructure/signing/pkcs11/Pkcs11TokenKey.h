#pragma once

#include <optional>
#include <string>
#include <vector>

#include "infrastructure/signing/Bytes.h"

namespace velk::signing {

// What a TLS client needs to know of one token key besides the key itself,
// which signs through the module's call thread (Pkcs11TlsKey): where the
// token is, whether it takes the PIN, the certificates the token holds (the
// key's chain is among them), and how the token can make the RSA-PSS
// signatures TLS 1.3 demands.
struct TokenKeyFacts {
    // Unchecked: the token is logged in already, by a login this process did
    // not see, so it answers for no PIN; the PIN is neither taken nor refused.
    enum class Pin { NotGiven, Accepted, Incorrect, Locked, Unchecked };

    // No token holding the key is in a reader: nothing else is known.
    bool cardOut = false;
    // The slot the token was found in: a card put back may be in another.
    unsigned long slotId = 0;
    Pin pin = Pin::NotGiven;
    std::string tokenLabel;
    std::string tokenSerial;
    // The certificate under the key's CKA_ID; empty when the token has none.
    // Read also when the PIN is refused, to name the key.
    Bytes certificate;
    // The token's other certificate objects, in the order it yields them
    // (none when the PIN is refused).
    std::vector<Bytes> otherCertificates;
    // The slot's mechanism list holds neither CKM_RSA_PKCS_PSS nor
    // CKM_RSA_X_509: its RSA keys sign with PKCS#1 v1.5 only.
    bool signsPkcs1Only = false;
    // CKM_RSA_X_509 (a raw RSA operation: the agent pads) and
    // CKM_RSA_PKCS_PSS are offered. Not read by a login check.
    bool signsRaw = false;
    bool signsPss = false;
    // The token asks for a login, no PIN was given and none is kept: its
    // key cannot be used.
    bool loginNeeded = false;
};

// What a TLS client saw of its card at its last read: the certificate under
// the key's CKA_ID, the token's serial number and its slot. A token with
// that serial in that slot is that card; any other is looked at by its
// certificate.
struct SeenCard {
    Bytes certificate;
    std::string serial;
    std::optional<unsigned long> slotId;
};

// Reads a token key's facts through its PKCS#11 module, as one piece of work
// on the module's call thread, which the signers of the same module share
// (Pkcs11Module). Once read through, the module is kept initialised for the
// process, and with it the login kept here (pkcs11Login), which the TLS
// signatures (Pkcs11TlsKey) use.
class Pkcs11TokenKey {
public:
    // Full reads the certificates and the mechanisms too; Login only finds
    // the token and checks or makes its login, before each TLS transfer.
    enum class Depth { Full, Login };

    // certificateId is "<slot>:<hex CKA_ID>" or a PKCS#11 URI. The token is
    // looked for in the slot the id names (or where it was seen last); when
    // the card was seen before and that slot's token is not it (another serial, and not the certificate
    // under the key's CKA_ID), in every other slot, by its certificate: a
    // card pulled out and put back may come back under another slot id. A PIN, when given, is checked
    // with C_Login, whose login is kept (a refusal costs the card one of its
    // tries, so callers never present a refused PIN again), or against the
    // PIN the token took in this process when it is logged in already, and
    // the objects are read logged in. Facts with cardOut when no reader
    // holds the token; nothing when the module or the token cannot be read,
    // and failure then says why. Throws ReaderNotAnsweringException when the module's
    // driver does not answer.
    static std::optional<TokenKeyFacts> read(const std::string& modulePath, const std::string& certificateId,
                                             const std::string& pin, std::string& failure,
                                             const SeenCard& seen = {}, Depth depth = Depth::Full);

    // Whether a call into the module at modulePath has been found not to
    // answer and has not returned yet. Loads nothing, waits for nothing.
    static bool knownNotAnswering(const std::string& modulePath);
};

}  // namespace velk::signing
