#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/signing/pins/PinStore.h"

namespace velk::signing {

// The certificate ids whose remembered PINs stand on more than a caller's
// word: a person chose them (a PIN typed and remembered in the main window or
// in a run's PIN prompt, a certificate chosen for a sender), the signer listed
// them, or their key took a PIN. Kept in <dataDir>/backed-ids.json, a JSON
// array of ids, oldest first, so that a token not plugged in at the moment
// still counts as backed when pins.dat is full. The file is read as outside
// input: a bounded size, each storable id once, anything else ignored; one
// that is no list or too large is replaced by an empty list. No lock of its
// own: the PIN store calls it under its own.
class BackedPinIds {
public:
    // A person has a few certificates, a busy office some dozens.
    static constexpr std::size_t kMaxIds = 1024;
    // kMaxIds of the longest ids, quoted and indented as save writes them.
    static constexpr std::size_t kMaxFileBytes = kMaxIds * (PinStore::kMaxIdBytes + 8) + 16;

    // The ids text holds, oldest first: each storable id once and at most
    // kMaxIds of them; whatever else it holds is ignored. Never throws.
    static std::vector<std::string> parse(std::string_view text);
    // How many ids text seems to hold where it is no list of ids: the
    // distinct storable ids among its complete JSON texts, at most kMaxIds.
    // Never throws.
    static std::size_t countIdsIn(std::string_view text);
    // The ids of the file, as parse reads them; none when it is missing or
    // cannot be read (logged once until it is read again, except for a
    // missing file). A regular file that is no JSON list or is larger than
    // kMaxFileBytes is replaced by an empty list, with one WARN naming how
    // many backed ids were lost, as far as can be told.
    static std::vector<std::string> load();
    // Writes the file atomically; false when it was not written. At most
    // kMaxIds ids, each storable.
    static bool save(const std::vector<std::string>& ids);
    // Empty when there is no per-user data folder.
    static std::string path();
};

}  // namespace velk::signing
