#include "infrastructure/signing/pins/PinStore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/JsonUtils.h"
#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/Bytes.h"
#include "infrastructure/signing/pins/BackedPinIds.h"
#include "infrastructure/signing/pins/GroupCommit.h"
#include "infrastructure/signing/pins/PendingPinIds.h"
#include "infrastructure/signing/pins/PinsFile.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"
#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"
#include "platform/DataProtection.h"
#include "platform/QuitRequest.h"
#include "platform/SecureWipe.h"

namespace velk::signing {

namespace {

using core::json;
using core::LogLevel;
using core::logLine;
using IdSet = std::unordered_set<std::string>;

// The PIN store's own entropy; the settings store uses another.
constexpr std::string_view kEntropy = "QwrtuPolyK.zed.v7";

// What the store keeps between calls, under storeMutex.
struct StoreState {
    PinsFile pins;
    // The pins.dat whose stale temporary copies were removed.
    std::string cleaned;
    // Set once a store found pins.dat full, until a write succeeds again: a
    // page that keeps asking must not write the same WARN at every request.
    bool fullFileTold = false;
    // Set once the backed ids were found at their bound with none to give
    // way, until one is recorded again.
    bool fullBackedTold = false;
    // Set once a store's listing got no answer, until one answers again.
    bool noListingTold = false;
    PinStore::ListedIds listedIds;
    PinStore::ListingRequest requestListing;
    // Calls of listedIds under way, made without the lock.
    int listedIdsCalls = 0;
    // A store's call of listedIds is under way.
    bool storeListing = false;
    // The ids of the signer's latest listing.
    IdSet listed;
    // A complete listing answered since the signer was installed: listed
    // tells which ids the signer lists.
    bool listingAnswered = false;
    // Listings of the signer that answered or failed, in this process.
    std::uint64_t listingsEnded = 0;
    std::chrono::milliseconds firstListingWait = PinStore::kFirstListingWait;
    // Set by the first save that waits for the run's first listing: every
    // save waits until then at most, so a stuck reader holds the page's
    // requests once per run, not once each.
    std::optional<std::chrono::steady_clock::time_point> firstListingDeadline;
    // Listings of the signer begun in this process.
    PinStore::ListingStart listingsBegun = 0;
    // The saved PINs that wait for a listing begun after their save.
    PendingPinIds pending;
};

std::mutex& storeMutex() {
    static std::mutex mutex;
    return mutex;
}

// Signalled, under storeMutex, when a call of listedIds ends.
std::condition_variable& listingEnded() {
    static std::condition_variable ended;
    return ended;
}

// Signalled, under storeMutex, when a listing of the signer answers or fails,
// or the signer goes.
std::condition_variable& listingRecorded() {
    static std::condition_variable recorded;
    return recorded;
}

StoreState& state() {  // under storeMutex
    static StoreState state;
    return state;
}

// One save or removal handed to the group commit.
struct PinChange {
    std::string id;
    // The protected PIN's base64 text; nothing for a removal.
    std::optional<std::string> entry;
    bool chosen = false;
    // The signer was asked for its list after the file was found full.
    bool signerAsked = false;
    // No listing of this run answered within the wait for the first: the PIN
    // waits as pending until one does.
    bool keepPending = false;
};

enum class Outcome { Saved, Refused, NeedsListing };

// The signer's list; nothing when it fails or gives no answer, as no listed
// certificate can be told from an unlisted one then.
// failed: it threw, rather than giving no answer.
std::optional<std::vector<std::string>> listedIdsFrom(const PinStore::ListedIds& listedIds, bool& failed) {
    failed = true;
    try {
        std::optional<std::vector<std::string>> ids = listedIds();
        failed = false;
        return ids;
    } catch (const ReaderNotAnsweringException&) {
        // The reader's own WARN tells it, once; a page's requests must not.
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, std::string("PinStore: the signer's certificates could not be listed: ") +
                                    core::escapeControlBytes(e.what()));
    } catch (...) {
        logLine(LogLevel::Warn, "PinStore: the signer's certificates could not be listed");
    }
    return std::nullopt;
}

void removeStaleCopiesOf(const std::string& file) {  // under storeMutex: no write is under way
    if (file.empty()) {
        return;
    }
    if (const int removed = platform::removeStaleTemporaryFiles(file); removed > 0) {
        logLine(LogLevel::Info,
                "PinStore: removed " + std::to_string(removed) + " stale temporary copies of pins.dat");
    }
}

// pins.dat's document, its stale copies removed at the first read of each
// file (the folder follows the environment: tests move it).
json& loadPins(StoreState& s) {
    const std::string file = PinStore::path();
    if (file != s.cleaned) {
        removeStaleCopiesOf(file);
        s.cleaned = file;
    }
    return s.pins.load(file);
}

int writePins(StoreState& s) {
    const std::string file = PinStore::path();
    if (file.empty() || !platform::createPrivateFolder(platform::dataDir())) {
        s.pins.reset();
        return ENOENT;
    }
    const int error = s.pins.write(file);
    if (error == 0) {
        s.fullFileTold = false;
    }
    return error;
}

Outcome refuseAsFull(StoreState& s) {
    if (!s.fullFileTold) {
        s.fullFileTold = true;
        logLine(LogLevel::Warn, "PinStore: pins.dat is full (" +
                                    std::to_string(platform::kMaxSmallFileBytes / (1024 * 1024)) +
                                    " MiB); only PINs of certificates the signer lists or a person chose are "
                                    "still remembered, until some are removed");
    }
    return Outcome::Refused;
}

bool hasEntry(const json& document, const std::string& id) {
    return document.is_object() && document.contains(id);
}

// Adds ids to the backed ones. document is pins.dat's, or null to read it
// when the backed ids need room.
void recordBacked(StoreState& s, const std::vector<std::string>& ids, const json* document) {
    if (ids.empty()) {
        return;
    }
    std::vector<std::string> backed = BackedPinIds::load();
    IdSet known(backed.begin(), backed.end());
    std::vector<std::string> fresh;
    for (const std::string& id : ids) {
        if (PinStore::isStorableId(id) && known.insert(id).second) {
            fresh.push_back(id);
        }
    }
    if (fresh.empty()) {
        return;
    }
    std::size_t excess = 0;
    if (backed.size() + fresh.size() > BackedPinIds::kMaxIds) {
        // An id without a PIN backs nothing: such ids make room, the oldest
        // first. Past them, the newest are not recorded; their PINs are kept
        // as long as they fit, like any other.
        if (document == nullptr) {
            document = &loadPins(s);
        }
        excess = backed.size() + fresh.size() - BackedPinIds::kMaxIds;
        std::erase_if(backed, [&](const std::string& id) {
            if (excess == 0 || hasEntry(*document, id)) {
                return false;
            }
            --excess;
            return true;
        });
        if (excess > 0) {
            fresh.resize(fresh.size() - std::min(excess, fresh.size()));
            if (!s.fullBackedTold) {
                s.fullBackedTold = true;
                logLine(LogLevel::Warn, "PinStore: backed-ids.json holds " +
                                            std::to_string(BackedPinIds::kMaxIds) +
                                            " certificates with a remembered PIN; " + std::to_string(excess) +
                                            " more are not recorded, and their PINs may give way when "
                                            "pins.dat is full");
            }
        }
    }
    if (fresh.empty()) {
        return;
    }
    if (excess == 0) {
        s.fullBackedTold = false;
    }
    backed.insert(backed.end(), fresh.begin(), fresh.end());
    BackedPinIds::save(backed);
}

void recordListingLocked(StoreState& s, const std::vector<std::string>& ids, PinStore::ListingStart begun) {
    IdSet shown;
    std::vector<std::string> listed;
    for (const std::string& id : ids) {
        if (PinStore::isStorableId(id) && shown.insert(id).second) {
            listed.push_back(id);
        }
    }
    // Once the process is asked to end, the store's folder is read no
    // further: what the listing shows holds, what it leaves out tells nothing.
    const bool whole = !platform::QuitRequest::raised();
    const json& document = loadPins(s);
    std::erase_if(listed, [&](const std::string& id) { return !hasEntry(document, id); });
    recordBacked(s, listed, &document);
    // Backed now, or told not to be listed by a listing that could have
    // seen them.
    s.pending.settle(shown, begun, whole, document);
    if (whole) {
        s.listed = std::move(shown);
        s.listingAnswered = true;
    }
    ++s.listingsEnded;
    listingRecorded().notify_all();
}

void forgetListings(StoreState& s) {
    s.listed.clear();
    s.listingAnswered = false;
    s.firstListingDeadline.reset();
    listingRecorded().notify_all();
}

// The entries that may give way to a kept id's PIN when the file is full:
// those of ids neither backed nor listed, the largest first, so the fewest
// PINs go (a page's made-up ids are as long as the routes take, while a
// certificate's id is some dozens of bytes). Ordered once for a batch of
// changes, and taken from the front as each kept PIN needs room.
class GivingWay {
public:
    GivingWay(const json& document, const IdSet& kept) {
        if (!document.is_object()) {
            return;
        }
        for (const auto& [id, value] : document.items()) {
            if (!kept.contains(id)) {
                order_.emplace_back(PinsFile::memberBytes(id, value), id);
            }
        }
        std::sort(order_.begin(), order_.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
    }

    // Removes entries from the front until id's entry fits the file's bound.
    // How many went; nothing, and none removed, when they cannot make room
    // enough.
    std::optional<std::size_t> makeRoom(PinsFile& pins, const json& document, const std::string& id,
                                        const std::string& entry) {
        const std::size_t needed = pins.sizeWith(id, entry) - platform::kMaxSmallFileBytes;
        std::size_t freed = 0;
        std::vector<std::size_t> taken;
        std::size_t at = next_;
        for (; at < order_.size() && freed < needed; ++at) {
            // Gone meanwhile (a removal of the same batch), or the id itself.
            const std::string& other = order_[at].second;
            const auto member = document.find(other);
            if (other == id || member == document.end()) {
                continue;
            }
            freed += PinsFile::memberBytes(other, *member);
            taken.push_back(at);
        }
        if (freed < needed) {
            return std::nullopt;
        }
        for (const std::size_t index : taken) {
            pins.erase(order_[index].second);
        }
        next_ = at;
        return taken.size();
    }

private:
    std::vector<std::pair<std::size_t, std::string>> order_;
    std::size_t next_ = 0;
};

// Applies a batch of changes to pins.dat in their order and writes the file
// once. A save that would pass the file's bound is refused, or makes room
// when its id is kept; one of an id no listing has seen asks for the signer's
// list first, when there is a signer to ask.
std::vector<Outcome> commitLocked(StoreState& s, const std::vector<PinChange*>& batch) {
    const json& document = loadPins(s);
    std::vector<Outcome> outcomes(batch.size(), Outcome::Saved);
    std::vector<bool> written(batch.size(), false);
    std::optional<IdSet> kept;
    std::optional<GivingWay> givingWay;
    std::size_t madeRoomFor = 0;
    std::size_t gaveWay = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const PinChange& change = *batch[i];
        if (!change.entry) {
            written[i] = s.pins.erase(change.id);
            continue;
        }
        if (s.pins.sizeWith(change.id, *change.entry) > platform::kMaxSmallFileBytes) {
            if (!kept) {
                const std::vector<std::string> backed = BackedPinIds::load();
                kept.emplace(backed.begin(), backed.end());
                kept->insert(s.listed.begin(), s.listed.end());
                // Until a listing tells whether the signer lists them.
                const std::vector<std::string> pending = s.pending.ids();
                kept->insert(pending.begin(), pending.end());
                for (const PinChange* other : batch) {
                    if (other->chosen) {
                        kept->insert(other->id);
                    }
                }
            }
            if (!kept->contains(change.id) && !change.keepPending) {
                outcomes[i] = !change.signerAsked && s.listedIds ? Outcome::NeedsListing : refuseAsFull(s);
                continue;
            }
            if (!givingWay) {
                givingWay.emplace(document, *kept);
            }
            const std::optional<std::size_t> removed =
                givingWay->makeRoom(s.pins, document, change.id, *change.entry);
            if (!removed) {
                outcomes[i] = refuseAsFull(s);
                continue;
            }
            madeRoomFor += *removed > 0 ? 1 : 0;
            gaveWay += *removed;
        }
        s.pins.put(change.id, *change.entry);
        written[i] = true;
    }
    if (std::find(written.begin(), written.end(), true) != written.end()) {
        if (const int error = writePins(s); error != 0) {
            if (error == EFBIG) {
                refuseAsFull(s);
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                outcomes[i] = written[i] ? Outcome::Refused : outcomes[i];
            }
            return outcomes;
        }
    }
    if (gaveWay > 0) {
        logLine(LogLevel::Warn,
                "PinStore: pins.dat was full; the PINs of " + std::to_string(gaveWay) +
                    " ids that neither a person nor a listed certificate backed were removed "
                    "to remember the PIN" +
                    (madeRoomFor == 1 ? std::string(" of one that is backed")
                                      : "s of " + std::to_string(madeRoomFor) + " that are backed"));
    }
    std::vector<std::string> backing;
    std::vector<std::string> unlisted;
    bool removed = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const PinChange& change = *batch[i];
        if (!change.entry) {
            removed = removed || written[i];
            continue;
        }
        if (outcomes[i] != Outcome::Saved) {
            continue;
        }
        if (change.chosen || s.listed.contains(change.id)) {
            backing.push_back(change.id);
        } else {
            unlisted.push_back(change.id);
        }
    }
    recordBacked(s, backing, &document);
    if (removed) {
        s.pending.prune(document);
    }
    if (!unlisted.empty() && s.requestListing) {
        // Waits from before the listing is asked: a quit that cuts it short
        // leaves the question to a later run.
        s.pending.mark(unlisted, s.listingsBegun, document);
        try {
            s.requestListing();
        } catch (...) {
            // No listing now: the next one backs the certificate.
        }
    }
    return outcomes;
}

