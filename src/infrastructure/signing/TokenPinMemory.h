#pragma once

#include <map>
#include <optional>
#include <string>

namespace velk::signing {

// The last PIN each token accepted, keyed by slot and token serial number, so
// that a signature asked for without a PIN (the Java client's, a REST call's)
// can still log in, and a PIN given for a token that is logged in already is
// checked against the one it took. In memory only; not thread-safe (its
// owner keeps it to one thread).
class TokenPinMemory {
public:
    TokenPinMemory() = default;
    ~TokenPinMemory();
    TokenPinMemory(const TokenPinMemory&) = delete;
    TokenPinMemory& operator=(const TokenPinMemory&) = delete;

    void remember(unsigned long slotId, const std::string& tokenSerial, const std::string& pin);
    // The PIN of the token now in the slot; an entry made for another token
    // (the serial changed) is dropped.
    std::optional<std::string> recall(unsigned long slotId, const std::string& tokenSerial);
    void forget(unsigned long slotId);

    enum class Match { Unknown, Same, Different };
    // Whether pin is the one the token now in the slot accepted, compared in
    // time that does not depend on either PIN's bytes. Unknown when no PIN is
    // kept for that token.
    Match compare(unsigned long slotId, const std::string& tokenSerial, const std::string& pin) const;

private:
    struct Entry {
        std::string tokenSerial;
        std::string pin;
    };
    std::map<unsigned long, Entry> entries_;
};

}  // namespace velk::signing
