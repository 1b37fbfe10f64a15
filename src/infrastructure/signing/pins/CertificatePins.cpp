/*
 * Holds per-process PIN state beside pins.dat: a PIN given but not saved, a salted stamp of the
 * PIN the key took last, and the key file. pinFor prefers the held PIN over PinStore. keep moves a
 * PIN into pins.dat and drops the held copy, and taken and refused update both sides after a key
 * answers. All held state lives in one static under one mutex, which is released before PinStore
 * is called or a prompt runs. HolderKeyPins hands the store's KeyPins calls to these static
 * methods.
 */
#include "infrastructure/signing/pins/CertificatePins.h"

#include <array>
#include <map>
#include <mutex>

#include <openssl/rand.h>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/HexText.h"
#include "infrastructure/signing/pins/PinDigest.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/SecureWipe.h"

namespace velk::signing {

namespace {

using core::LogLevel;
using core::logLine;

// What the process holds for one certificate besides pins.dat.
struct Held {
    // Given here and not (yet) in pins.dat; empty when pins.dat's serves.
    std::string pin;
    // The stamp of the PIN the key took last; empty when none.
    std::string takenStamp;
    // The key file reported with the last taken PIN; taken sets it only when it is non-empty, and
    // forget and clear erase it.
    std::string keyFile;
};

struct HolderState {
    std::mutex mutex;
    std::map<std::string, Held> held;
    platform::PinPrompt prompt;

    // Wipes any PINs still held when the static is destroyed at process exit.
    ~HolderState() { wipeAll(); }

    void wipeAll() {
        for (auto& [id, entry] : held) {
            platform::secureWipe(entry.pin);
        }
        held.clear();
    }
};

HolderState& state() {
    static HolderState s;
    return s;
}

// The stamps are digests under a salt of this process, so no stamp can be
// checked against a guessed PIN outside it.
const std::array<unsigned char, 32>& stampSalt() {
    static const std::array<unsigned char, 32> salt = [] {
        std::array<unsigned char, 32> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            // Stamps stay distinct per PIN, only guessable.
            bytes.fill(0x5A);
        }
        return bytes;
    }();
    return salt;
}

// Gives the hex of the salted digest, "-" for no PIN and "?" when no digest could be made. Because
// taken never stores "-", a certificate without a PIN never counts as taken now.
std::string stampOfPin(const std::optional<std::string>& pin) {
    if (!pin) {
        return "-";
    }
    const std::optional<PinDigest> digest = saltedPinDigest(stampSalt(), *pin);
    return digest ? hexEncode(Bytes(digest->begin(), digest->end())) : "?";
}

// An entry lives while any of its three fields holds something, so each change that can empty a
// field calls this afterwards.
void dropEntryIfEmpty(std::map<std::string, Held>& held, std::map<std::string, Held>::iterator it) {
    if (it->second.pin.empty() && it->second.takenStamp.empty() && it->second.keyFile.empty()) {
        held.erase(it);
    }
}

// The holder as the store's keys read it.
class HolderKeyPins : public platform::KeyPins {
public:
    std::optional<std::string> pinFor(const std::string& certificateId) override {
        return CertificatePins::pinFor(certificateId);
    }
    std::string keyFileOf(const std::string& certificateId) override {
        return CertificatePins::keyFileOf(certificateId);
    }
    platform::PinAnswer ask(const platform::PinRequest& request) override {
        return CertificatePins::ask(request);
    }
    void taken(const std::string& certificateId, const std::string& pin, const std::string& keyFile,
               bool remember) override {
        CertificatePins::taken(certificateId, pin, keyFile, remember);
    }
    void refused(const std::string& certificateId, const std::string& pin) override {
        CertificatePins::refused(certificateId, pin);
    }
};

}  // namespace

// The lock is released before PinStore::get, so pins.dat is never read under this mutex.
std::optional<std::string> CertificatePins::pinFor(const std::string& certificateId) {
    {
        HolderState& s = state();
        const std::lock_guard lock(s.mutex);
        const auto it = s.held.find(certificateId);
        if (it != s.held.end() && !it->second.pin.empty()) {
            return it->second.pin;
        }
    }
    return PinStore::get(certificateId);
}

void CertificatePins::give(const std::string& certificateId, const std::string& pin) {
    if (certificateId.empty()) {
        return;
    }
    HolderState& s = state();
    const std::lock_guard lock(s.mutex);
    // For example, give(id, "") on an entry holding only a PIN wipes it and drops the entry; with
    // a taken stamp or key file, the entry stays.
    Held& entry = s.held[certificateId];
    platform::secureWipe(entry.pin);
    entry.pin = pin;
    dropEntryIfEmpty(s.held, s.held.find(certificateId));
}

bool CertificatePins::keep(const std::string& certificateId, const std::string& pin, Keeper keeper) {
    // Only a person's PIN is held in memory when saving fails; a PIN kept for another keeper is
    // just reported as not kept.
    const bool saved = keeper == Keeper::Person ? PinStore::storeChosen(certificateId, pin)
                                                : PinStore::store(certificateId, pin);
    if (!saved) {
        if (keeper == Keeper::Person) {
            logLine(LogLevel::Warn, "PinStore::store failed for " + core::escapeControlBytes(certificateId) +
                                        "; the PIN is held until the agent ends");
            give(certificateId, pin);
        }
        return false;
    }
    // pins.dat holds it now: no second copy here.
    HolderState& s = state();
    const std::lock_guard lock(s.mutex);
    if (const auto it = s.held.find(certificateId); it != s.held.end()) {
        platform::secureWipe(it->second.pin);
        dropEntryIfEmpty(s.held, it);
    }
    return true;
}