std::vector<Outcome> commit(const std::vector<PinChange*>& batch) {
    std::lock_guard lock(storeMutex());
    StoreState& s = state();
    try {
        return commitLocked(s, batch);
    } catch (...) {
        // Changes made in memory and never written are no one's.
        s.pins.reset();
        throw;
    }
}

GroupCommit<PinChange, Outcome>& commits() {
    static GroupCommit<PinChange, Outcome> queue(commit, Outcome::Refused);
    return queue;
}

// Calls listedIds without the lock and records what it gave.
void listSignerForStore(std::unique_lock<std::mutex>& lock, StoreState& s) {
    ++s.listedIdsCalls;
    s.storeListing = true;
    const PinStore::ListedIds listedIds = s.listedIds;
    const PinStore::ListingStart begun = ++s.listingsBegun;
    lock.unlock();
    bool failed = false;
    const std::optional<std::vector<std::string>> ids = listedIdsFrom(listedIds, failed);
    lock.lock();
    if (ids) {
        s.noListingTold = false;
        recordListingLocked(s, *ids, begun);
    } else if (failed) {
        ++s.listingsEnded;
    }
    if (!ids && !s.noListingTold) {
        s.noListingTold = true;
        logLine(LogLevel::Info,
                "PinStore: the signer gave no list for a PIN save that would pass pins.dat's bound (its card "
                "reader is busy or does not answer); such saves go on with its latest listing");
    }
    s.storeListing = false;
    --s.listedIdsCalls;
    listingEnded().notify_all();
}

