#include "infrastructure/signing/signers/SignerPkcs11.h"

#include <functional>
#include <optional>

#include <p11-kit/pkcs11.h>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/CertificateText.h"
#include "infrastructure/signing/HexText.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pins/PinLockedException.h"
#include "infrastructure/signing/pins/PinStatus.h"
#include "infrastructure/signing/pkcs11/Pkcs11Login.h"
#include "infrastructure/signing/pkcs11/Pkcs11Module.h"
#include "infrastructure/signing/pkcs11/Pkcs11Objects.h"
#include "infrastructure/signing/signers/CmsBuilder.h"
#include "infrastructure/signing/signers/SigningCancelledException.h"
#include "platform/OpenSslPtr.h"
#include "platform/SecureWipe.h"
#include "platform/certstore/PinRounds.h"

namespace velk::signing {

namespace {

using core::LogLevel;
using core::logLine;

// The one C_Login result taken for the user's refusal to enter the PIN (a
// login as CKU_USER does not produce it otherwise).
constexpr CK_RV kLoginCancelled = CKR_USER_TYPE_INVALID;

void readCertificateFields(const Bytes& der, CertificateInfo& record) {
    const platform::X509Ptr cert = platform::certificateFromDer(der);
    if (!cert) {
        return;
    }
    fillNamesAndValidity(cert.get(), record);
    record.serial = serialNumberHex(cert.get());
    record.keyTypeUnlessRsa = keyTypeUnlessRsa(cert.get());
}

std::size_t modulusSize(const Bytes& certDer) {
    const platform::X509Ptr cert = platform::certificateFromDer(certDer);
    const EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    return key != nullptr ? static_cast<std::size_t>(EVP_PKEY_get_size(key)) : 0;
}

// The raw signature of a DigestInfo, in the session that found the key: a
// key handle is not valid in another session, and the login may end with the
// session that made it.
Bytes pkcs11RawSign(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                    std::size_t maxSize, const Bytes& digestInfo) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (f->C_SignInit(session, &mechanism, key) != CKR_OK) {
        return {};
    }
    auto* input = const_cast<CK_BYTE_PTR>(digestInfo.data());
    CK_ULONG length = 0;
    if (f->C_Sign(session, input, digestInfo.size(), nullptr, &length) != CKR_OK || length == 0 ||
        length > maxSize) {
        return {};
    }
    Bytes signature(length);
    if (f->C_Sign(session, input, digestInfo.size(), signature.data(), &length) != CKR_OK) {
        return {};
    }
    signature.resize(std::min<std::size_t>(length, signature.size()));
    return signature;
}

// warmUp tells a login the agent did not see; the lookup of a signature
// goes on in it.
enum class LoginKind { WarmUp, Lookup };

// A slot without a token the signer could list: none present, one the
// module does not recognise, one just pulled out.
bool noTokenIn(CK_RV rv) {
    return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_DEVICE_REMOVED;
}

enum class OnNoToken { Warn, StayQuiet };

CK_RV withSession(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot,
                  const std::function<CK_RV(CK_SESSION_HANDLE)>& work,
                  OnNoToken onNoToken = OnNoToken::Warn) {
    const Pkcs11Session session(f, slot);
    if (session.openResult() != CKR_OK) {
        if (onNoToken == OnNoToken::Warn || !noTokenIn(session.openResult())) {
            logLine(LogLevel::Warn,
                    "SignerPkcs11: C_OpenSession returned " + std::to_string(session.openResult()));
        }
        return session.openResult();
    }
    return work(session.handle());
}

// How the log names the certificate of a login: read from the token, which
// shows certificates without a login.
std::string certificateName(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session,
                            const Pkcs11CertificateRef& ref, const std::string& certificateId) {
    return certificateLogName(readCertificateWithId(f, session, ref.ckaId), certificateId);
}

// A login with a PIN the caller gave, which nobody typed just now: a refusal
// raises at once, as the caller's PIN is the one refused; a PIN withheld
// from a card that has lost tries is no refusal.
CK_RV login(const Pkcs11Calls& calls, CK_SESSION_HANDLE session, const Pkcs11CertificateRef& ref,
            const std::string& certificateId, const std::string& pin, LoginKind kind) {
    if (pin.empty()) {
        return CKR_OK;
    }
    const CK_RV rv = pkcs11Login(calls, ref.slotId, pkcs11TokenSerial(calls.f, ref.slotId), pin,
                                 platform::PinOrigin::Held);
    if (rv == CKR_OK) {
        return rv;
    }
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        // The key can be reached; whether the PIN is the card's is unknown.
        logLine(LogLevel::Info, "SignerPkcs11: the token of " +
                                    certificateName(calls.f, session, ref, certificateId) +
                                    " is logged in already, by a login the agent did not see: the PIN given "
                                    "for it is not checked");
        return kind == LoginKind::WarmUp ? rv : CKR_OK;
    }
    if (rv == kPkcs11HeldPinWithheld) {
        logLine(LogLevel::Warn, "SignerPkcs11: the PIN given for " +
                                    certificateName(calls.f, session, ref, certificateId) +
                                    " is not presented: the card has refused a PIN since its last login");
        return rv;
    }
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) {
        logLine(LogLevel::Warn, "SignerPkcs11: the token refused the PIN of " +
                                    certificateName(calls.f, session, ref, certificateId) +
                                    (rv == CKR_PIN_LOCKED ? ": the PIN is locked" : ": wrong PIN"));
    }
    if (rv == CKR_PIN_LOCKED) {
        throw PinLockedException();
    }
    if (rv == CKR_PIN_INCORRECT) {
        throw InvalidPinException();
    }
    if (rv == kLoginCancelled) {
        throw SigningCancelledException();
    }
    logLine(LogLevel::Warn, "SignerPkcs11: C_Login returned " + std::to_string(rv));
    return rv;
}