bool CertificatePins::forget(const std::string& certificateId) {
    {
        HolderState& s = state();
        const std::lock_guard lock(s.mutex);
        // The whole entry goes, stamp and key file included, before the saved PIN is removed; the
        // result is PinStore::remove's.
        if (const auto it = s.held.find(certificateId); it != s.held.end()) {
            platform::secureWipe(it->second.pin);
            s.held.erase(it);
        }
    }
    return PinStore::remove(certificateId);
}

void CertificatePins::refused(const std::string& certificateId, const std::string& pin) {
    if (pin.empty()) {
        return;
    }
    {
        HolderState& s = state();
        const std::lock_guard lock(s.mutex);
        if (const auto it = s.held.find(certificateId); it != s.held.end()) {
            // The held PIN is wiped only when it is the refused one, but the stamp is cleared
            // anyway, because the key no longer takes what was last taken.
            if (it->second.pin == pin) {
                platform::secureWipe(it->second.pin);
            }
            it->second.takenStamp.clear();
            dropEntryIfEmpty(s.held, it);
        }
    }
    // Only the refused PIN goes: another one saved meanwhile stays.
    if (std::optional<std::string> remembered = PinStore::get(certificateId)) {
        const platform::ScopedWipe wipe(*remembered);
        if (*remembered == pin && !PinStore::remove(certificateId)) {
            logLine(LogLevel::Warn, "CertificatePins: the refused PIN of " +
                                        core::escapeControlBytes(certificateId) +
                                        " could not be removed from pins.dat");
        }
    }
}

void CertificatePins::taken(const std::string& certificateId, const std::string& pin,
                            const std::string& keyFile, bool remember) {
    if (certificateId.empty() || pin.empty()) {
        return;
    }
    std::optional<std::string> current = pinFor(certificateId);
    // Suppose pins.dat holds "1234" and remember is false: taking "1234" holds nothing new, while
    // taking "5678" holds it in memory in front of the saved one.
    const bool isNew = !current || *current != pin;
    if (current) {
        platform::secureWipe(*current);
    }
    if (remember) {
        keep(certificateId, pin, Keeper::Person);
    } else if (isNew) {
        give(certificateId, pin);
    }
    const std::string stamp = stampOfPin(pin);
    bool known = false;
    {
        HolderState& s = state();
        const std::lock_guard lock(s.mutex);
        Held& entry = s.held[certificateId];
        // When the stamp equals the last taken one, PinStore::back is skipped. Taking A, A, B, A
        // backs the id three times: once each for the first A, for B and for the returning A.
        known = entry.takenStamp == stamp;
        entry.takenStamp = stamp;
        if (!keyFile.empty()) {
            entry.keyFile = keyFile;
        }
    }
    // A key took it: its id is a real certificate's, whose saved PIN never
    // gives way to a page's made-up ids in a full pins.dat.
    if (!known) {
        PinStore::back(certificateId);
    }
}

bool CertificatePins::takenNow(const std::string& certificateId) {
    std::string taken;
    {
        HolderState& s = state();
        const std::lock_guard lock(s.mutex);
        const auto it = s.held.find(certificateId);
        if (it == s.held.end() || it->second.takenStamp.empty()) {
            return false;
        }
        taken = it->second.takenStamp;
    }
    // True only while the current PIN, held or saved, digests to the last taken stamp; a PIN
    // changed since then gives false.
    return taken == stampOf(certificateId);
}

std::string CertificatePins::keyFileOf(const std::string& certificateId) {
    HolderState& s = state();
    const std::lock_guard lock(s.mutex);
    const auto it = s.held.find(certificateId);
    return it == s.held.end() ? std::string() : it->second.keyFile;
}

std::string CertificatePins::stampOf(const std::string& certificateId) {
    std::optional<std::string> pin = pinFor(certificateId);
    std::string stamp = stampOfPin(pin);
    if (pin) {
        platform::secureWipe(*pin);
    }
    return stamp;
}

void CertificatePins::setPrompt(platform::PinPrompt prompt) {
    HolderState& s = state();
    const std::lock_guard lock(s.mutex);
    s.prompt = std::move(prompt);
}

platform::PinAnswer CertificatePins::ask(const platform::PinRequest& request) {
    platform::PinPrompt prompt;
    {
        HolderState& s = state();
        const std::lock_guard lock(s.mutex);
        // The prompt is copied out under the lock, so setPrompt may replace it while a dialog is
        // open.
        prompt = s.prompt;
    }
    if (!prompt) {
        platform::PinAnswer none;
        // With no prompt installed, the answer carries kNteSilentContext and no PIN.
        none.status = platform::kNteSilentContext;
        return none;
    }
    // A dialog may take long: never asked under the lock.
    return prompt(request);
}

platform::KeyPins& CertificatePins::keyPins() {
    // One instance serves every caller, and it holds no state of its own.
    static HolderKeyPins pins;
    return pins;
}

void CertificatePins::clear() {
    HolderState& s = state();
    // Clears every entry, stamps and key files included, but leaves the installed prompt in place.
    const std::lock_guard lock(s.mutex);
    s.wipeAll();
}

}  // namespace velk::signing
