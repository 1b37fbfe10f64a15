/*
 * Keeps one entry per slot, holding the token serial and the PIN it accepted. Every path that
 * replaces or drops a PIN wipes it first. recall and compare treat an entry whose serial differs
 * from the token now in the slot as absent.
 */
#include "infrastructure/signing/TokenPinMemory.h"

#include <algorithm>
#include <cstddef>

#include "platform/SecureWipe.h"

namespace velk::signing {

TokenPinMemory::~TokenPinMemory() {
    for (auto& [slot, entry] : entries_) {
        platform::secureWipe(entry.pin);
    }
}

void TokenPinMemory::remember(unsigned long slotId, const std::string& tokenSerial, const std::string& pin) {
    // operator[] makes an empty entry for a new slot, so the wipe below then has nothing to clear.
    Entry& entry = entries_[slotId];
    platform::secureWipe(entry.pin);
    entry.tokenSerial = tokenSerial;
    entry.pin = pin;
}

std::optional<std::string> TokenPinMemory::recall(unsigned long slotId, const std::string& tokenSerial) {
    const auto it = entries_.find(slotId);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    // recall erases the stale entry, while the const compare only reports Unknown and leaves it in
    // place.
    if (it->second.tokenSerial != tokenSerial) {
        forget(slotId);
        return std::nullopt;
    }
    return it->second.pin;
}

TokenPinMemory::Match TokenPinMemory::compare(unsigned long slotId, const std::string& tokenSerial,
                                              const std::string& pin) const {
    const auto it = entries_.find(slotId);
    if (it == entries_.end() || it->second.tokenSerial != tokenSerial) {
        return Match::Unknown;
    }
    const std::string& kept = it->second.pin;
    // Every byte of the longer one is looked at, whatever differs first.
    const std::size_t length = std::max(kept.size(), pin.size());
    // The size check is needed on its own: kept "12" and a three-byte "12\0" pad to identical
    // bytes, so only this flag makes them Different.
    unsigned difference = kept.size() == pin.size() ? 0u : 1u;
    for (std::size_t i = 0; i < length; ++i) {
        const auto a = static_cast<unsigned char>(i < kept.size() ? kept[i] : 0);
        const auto b = static_cast<unsigned char>(i < pin.size() ? pin[i] : 0);
        difference |= static_cast<unsigned>(a ^ b);
    }
    return difference == 0 ? Match::Same : Match::Different;
}

void TokenPinMemory::forget(unsigned long slotId) {
    const auto it = entries_.find(slotId);
    if (it != entries_.end()) {
        platform::secureWipe(it->second.pin);
        entries_.erase(it);
    }
}

}  // namespace velk::signing
