#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/JsonUtils.h"
#include "infrastructure/signing/Bytes.h"

namespace velk::signing {

// Smart-card and token PINs remembered per certificate id across runs, in
// <dataDir>/pins.dat: one JSON object mapping each id to the base64 text of
// the protected PIN. Every call reads the file anew and writes it whole,
// under one process-wide mutex. Callers wipe the PINs they get.
// Any page may ask to remember PINs for ids of its own making until the file
// reaches its bound; from then on such PINs are refused, while a PIN for a
// certificate the signer lists or a person chose is still saved: the entries
// of ids that no person and no listed certificate ever backed give way to it
// (BackedPinIds keeps the backed ids across runs). An entry of a backed id
// goes only by remove, so a token that is not plugged in keeps its PIN.
class PinStore {
public:
    // The ids of the certificates the signer lists.
    using ListedIds = std::function<std::vector<std::string>()>;

    // Smart cards take PINs of 4 to 16 digits, PKCS#11 tokens seldom more than
    // 64 bytes, and a key store password is rarely longer: 256 bytes leaves
    // room for any of them, while a longer "PIN" could only grow the file.
    static constexpr std::size_t kMaxPinBytes = 256;
    // A store thumbprint is 40 hex digits and a token's "slot:key id" seldom
    // reaches a hundred bytes.
    static constexpr std::size_t kMaxIdBytes = 256;

    // Whether id can name a certificate: 1 to kMaxIdBytes bytes of UTF-8 with
    // no control character, quote or backslash. Such an id takes in pins.dat
    // the bytes it has, where an id of control characters would take six
    // times as many and fill the file after some hundred made-up ids.
    static bool isStorableId(const std::string& certificateId);

    // Installed by the signer's owner, who removes it (an empty function)
    // before the signer goes. Asked only when a store would pass the file's
    // bound, without the store's lock held. Without it no id counts as listed.
    static void setListedIds(ListedIds listedIds);

    static std::optional<std::string> get(const std::string& certificateId);
    // False for an id that is not storable, a PIN longer than kMaxPinBytes,
    // when protection fails or when the file is not written (also when it
    // would grow past the bound its reader keeps, which is logged once until
    // a PIN is stored again): the file is then left as it was. For the PIN of
    // a backed id or of a certificate the signer lists now, the entries of
    // ids neither backed nor listed are removed, the largest first, until the
    // file fits its bound (logged); the listed ids of the file become backed.
    static bool store(const std::string& certificateId, const std::string& pin);
    // As store, for a PIN a person gave and asked to remember: its id is
    // backed from now on (also when it is already remembered).
    static bool storeChosen(const std::string& certificateId, const std::string& pin);
    // The id is backed from now on: a person chose its certificate, or its
    // key took a PIN. Writes only when it was not backed yet. When the backed
    // ids are at their bound, ids without a PIN in pins.dat make room, the
    // oldest first; with none such the id is not recorded (logged once).
    static void back(const std::string& certificateId);
    // True when nothing needed writing or the file was written. The id stays
    // backed.
    static bool remove(const std::string& certificateId);
    // Empty when there is no per-user data folder.
    static std::string path();
    // Removes the temporary copies of pins.dat that an interrupted write left
    // beside it (they may hold PINs since removed). Start-up calls it, and the
    // first read of each pins.dat does it too.
    static void removeStaleCopies();

private:
    enum class Backing { Caller, Person };

    static bool store(const std::string& certificateId, const std::string& pin, Backing backing);
    static void removeStaleCopiesOf(const std::string& file);
    // Adds ids to the backed ones, under the lock. document is pins.dat's, or
    // null to read it when the backed ids need room.
    static void recordBacked(const std::vector<std::string>& ids, const core::json* document);
    static core::json load();
    static bool save(const core::json& document);
    // The document's text as pins.dat holds it, written atomically.
    static bool write(const std::string& text);
    static std::optional<Bytes> protect(const std::string& pin);
    static std::optional<std::string> unprotect(const Bytes& blob);
};

}  // namespace velk::signing