// One try of a PIN in the rounds that find the token's PIN: the token's
// answer as a status of the smart-card layer.
std::uint32_t tryTokenPin(const Pkcs11Calls& calls, const Pkcs11CertificateRef& ref,
                          const std::string& certificateId, const std::string& pin,
                          platform::PinOrigin origin) {
    const CK_RV rv = pkcs11Login(calls, ref.slotId, pkcs11TokenSerial(calls.f, ref.slotId), pin, origin);
    switch (rv) {
        case CKR_OK:
        case CKR_USER_ALREADY_LOGGED_IN:
            return platform::kStatusOk;
        case kLoginCancelled:
            return platform::kScardWCancelledByUser;
        case kPkcs11HeldPinWithheld:
            logLine(LogLevel::Info, "SignerPkcs11: the held PIN of certificate " +
                                        core::escapeControlBytes(certificateId) +
                                        " is not presented: its card has refused a PIN since its last login "
                                        "with a PIN typed in the agent, so the person is asked");
            return platform::kHeldPinWithheld;
        default:
            break;
    }
    const bool wrong = rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE;
    if (wrong || rv == CKR_PIN_LOCKED) {
        std::string name = core::escapeControlBytes(certificateId);
        withSession(calls.f, ref.slotId, [&](CK_SESSION_HANDLE session) {
            name = certificateName(calls.f, session, ref, certificateId);
            return CK_RV(CKR_OK);
        });
        logLine(LogLevel::Warn, "SignerPkcs11: the token refused the PIN of " + name +
                                    (wrong ? ": wrong PIN" : ": the PIN is locked"));
        return wrong ? platform::kScardWWrongChv : platform::kScardWChvBlocked;
    }
    logLine(LogLevel::Warn, "SignerPkcs11: C_Login returned " + std::to_string(rv));
    return platform::kNteFail;
}

// What the token in a slot needs before its key is used without a PIN
// given: nothing, the PIN held for the certificate checked against the
// login kept, or a login.
struct TokenLoginState {
    bool present = false;
    bool loginRequired = true;
    bool kept = false;
    bool keptWithHeldPin = false;
    bool locked = false;
};

