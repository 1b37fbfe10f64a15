#include "infrastructure/signing/pkcs11/Pkcs11TokenKey.h"

#include <algorithm>

#include "infrastructure/signing/pkcs11/Pkcs11Login.h"
#include "infrastructure/signing/pkcs11/Pkcs11Module.h"
#include "infrastructure/signing/pkcs11/Pkcs11Objects.h"
#include "infrastructure/signing/pkcs11/Pkcs11Uri.h"
#include "platform/SecureWipe.h"

namespace velk::signing {

namespace {

// Far beyond any token's list.
constexpr CK_ULONG kMaxMechanisms = 4096;

// A slot without the token: none present, one not recognised, one just
// pulled out.
bool noTokenIn(CK_RV rv) {
    return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_DEVICE_REMOVED ||
           rv == CKR_SLOT_ID_INVALID;
}

std::string failed(const char* call, CK_RV rv) {
    return std::string(call) + " returned " + std::to_string(rv);
}

TokenKeyFacts::Pin logIn(const Pkcs11Calls& calls, CK_SLOT_ID slot, const std::optional<std::string>& serial,
                         const std::string& pin) {
    if (pin.empty()) {
        return TokenKeyFacts::Pin::NotGiven;
    }
    // The held PIN: a card that has lost tries is not given it (no login, as
    // with none given), and its next use asks the person.
    switch (pkcs11Login(calls, slot, serial, pin, platform::PinOrigin::Held)) {
        case CKR_OK:
            return TokenKeyFacts::Pin::Accepted;
        case CKR_USER_ALREADY_LOGGED_IN:
            return TokenKeyFacts::Pin::Unchecked;
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE:
            return TokenKeyFacts::Pin::Incorrect;
        case CKR_PIN_LOCKED:
            return TokenKeyFacts::Pin::Locked;
        default:
            // Not the PIN's fault: the handshake tells what the token says.
            return TokenKeyFacts::Pin::NotGiven;
    }
}

struct Mechanisms {
    bool pkcs1Only = false;
    bool raw = false;
    bool pss = false;
};

Mechanisms mechanismsOf(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot) {
    CK_ULONG count = 0;
    if (f->C_GetMechanismList(slot, nullptr, &count) != CKR_OK || count == 0 || count > kMaxMechanisms) {
        return {};  // unknown: nothing is limited
    }
    std::vector<CK_MECHANISM_TYPE> mechanisms(count);
    if (f->C_GetMechanismList(slot, mechanisms.data(), &count) != CKR_OK) {
        return {};
    }
    mechanisms.resize(std::min<std::size_t>(count, mechanisms.size()));
    const auto offers = [&](CK_MECHANISM_TYPE type) {
        return std::find(mechanisms.begin(), mechanisms.end(), type) != mechanisms.end();
    };
    Mechanisms found;
    found.raw = offers(CKM_RSA_X_509);
    found.pss = offers(CKM_RSA_PKCS_PSS);
    found.pkcs1Only = offers(CKM_RSA_PKCS) && !found.pss && !found.raw;
    return found;
}

// A token shows its certificates without a login.
bool holdsCertificate(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, const Bytes& ckaId, const Bytes& certificate) {
    const Pkcs11Session session(f, slot);
    return session.openResult() == CKR_OK && readCertificateWithId(f, session.handle(), ckaId) == certificate;
}

// The serial number of the slot's token; nothing when no token is there.
std::optional<std::string> tokenSerialIn(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK) {
        return std::nullopt;
    }
    return pkcs11FixedText(info.serialNumber, sizeof info.serialNumber);
}

// The slot whose token holds the key: the one named, unless the card was
// seen before and that slot's token is not it; then the first other slot
// whose token holds the certificate seen. Nothing when none is in a reader.
// The serial spares a card's certificate read before each transfer.
std::optional<CK_SLOT_ID> slotHolding(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID named, const Bytes& ckaId,
                                      const SeenCard& seen) {
    const std::optional<std::string> serial = tokenSerialIn(f, named);
    if (seen.certificate.empty()) {
        return serial ? std::optional<CK_SLOT_ID>(named) : std::nullopt;
    }
    if (serial && ((!seen.serial.empty() && *serial == seen.serial) ||
                   holdsCertificate(f, named, ckaId, seen.certificate))) {
        return named;
    }
    for (const CK_SLOT_ID slot : pkcs11SlotsWithToken(f)) {
        if (slot != named && holdsCertificate(f, slot, ckaId, seen.certificate)) {
            return slot;
        }
    }
    return std::nullopt;
}

void readCertificates(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const Bytes& ckaId,
                      TokenKeyFacts& facts) {
    walkTokenCertificates(f, session, [&](CK_OBJECT_HANDLE object) {
        Bytes id;
        Bytes value;
        if (!readValue(f, session, object, value)) {
            return;
        }
        if (facts.certificate.empty() && readId(f, session, object, id) && id == ckaId) {
            facts.certificate = std::move(value);
        } else {
            facts.otherCertificates.push_back(std::move(value));
        }
    });
}

// The slot of the first present token a URI's token attributes match.
std::optional<CK_SLOT_ID> slotOf(CK_FUNCTION_LIST_PTR f, const Pkcs11Uri& uri) {
    const auto matches = [](const std::optional<std::string>& wanted, const unsigned char* text,
                            std::size_t size) { return !wanted || *wanted == pkcs11FixedText(text, size); };
    for (const CK_SLOT_ID slot : pkcs11SlotsWithToken(f)) {
        CK_TOKEN_INFO info{};
        if ((uri.slotId && *uri.slotId != slot) || f->C_GetTokenInfo(slot, &info) != CKR_OK) {
            continue;
        }
        if (matches(uri.token, info.label, sizeof info.label) &&
            matches(uri.serial, info.serialNumber, sizeof info.serialNumber) &&
            matches(uri.manufacturer, info.manufacturerID, sizeof info.manufacturerID) &&
            matches(uri.model, info.model, sizeof info.model)) {
            return slot;
        }
    }
    return std::nullopt;
}

}  // namespace