// No listing of this run has answered, so no id can be told for one the
// signer does not list: waits, at most firstListingWait, for a listing asked
// now (or one under way) to end. True when none ended in that time, the
// reader busy all along.
bool waitForFirstListing(std::unique_lock<std::mutex>& lock, StoreState& s, std::uint64_t endedBefore) {
    if (!s.requestListing) {
        return false;
    }
    try {
        s.requestListing();
    } catch (...) {
        return false;
    }
    if (!s.firstListingDeadline) {
        s.firstListingDeadline = std::chrono::steady_clock::now() + s.firstListingWait;
    }
    const auto deadline = *s.firstListingDeadline;
    return !listingRecorded().wait_until(lock, deadline, [&] {
        return s.listingAnswered || s.listingsEnded != endedBefore || !s.requestListing || !s.listedIds;
    });
}

// The signer's list for a store that found the file full, one call at a time.
// A store that finds one under way goes on with what the signer's latest
// listing showed: a card driver that does not answer holds one caller, never
// every page's request behind it. Before the run's first listing there is
// none to go on with: the store waits for it (waitForFirstListing). True
// when the save's PIN is to wait as pending.
bool listForStore() {
    std::unique_lock lock(storeMutex());
    StoreState& s = state();
    if (!s.listedIds) {
        return false;
    }
    // A failure of this store's own listing counts too.
    const std::uint64_t endedBefore = s.listingsEnded;
    if (!s.storeListing) {
        listSignerForStore(lock, s);
    }
    return !s.listingAnswered && waitForFirstListing(lock, s, endedBefore);
}