CK_RV findCertificateAndKey(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const Bytes& ckaId, Bytes& der,
                            CK_OBJECT_HANDLE& key) {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    auto* idBytes = const_cast<std::uint8_t*>(ckaId.data());
    CK_ATTRIBUTE certTemplate[] = {{CKA_CLASS, &certClass, sizeof certClass},
                                   {CKA_ID, idBytes, ckaId.size()}};
    CK_OBJECT_HANDLE cert = 0;
    if (findFirstObject(f, session, certTemplate, 2, cert) != 0) {
        logLine(LogLevel::Warn, "SignerPkcs11: certificate not found on token");
        return 1;
    }
    if (!readValue(f, session, cert, der)) {
        return 1;
    }
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, idBytes, ckaId.size()}};
    if (findFirstObject(f, session, keyTemplate, 2, key) != 0) {
        logLine(LogLevel::Warn, "SignerPkcs11: private key not found on token");
        return 1;
    }
    return 0;
}

void enumerateTokenCertificates(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_SLOT_ID slot,
                                const std::string& label, std::vector<CertificateInfo>& list) {
    walkTokenCertificates(f, session, [&](CK_OBJECT_HANDLE object) {
        Bytes id;
        Bytes value;
        if (!readId(f, session, object, id) || !readValue(f, session, object, value)) {
            return;
        }
        CertificateInfo record;
        record.id = std::to_string(slot) + ":" + hexEncode(id);
        record.hardware = true;
        record.provider = label.empty() ? "PKCS#11" : label;
        readCertificateFields(value, record);
        list.push_back(std::move(record));
    });
}

// Slot order, then object order within a slot. A slot without a token, or
// with one not initialised (SoftHSM's spare slot), is skipped quietly.
std::vector<CertificateInfo> listTokens(CK_FUNCTION_LIST_PTR f) {
    std::vector<CertificateInfo> list;
    for (const CK_SLOT_ID slot : pkcs11SlotsWithToken(f)) {
        CK_TOKEN_INFO info{};
        const CK_RV rv = f->C_GetTokenInfo(slot, &info);
        if (noTokenIn(rv) || (rv == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) == 0)) {
            continue;
        }
        const std::string label = rv == CKR_OK ? pkcs11FixedText(info.label, sizeof info.label) : "";
        withSession(
            f, slot,
            [&](CK_SESSION_HANDLE session) {
                enumerateTokenCertificates(f, session, slot, label, list);
                return CKR_OK;
            },
            OnNoToken::StayQuiet);
    }
    return list;
}

}  // namespace

struct SignerPkcs11::Impl {
    std::string modulePath;
    // Shared with every other user of the module in this process; all work
    // runs on its call thread.
    Pkcs11Module module;

    void ensureInitialised();
    // On the caller's thread: the token of the certificate logged in with
    // the PIN held for it, the person asked when none is (PinRounds). Throws
    // what a refused or missing PIN means; false on another failure.
    bool logInForUse(const std::string& certificateId, const Pkcs11CertificateRef& ref);
    bool usable() const { return module.usable(); }
    // Usable, and its initialisation succeeded; waits for that as work waits.
    bool ready() const { return module.usable() && module.initialisation() == CKR_OK; }
};

void SignerPkcs11::Impl::ensureInitialised() {
    if (modulePath.empty()) {
        logLine(LogLevel::Warn, "SignerPkcs11: no module path configured");
        return;
    }
    Pkcs11Module::Failure failure;
    // Made at start on the GUI thread: the module's C_Initialize runs on its
    // call thread, and its line is written when it returns.
    module = Pkcs11Module::acquire(modulePath, failure, [path = modulePath](CK_RV result) {
        if (result == CKR_OK || result == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            logLine(LogLevel::Info, "SignerPkcs11: module initialised (" + path + ")");
        } else {
            logLine(LogLevel::Error, "SignerPkcs11: C_Initialize returned " + std::to_string(result));
        }
    });
    switch (failure.load) {
        case Pkcs11Library::Failure::None:
            break;
        case Pkcs11Library::Failure::NotLoaded:
            logLine(LogLevel::Error, "SignerPkcs11: failed to load " + modulePath);
            return;
        case Pkcs11Library::Failure::NoFunctionList:
            logLine(LogLevel::Error, "SignerPkcs11: C_GetFunctionList not found in module");
            return;
        case Pkcs11Library::Failure::FunctionListFailed:
            logLine(LogLevel::Error, "SignerPkcs11: C_GetFunctionList call failed");
            return;
    }
}

