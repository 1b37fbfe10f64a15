#pragma once

#include <array>
#include <map>
#include <string>

#include "infrastructure/signing/pins/PinDigest.h"

namespace velk::signing {

// What the agent knows of the login it keeps on each token in this process,
// keyed by slot and token serial number: the session that holds the login
// open (a token logs out when its last session closes), and a salted digest
// of the PIN the token took, never the PIN itself, so that the same PIN
// given again uses the login without asking the card; any other PIN goes to
// the card, which alone judges it. And, per card (its serial number, which
// stays when the card is pulled out and put back), what its refusals since
// the last login with the person's own PIN allow: a card that has refused a
// held PIN is given no held PIN again until the person's typed PIN logs it
// in (kept across the agent's runs too: HeldBackCards). Which PIN goes with a
// certificate is not kept here (the process's
// holder of PINs says). Not thread-safe: the module's call thread keeps it.
class TokenPinMemory {
public:
    enum class Match { Unknown, Same, Different };

    // The token took pin; session keeps its login.
    void remember(unsigned long slotId, const std::string& tokenSerial, const std::string& pin,
                  unsigned long session);
    // The session keeping the login of the token now in the slot; 0 when
    // none. An entry made for another token (the serial changed) is dropped:
    // its session went with that token.
    unsigned long keptSession(unsigned long slotId, const std::string& tokenSerial);
    // Whether pin is the one the token now in the slot took, compared in time
    // that does not depend on either PIN's bytes. Unknown when none is kept
    // for that token.
    Match compare(unsigned long slotId, const std::string& tokenSerial, const std::string& pin) const;
    // Drops the slot's entry; the session that kept its login, 0 when none.
    unsigned long forget(unsigned long slotId);

    // The card refused a PIN; held: one the person did not type just now.
    void refusedBy(const std::string& tokenSerial, bool held);
    // The card answered that its PIN is blocked (which spends no try).
    void blockedAt(const std::string& tokenSerial);
    // Whether the card answered so and has taken no PIN since.
    bool knownBlocked(const std::string& tokenSerial) const;
    // The card took a PIN; typed: the person's own, which lifts the hold on
    // held PINs.
    void takenBy(const std::string& tokenSerial, bool typed);
    // Whether the card refused a held PIN and no typed PIN has logged it in
    // since.
    bool holdsBackHeldPins(const std::string& tokenSerial) const;
    // The PINs the card refused since its last login, as this process saw.
    int refusalsSinceLogin(const std::string& tokenSerial) const;

private:
    using Digest = PinDigest;
    struct Entry {
        std::string tokenSerial;
        std::array<unsigned char, 16> salt{};
        Digest digest{};
        unsigned long session = 0;
    };
    static Digest digestOf(const Entry& entry, const std::string& pin);

    struct Card {
        int refusals = 0;
        bool heldRefused = false;
        bool blocked = false;
    };

    std::map<unsigned long, Entry> entries_;
    std::map<std::string, Card> cards_;
};

}  // namespace velk::signing