std::optional<Bytes> protect(const std::string& pin) {
    Bytes blob;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pin.data());
    const int error = platform::DataProtection::protect({bytes, pin.size()}, kEntropy, blob);
    if (error != 0) {
        logLine(LogLevel::Error, "CryptProtectData failed: " + std::to_string(error));
        return std::nullopt;
    }
    return blob;
}

std::optional<std::string> unprotect(const Bytes& blob) {
    Bytes plain;
    platform::ScopedWipe wipePlain(plain);
    const int error = platform::DataProtection::unprotect(blob, kEntropy, plain);
    if (error != 0) {
        logLine(LogLevel::Error, "CryptUnprotectData failed: " + std::to_string(error));
        return std::nullopt;
    }
    return std::string(plain.begin(), plain.end());
}

}  // namespace

void PinStore::setListedIds(ListedIds listedIds, std::chrono::milliseconds firstListingWait) {
    std::unique_lock lock(storeMutex());
    StoreState& s = state();
    listingEnded().wait(lock, [&] { return s.listedIdsCalls == 0; });
    if (!listedIds) {
        forgetListings(s);
    }
    s.listedIds = std::move(listedIds);
    s.firstListingWait = firstListingWait;
}

void PinStore::setListingRequest(ListingRequest request) {
    std::lock_guard lock(storeMutex());
    StoreState& s = state();
    if (!request) {
        forgetListings(s);
    }
    s.requestListing = std::move(request);
}