bool SignerPkcs11::Impl::logInForUse(const std::string& certificateId, const Pkcs11CertificateRef& ref) {
    const platform::WipedString heldPin = CertificatePins::keyPins().heldPin(certificateId);
    const TokenLoginState state = module.run([ref, heldPin](const Pkcs11Calls& calls) {
        TokenLoginState found;
        CK_TOKEN_INFO info{};
        if (calls.f->C_GetTokenInfo(ref.slotId, &info) != CKR_OK) {
            return found;
        }
        found.present = true;
        found.loginRequired = (info.flags & CKF_LOGIN_REQUIRED) != 0;
        found.locked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
        const std::optional<std::string> serial = pkcs11TokenSerial(calls.f, ref.slotId);
        found.kept = pkcs11KeptLogin(calls, ref.slotId, serial);
        found.keptWithHeldPin = found.kept && !heldPin.get().empty() &&
                                calls.acceptedPins->compare(ref.slotId, serial.value_or(""), heldPin.get()) ==
                                    TokenPinMemory::Match::Same;
        return found;
    });
    // No card in the reader: nobody is asked for its PIN.
    if (!state.present) {
        logLine(LogLevel::Warn, "SignerPkcs11: no token in slot " + std::to_string(ref.slotId) +
                                    " for certificate " + core::escapeControlBytes(certificateId));
        return false;
    }
    if (!state.loginRequired || state.keptWithHeldPin) {
        return true;
    }
    if (state.locked) {
        logLine(LogLevel::Warn, "SignerPkcs11: the card of certificate " +
                                    core::escapeControlBytes(certificateId) +
                                    " says its PIN is blocked; no PIN is asked for or presented");
        throw PinLockedException();
    }
    if (state.kept && heldPin.get().empty()) {
        // The PIN it was logged in with was taken back: the person is asked.
        module.run([ref](const Pkcs11Calls& calls) {
            pkcs11Logout(calls, ref.slotId);
            return true;
        });
    }
    const std::string keptRefused = "SignerPkcs11: the card of certificate " +
                                    core::escapeControlBytes(certificateId) +
                                    " refused the kept PIN; it is forgotten and not presented again";
    const std::uint32_t status = platform::PinRounds::run(
        CertificatePins::keyPins(), certificateId, keptRefused,
        [&](const std::string& pin, platform::PinOrigin origin) {
            return platform::PinRounds::Try{
                module.run(
                    [ref, certificateId, origin, pin = platform::WipedString(pin)](const Pkcs11Calls& calls) {
                        return tryTokenPin(calls, ref, certificateId, pin.get(), origin);
                    }),
                {}};
        },
        [&] {
            const Pkcs11PinState card =
                module.run([ref](const Pkcs11Calls& calls) { return pkcs11PinState(calls, ref.slotId); });
            return platform::PinRounds::CardState{card.locked, card.tries};
        });
    throwForPinStatus(status);
    return status == platform::kStatusOk;
}

SignerPkcs11::SignerPkcs11(std::string modulePath) : impl_(std::make_unique<Impl>()) {
    impl_->modulePath = std::move(modulePath);
    impl_->ensureInitialised();
}

// The module's hold goes with impl_: the last holder finalises it.
SignerPkcs11::~SignerPkcs11() = default;

void SignerPkcs11::endWaits() {
    Pkcs11Module::endWaits();
}

