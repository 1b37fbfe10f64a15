#pragma once

#include <cstddef>
#include <string>

namespace velk::signing {

// The cards that refused a PIN nobody typed and have taken no PIN the person
// typed since, across the agent's runs: a restart gives a page no further try
// of such a card, also where the card's driver reports no try counter. Kept
// in <dataDir>/held-back-cards.json, a JSON list of names of cards (a digest
// of each card's serial number, which the file so does not hold), oldest
// first, read as outside input (storedIdList): a file that cannot be read
// holds no card back. Not thread-safe: the module's call thread keeps it.
class HeldBackCards {
public:
    // More cards than a person or an office uses; the oldest gives way.
    static constexpr std::size_t kMaxCards = 64;
    static constexpr std::size_t kMaxFileBytes = kMaxCards * 40 + 16;

    static bool holds(const std::string& tokenSerial);
    static void hold(const std::string& tokenSerial);
    static void release(const std::string& tokenSerial);
    // Empty when there is no per-user data folder.
    static std::string path();
};

}  // namespace velk::signing
