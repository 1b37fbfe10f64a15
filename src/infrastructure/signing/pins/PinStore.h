#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::signing {

// Smart-card and token PINs remembered per certificate id across runs, in
// <dataDir>/pins.dat: one JSON object mapping each id to the base64 text of
// the protected PIN, written whole and atomically. The parsed file is kept in
// memory while the file's bytes stay as written, and saves that arrive while
// one is being written share the next write, so no call waits for more than
// about two writes, however many come at once. Callers wipe the PINs they get.
// Any page may ask to remember PINs for ids of its own making until the file
// reaches its bound; from then on such PINs are refused, while a PIN for a
// certificate the signer lists or a person chose is still saved: the entries
// of ids that no person and no listed certificate ever backed give way to it
// (BackedPinIds keeps the backed ids across runs). A certificate counts as
// backed from the first listing of the signer that sees it with a saved PIN,
// whoever asked for that listing (recordListing). An entry of a backed id goes
// only by remove, so a token that is not plugged in keeps its PIN. A PIN saved
// for an id no listing has shown waits for a listing begun after the save
// (PendingPinIds) and does not give way meanwhile, also across a quit that
// cuts that listing short. Until a listing of this run has answered, which
// ids the signer lists is not known: a save that needs it waits for one, a
// while, and never takes a busy reader for a refusal.
class PinStore {
public:
    // The ids of the certificates the signer lists; nothing when the signer
    // gave no answer (its card reader busy or not answering), which tells
    // nothing of what it lists: the latest listing stands.
    using ListedIds = std::function<std::optional<std::vector<std::string>>()>;
    // Asks for a listing of the signer without waiting for it: its result
    // comes back through recordListing. Must return at once.
    using ListingRequest = std::function<void()>;
    // Which listing of this process began when: taken as a listing of the
    // signer begins, and handed back with what it listed.
    using ListingStart = std::uint64_t;

    // How long a save into a full pins.dat waits for the run's first listing
    // when the signer's reader is busy (a module still starting, a slow card):
    // past it, the PIN waits as pending (PendingPinIds) rather than being
    // refused.
    static constexpr std::chrono::seconds kFirstListingWait{10};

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
    // before the signer goes; the removal waits for a call in progress. Asked
    // only when a store of an id no listing has seen would pass the file's
    // bound, without the store's lock held, one call at a time: stores that
    // need it meanwhile go on with the latest listing, so a card driver that
    // does not answer holds one caller only. A call that throws or gives no
    // answer lists nothing: the store goes on with the latest listing.
    // Removing it forgets what the signer listed. firstListingWait: see
    // kFirstListingWait.
    static void setListedIds(ListedIds listedIds,
                             std::chrono::milliseconds firstListingWait = kFirstListingWait);
    // Installed likewise (see ListingRequest). Asked after a PIN is saved for
    // an id that no listing has seen, so that the certificate counts as
    // backed once the listing sees it. Removing it forgets what the signer
    // listed.
    static void setListingRequest(ListingRequest request);
    // Counts a listing of the signer that begins now.
    static ListingStart beginListing();
    // What a listing of the signer returned, whoever asked for it: these ids
    // are what the signer lists now, and those with a saved PIN count as
    // backed from now on. The PINs saved in this run before the listing
    // began for ids it does not show wait no longer: they give way as any
    // caller's.
    static void recordListing(const std::vector<std::string>& ids, ListingStart begun);
    // A listing of the signer gave no list (the signer threw: its reader does
    // not answer, its token went away). A save that waits for the run's first
    // listing is refused then, as the reader is not merely busy.
    static void recordNoListing();

    static std::optional<std::string> get(const std::string& certificateId);
    // False for an id that is not storable, a PIN longer than kMaxPinBytes,
    // when protection fails or when the file is not written (also when it
    // would grow past the bound its reader keeps, which is logged once until
    // a PIN is stored again): the file is then left as it was. For the PIN of
    // a backed id or of a certificate the signer lists now, the entries of
    // ids neither backed nor listed are removed, the largest first, until the
    // file fits its bound (logged). The id is backed when the signer's latest
    // listing holds it; else a listing is asked for (setListingRequest), and
    // until one begun after the save answers, the PIN waits and does not
    // give way. Past the bound before any listing of this run answered, the
    // save waits for the first (kFirstListingWait).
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
};

}  // namespace velk::signing