std::vector<CertificateInfo> SignerPkcs11::listCertificates() {
    if (!impl_->ready()) {
        return {};
    }
    return impl_->module.run([](const Pkcs11Calls& calls) { return listTokens(calls.f); });
}

std::vector<CertificateInfo> SignerPkcs11::listCertificatesIfFree() {
    if (!impl_->usable()) {
        return {};
    }
    return impl_->module.runIfIdle([](const Pkcs11Calls& calls) { return listTokens(calls.f); })
        .value_or(std::vector<CertificateInfo>{});
}

Bytes SignerPkcs11::signData(const Bytes& data, const std::string& certificateId, const std::string& pin) {
    if (!impl_->ready()) {
        return {};
    }
    const Pkcs11CertificateRef ref = parsePkcs11CertificateId(certificateId);
    if (ref.ckaId.empty()) {
        return {};
    }
    // Without a PIN given, the one held for the certificate, or the person's.
    if (pin.empty() && !impl_->logInForUse(certificateId, ref)) {
        return {};
    }
    Bytes signature = impl_->module.run(
        [data, certificateId, ref, pin = platform::WipedString(pin)](const Pkcs11Calls& calls) {
            CK_FUNCTION_LIST_PTR f = calls.f;
            Bytes result;
            withSession(f, ref.slotId, [&](CK_SESSION_HANDLE session) {
                CK_RV rv = login(calls, session, ref, certificateId, pin.get(), LoginKind::Lookup);
                if (rv != CKR_OK) {
                    return rv;
                }
                Bytes certDer;
                CK_OBJECT_HANDLE key = 0;
                rv = findCertificateAndKey(f, session, ref.ckaId, certDer, key);
                if (rv != 0 || certDer.empty() || key == 0) {
                    return rv != 0 ? rv : CK_RV(1);
                }
                const std::size_t maxSize = modulusSize(certDer);
                result = CmsBuilder::build(
                    data, certDer,
                    [f, session, key, maxSize](const Bytes& digestInfo) {
                        return pkcs11RawSign(f, session, key, maxSize, digestInfo);
                    },
                    true);
                return CK_RV(CKR_OK);
            });
            return result;
        });
    if (!pin.empty() && !signature.empty()) {
        CertificatePins::taken(certificateId, pin, {}, false);
    }
    return signature;
}

bool SignerPkcs11::warmUp(const std::string& certificateId, const std::string& pin) {
    if (!impl_->ready()) {
        return false;
    }
    const Pkcs11CertificateRef ref = parsePkcs11CertificateId(certificateId);
    if (ref.ckaId.empty()) {
        logLine(LogLevel::Warn,
                "SignerPkcs11: invalid certificateId: " + core::escapeControlBytes(certificateId));
        return false;
    }
    if (pin.empty()) {
        return impl_->logInForUse(certificateId, ref);
    }
    const bool taken =
        impl_->module.run([certificateId, ref, pin = platform::WipedString(pin)](const Pkcs11Calls& calls) {
            const CK_RV rv = withSession(calls.f, ref.slotId, [&](CK_SESSION_HANDLE session) {
                return login(calls, session, ref, certificateId, pin.get(), LoginKind::WarmUp);
            });
            return rv == CKR_OK;
        });
    if (taken) {
        CertificatePins::taken(certificateId, pin, {}, false);
    }
    return taken;
}

Bytes SignerPkcs11::getCertificateDer(const std::string& certificateId) {
    if (!impl_->ready()) {
        return {};
    }
    const Pkcs11CertificateRef ref = parsePkcs11CertificateId(certificateId);
    if (ref.ckaId.empty()) {
        return {};
    }
    return impl_->module.run([ref](const Pkcs11Calls& calls) {
        CK_FUNCTION_LIST_PTR f = calls.f;
        Bytes der;
        withSession(f, ref.slotId, [&](CK_SESSION_HANDLE session) {
            der = readCertificateWithId(f, session, ref.ckaId);
            return CK_RV(CKR_OK);
        });
        return der;
    });
}

}  // namespace velk::signing