PinStore::ListingStart PinStore::beginListing() {
    std::lock_guard lock(storeMutex());
    return ++state().listingsBegun;
}

void PinStore::recordListing(const std::vector<std::string>& ids, ListingStart begun) {
    std::lock_guard lock(storeMutex());
    recordListingLocked(state(), ids, begun);
}

void PinStore::recordNoListing() {
    std::lock_guard lock(storeMutex());
    ++state().listingsEnded;
    listingRecorded().notify_all();
}

std::string PinStore::path() {
    const std::string dir = platform::dataDir();
    return dir.empty() ? std::string() : platform::joinPath(dir, "pins.dat");
}

void PinStore::removeStaleCopies() {
    std::lock_guard lock(storeMutex());
    removeStaleCopiesOf(path());
    // Copies of the backed ids hold no PIN, only clutter.
    if (const std::string backed = BackedPinIds::path(); !backed.empty()) {
        platform::removeStaleTemporaryFiles(backed);
    }
}

std::optional<std::string> PinStore::get(const std::string& certificateId) {
    Bytes blob;
    {
        std::lock_guard lock(storeMutex());
        const json& document = loadPins(state());
        if (!document.is_object()) {
            return std::nullopt;
        }
        const auto it = document.find(certificateId);
        if (it == document.end() || !it->is_string()) {
            return std::nullopt;
        }
        blob = core::base64Decode(it->get_ref<const std::string&>());
    }
    return unprotect(blob);
}

bool PinStore::isStorableId(const std::string& certificateId) {
    if (certificateId.empty() || certificateId.size() > kMaxIdBytes || !core::isValidUtf8(certificateId)) {
        return false;
    }
    return std::none_of(certificateId.begin(), certificateId.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || c == '"' || c == '\\';
    });
}

bool PinStore::store(const std::string& certificateId, const std::string& pin) {
    return store(certificateId, pin, Backing::Caller);
}

bool PinStore::storeChosen(const std::string& certificateId, const std::string& pin) {
    return store(certificateId, pin, Backing::Person);
}

void PinStore::back(const std::string& certificateId) {
    if (!isStorableId(certificateId)) {
        return;
    }
    std::lock_guard lock(storeMutex());
    recordBacked(state(), {certificateId}, nullptr);
}

bool PinStore::store(const std::string& certificateId, const std::string& pin, Backing backing) {
    if (!isStorableId(certificateId) || pin.size() > kMaxPinBytes) {
        return false;
    }
    // Outside the lock: the other calls do not wait for the cipher.
    std::optional<Bytes> blob = protect(pin);
    if (!blob) {
        return false;
    }
    PinChange change{certificateId, core::base64Encode(*blob), backing == Backing::Person, false};
    platform::secureWipe(*blob);
    Outcome outcome = commits().submit(change);
    if (outcome == Outcome::NeedsListing) {
        // Past the bound, the signer's list is asked too. It may read a whole
        // store of certificates: the other calls do not wait for that.
        change.keepPending = listForStore();
        change.signerAsked = true;
        outcome = commits().submit(change);
    }
    return outcome == Outcome::Saved;
}

bool PinStore::remove(const std::string& certificateId) {
    PinChange change{certificateId, std::nullopt, false, false};
    return commits().submit(change) == Outcome::Saved;
}

}  // namespace velk::signing
