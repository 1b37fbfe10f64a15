#pragma once

#include <array>
#include <map>
#include <string>

#include "infrastructure/signing/pins/PinDigest.h"

namespace velk::signing {

// What the agent knows of the login it keeps on each token in this process,
// keyed by slot and token serial number: the session that holds the login
// open (a token logs out when its last session closes), and a salted digest
// of the PIN the token took, never the PIN itself, so a PIN given later for
// a token logged in already is checked against it without spending one of
// the card's tries. Which PIN goes with a certificate is not kept here (the
// process's holder of PINs says). Not thread-safe: the module's call thread
// keeps it.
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

private:
    using Digest = PinDigest;
    struct Entry {
        std::string tokenSerial;
        std::array<unsigned char, 16> salt{};
        Digest digest{};
        unsigned long session = 0;
    };
    static Digest digestOf(const Entry& entry, const std::string& pin);

    std::map<unsigned long, Entry> entries_;
};

}  // namespace velk::signing
