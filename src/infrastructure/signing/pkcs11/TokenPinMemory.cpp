/*
 * Keeps two kinds of record. Per slot, it keeps the token serial, a fresh random salt, the salted
 * PIN digest and the login session, trusted only while the caller reads the same serial. Per card
 * serial, it keeps a refusal count and blocked and held-refusal flags, with the hold mirrored into
 * HeldBackCards so it outlasts the process.
 */
#include "infrastructure/signing/pkcs11/TokenPinMemory.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "infrastructure/signing/pins/PinDigest.h"
#include "infrastructure/signing/pkcs11/HeldBackCards.h"

namespace velk::signing {

TokenPinMemory::Digest TokenPinMemory::digestOf(const Entry& entry, const std::string& pin) {
    if (const std::optional<Digest> digest = saltedPinDigest(entry.salt, pin)) {
        return *digest;
    }
    // No digest: nothing compares equal to it.
    Digest random{};
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    return random;
}

void TokenPinMemory::remember(unsigned long slotId, const std::string& tokenSerial, const std::string& pin,
                              unsigned long session) {
    // operator[] makes or overwrites the slot's entry, so a new token in the slot replaces the old
    // one's, and each call draws a new salt.
    Entry& entry = entries_[slotId];
    entry.tokenSerial = tokenSerial;
    if (RAND_bytes(entry.salt.data(), static_cast<int>(entry.salt.size())) != 1) {
        entry.salt.fill(0);
    }
    entry.digest = digestOf(entry, pin);
    entry.session = session;
}

unsigned long TokenPinMemory::keptSession(unsigned long slotId, const std::string& tokenSerial) {
    const auto it = entries_.find(slotId);
    if (it == entries_.end()) {
        return 0;
    }
    // Another serial means another token sits in the slot: the stale entry is erased and 0
    // returned, which is why this method is not const.
    if (it->second.tokenSerial != tokenSerial) {
        entries_.erase(it);
        return 0;
    }
    return it->second.session;
}

TokenPinMemory::Match TokenPinMemory::compare(unsigned long slotId, const std::string& tokenSerial,
                                              const std::string& pin) const {
    const auto it = entries_.find(slotId);
    if (it == entries_.end() || it->second.tokenSerial != tokenSerial) {
        return Match::Unknown;
    }
    // Digested with the stored salt, so the same PIN gives the digest made at remember;
    // CRYPTO_memcmp then compares every byte whatever they hold.
    const Digest given = digestOf(it->second, pin);
    return CRYPTO_memcmp(given.data(), it->second.digest.data(), given.size()) == 0 ? Match::Same
                                                                                    : Match::Different;
}

unsigned long TokenPinMemory::forget(unsigned long slotId) {
    const auto it = entries_.find(slotId);
    if (it == entries_.end()) {
        return 0;
    }
    const unsigned long session = it->second.session;
    entries_.erase(it);
    return session;
}

void TokenPinMemory::refusedBy(const std::string& tokenSerial, bool held) {
    Card& card = cards_[tokenSerial];
    ++card.refusals;
    // heldRefused lets only the first held refusal write the hold to HeldBackCards; later ones
    // only count.
    if (held && !card.heldRefused) {
        card.heldRefused = true;
        HeldBackCards::hold(tokenSerial);
    }
}

void TokenPinMemory::takenBy(const std::string& tokenSerial, bool typed) {
    // The persistent hold is released even when this run keeps no record of the card.
    if (typed) {
        HeldBackCards::release(tokenSerial);
    }
    const auto it = cards_.find(tokenSerial);
    if (it == cards_.end()) {
        return;
    }
    // Any accepted PIN resets the count and the blocked flag, but only a typed one erases the
    // record and with it heldRefused. After a held refusal and then a held acceptance, refusals is
    // 0, yet holdsBackHeldPins stays true.
    it->second.refusals = 0;
    it->second.blocked = false;
    if (typed) {
        cards_.erase(it);
    }
}

void TokenPinMemory::blockedAt(const std::string& tokenSerial) {
    cards_[tokenSerial].blocked = true;
}

bool TokenPinMemory::knownBlocked(const std::string& tokenSerial) const {
    const auto it = cards_.find(tokenSerial);
    return it != cards_.end() && it->second.blocked;
}

bool TokenPinMemory::holdsBackHeldPins(const std::string& tokenSerial) const {
    const auto it = cards_.find(tokenSerial);
    return (it != cards_.end() && it->second.heldRefused) || HeldBackCards::holds(tokenSerial);
}

int TokenPinMemory::refusalsSinceLogin(const std::string& tokenSerial) const {
    const auto it = cards_.find(tokenSerial);
    return it == cards_.end() ? 0 : it->second.refusals;
}

}  // namespace velk::signing