bool Pkcs11TokenKey::knownNotAnswering(const std::string& modulePath) {
    return Pkcs11Module::knownNotAnswering(modulePath);
}

std::optional<TokenKeyFacts> Pkcs11TokenKey::read(const std::string& modulePath,
                                                  const std::string& certificateId, const std::string& pin,
                                                  std::string& failure, const SeenCard& seen, Depth depth) {
    // A URI names its key by its token's attributes; its token is found by
    // what it names, so that its login, too, is the agent's.
    const Pkcs11CertificateRef given = parsePkcs11CertificateId(certificateId);
    const std::optional<Pkcs11Uri> uri =
        given.ckaId.empty() ? Pkcs11Uri::parse(certificateId) : std::optional<Pkcs11Uri>();
    if (given.ckaId.empty() && !uri) {
        failure = "not a token certificate id";
        return std::nullopt;
    }
    Pkcs11Module::Failure why;
    Pkcs11Module module = Pkcs11Module::acquire(modulePath, why);
    if (!module.usable()) {
        failure = "cannot load the PKCS#11 module " + modulePath;
        return std::nullopt;
    }
    if (const CK_RV initialised = module.initialisation(); initialised != CKR_OK) {
        failure = failed("C_Initialize", initialised);
        return std::nullopt;
    }
    // The login kept here serves the TLS signatures for as long as the
    // process runs.
    module.keepForProcess();
    struct Outcome {
        std::optional<TokenKeyFacts> facts;
        std::string failure;
    };
    // One piece of work: the PIN's check and the reads share the token's
    // login with no other user's session.
    Outcome outcome =
        module.run([given, uri, seen, depth, pin = platform::WipedString(pin)](const Pkcs11Calls& calls) {
            CK_FUNCTION_LIST_PTR f = calls.f;
            Outcome out;
            TokenKeyFacts facts;
            Pkcs11CertificateRef ref = given;
            if (uri) {
                const std::optional<CK_SLOT_ID> slot = slotOf(f, *uri);
                if (!slot) {
                    facts.cardOut = true;
                    out.facts = std::move(facts);
                    return out;
                }
                ref = {*slot, uri->id};
            }
            const std::optional<CK_SLOT_ID> slot =
                slotHolding(f, seen.slotId.value_or(ref.slotId), ref.ckaId, seen);
            if (!slot) {
                facts.cardOut = true;
                out.facts = std::move(facts);
                return out;
            }
            ref.slotId = *slot;
            facts.slotId = *slot;
            CK_TOKEN_INFO info{};
            if (const CK_RV rv = f->C_GetTokenInfo(ref.slotId, &info); rv != CKR_OK) {
                facts.cardOut = noTokenIn(rv);
                if (facts.cardOut) {
                    out.facts = std::move(facts);
                }
                out.failure = failed("C_GetTokenInfo", rv);
                return out;
            }
            facts.tokenLabel = pkcs11FixedText(info.label, sizeof info.label);
            const Pkcs11Session session(f, ref.slotId);
            if (session.openResult() != CKR_OK) {
                if (noTokenIn(session.openResult())) {
                    facts.cardOut = true;
                    out.facts = std::move(facts);
                }
                out.failure = failed("C_OpenSession", session.openResult());
                return out;
            }
            const std::string serial = pkcs11FixedText(info.serialNumber, sizeof info.serialNumber);
            facts.tokenSerial = serial;
            facts.pin = logIn(calls, ref.slotId, serial, pin.get());
            // The TLS signatures never log in: a token that asks for a login
            // none holds cannot be used in the handshake.
            facts.loginNeeded = (info.flags & CKF_LOGIN_REQUIRED) != 0 &&
                                facts.pin == TokenKeyFacts::Pin::NotGiven &&
                                !pkcs11KeptLogin(calls, ref.slotId, serial);
            if (facts.pin == TokenKeyFacts::Pin::Incorrect || facts.pin == TokenKeyFacts::Pin::Locked) {
                // Read without a login, so that a refused PIN can still be told
                // with the certificate's name.
                facts.certificate = readCertificateWithId(f, session.handle(), ref.ckaId);
                out.facts = std::move(facts);
                return out;
            }
            if (depth == Depth::Login) {
                out.facts = std::move(facts);
                return out;
            }
            readCertificates(f, session.handle(), ref.ckaId, facts);
            const Mechanisms mechanisms = mechanismsOf(f, ref.slotId);
            facts.signsPkcs1Only = mechanisms.pkcs1Only;
            facts.signsRaw = mechanisms.raw;
            facts.signsPss = mechanisms.pss;
            out.facts = std::move(facts);
            return out;
        });
    failure = std::move(outcome.failure);
    return std::move(outcome.facts);
}

}  // namespace velk::signing
