/*
 * Holds session PINs keyed by certificate id in pins_, and wipes each PIN string before it is
 * overwritten, erased or destroyed. set and forget change the map directly. adoptRemembered fills
 * a missing entry from PinStore, refused drops an entry and removes the stored PIN only when it
 * equals the refused one, and taken passes the id on to PinStore::back.
 */
#include "infrastructure/portal/SessionPin.h"

#include <optional>

#include "common/Logger.h"
#include "infrastructure/signing/PinStore.h"
#include "platform/SecureWipe.h"

namespace velk::core::infra::portal {

// Every held PIN is wiped before the map frees its storage.
SessionPin::~SessionPin() {
    for (auto& entry : pins_) {
        platform::secureWipe(entry.second);
    }
}

void SessionPin::set(const std::string& certificateId, const std::string& pin) {
    if (certificateId.empty()) {
        return;
    }
    if (pin.empty()) {
        forget(certificateId);
        return;
    }
    // operator[] creates the entry when it is missing; the old text is wiped before the new PIN
    // replaces it.
    std::string& held = pins_[certificateId];
    platform::secureWipe(held);
    held = pin;
}

const std::string& SessionPin::pinFor(const std::string& certificateId) const {
    // A static empty string, so the returned reference stays valid when no PIN is held.
    static const std::string kNone;
    const auto it = pins_.find(certificateId);
    return it == pins_.end() ? kNone : it->second;
}

void SessionPin::adoptRemembered(const std::string& certificateId) {
    // A PIN already held for this certificate is never replaced by the stored one.
    if (certificateId.empty() || pins_.count(certificateId) != 0) {
        return;
    }
    std::optional<std::string> remembered = signing::PinStore::get(certificateId);
    if (!remembered) {
        return;
    }
    // The copy read from PinStore is wiped when this scope ends, after set has copied it into the
    // map.
    const platform::ScopedWipe wipe(*remembered);
    set(certificateId, *remembered);
}

void SessionPin::refused(const std::string& certificateId) {
    const auto it = pins_.find(certificateId);
    if (it == pins_.end()) {
        return;
    }
    // Only the refused PIN goes: another one stored meanwhile is kept.
    if (std::optional<std::string> remembered = signing::PinStore::get(certificateId)) {
        const platform::ScopedWipe wipe(*remembered);
        // Removes the stored PIN only when it is the one just refused; a failed removal is logged,
        // and the session copy is still dropped.
        if (*remembered == it->second && !signing::PinStore::remove(certificateId)) {
            logLine(LogLevel::Warn, "NapSession: the refused PIN could not be removed from pins.dat");
        }
    }
    // Runs whether or not the stored copy was removed.
    forget(certificateId);
    logLine(LogLevel::Warn, "NapSession: the card refused the PIN; it is forgotten and not presented again");
}

void SessionPin::taken(const std::string& certificateId) {
    signing::PinStore::back(certificateId);
}

void SessionPin::forget(const std::string& certificateId) {
    const auto it = pins_.find(certificateId);
    if (it != pins_.end()) {
        platform::secureWipe(it->second);
        pins_.erase(it);
    }
}

}  // namespace velk::core::infra::portal
