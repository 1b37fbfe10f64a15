#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/JsonUtils.h"
#include "infrastructure/signing/pins/PinStore.h"

namespace velk::signing {

// The ids whose PIN was saved while no listing of the signer had shown them,
// until a listing that began after the save tells whether the signer lists
// them: one that shows an id backs it, one of this run that does not show it
// leaves it to give way like any caller's. Until then the PIN does not give
// way in a full pins.dat. Kept in <dataDir>/pending-ids.json, oldest first,
// so a quit that cuts that listing short leaves the question open in later
// runs (where only a listing that shows the id settles it: a card out of its
// reader then is no sign of a made-up id), rather than leaving a card's PIN
// to a page that fills the file.
//
// Bounded: at kMaxIds, each new save takes the place of a waiting one, so a
// page's made-up ids never keep out the save that follows them. The one that
// gives way is the one the most complete listings left out (an earlier run's
// made-up id is left out by every listing, a card out of its reader only
// while it is out), the oldest among equals.
//
// The file is a JSON array whose items are an id (waiting, no listing has
// left it out yet: what earlier versions wrote) or {"id": ..., "unseen": N}.
// It is read as outside input; one no reader can take counts as empty and is
// replaced at the next change, unless it is no regular file (a folder, a
// FIFO, a device), which is left in place. Not thread-safe: the PIN store's
// lock guards it.
class PendingPinIds {
public:
    // A person has a few certificates, and an id waits only from its save to
    // the next listing that sees the signer.
    static constexpr std::size_t kMaxIds = 32;
    // Where a mark's count of listings that left it out stops: past it the
    // order does not change, and the file is not written at every listing.
    static constexpr std::uint32_t kMaxUnseen = 9999;
    // kMaxIds of the longest ids with their count, indented as save writes them.
    static constexpr std::size_t kMaxFileBytes = kMaxIds * (PinStore::kMaxIdBytes + 48) + 16;
    // How many listings had begun in this process when something happened.
    using Moment = std::uint64_t;
    using IdSet = std::unordered_set<std::string>;

    // A waiting id and how many complete listings left it out.
    struct Mark {
        std::string id;
        std::uint32_t unseen = 0;

        bool operator==(const Mark&) const = default;
    };

    // The marks text holds, oldest first: each storable id once, at most
    // kMaxIds; anything else in the list is passed over. Nothing when text is
    // larger than kMaxFileBytes or no JSON list. Never throws.
    static std::optional<std::vector<Mark>> parse(std::string_view text);

    // The ids that wait now, oldest first.
    std::vector<std::string> ids();
    // As ids, with their counts.
    std::vector<Mark> marks();
    // ids were saved at moment at and a listing was asked for them: each that
    // has an entry in pins (pins.dat's document) waits from now on, in the
    // place of another when kMaxIds wait. An id that already waits keeps its
    // own moment and count.
    void mark(const std::vector<std::string>& ids, Moment at, const core::json& pins);
    // A listing that began at moment begun (its own count) showed listed:
    // those ids wait no longer, nor do ids whose entry is gone from pins.
    // When the listing is complete (not cut short), neither do ids marked in
    // this process before it began, and the ids of earlier runs it left out
    // count it.
    void settle(const IdSet& listed, Moment begun, bool complete, const core::json& pins);
    // Ids whose entry is gone from pins wait no longer.
    void prune(const core::json& pins);

    // Empty when there is no per-user data folder.
    static std::string path();

private:
    // Reads the file; forgets this process's marks when the folder moved.
    std::vector<Mark> load();
    void save(const std::vector<Mark>& marks);
    // Removes the mark that gives way first.
    void giveWay(std::vector<Mark>& marks);
    void tellGivenWay();
    // Keeps the marks keep holds true for; writes when any went.
    template <class Keep>
    void keepOnly(Keep keep);

    // The file the moments below belong to.
    std::string file_;
    // The moments of the ids marked in this process; an id of the file
    // without one was marked in an earlier run.
    std::unordered_map<std::string, Moment> marked_;
    // The error last told of the file, so that not every save tells it.
    int toldError_ = 0;
    // The file is no regular file: it is not written.
    bool special_ = false;
    // Marks that gave way to newer saves since the list last had room.
    std::size_t givenWay_ = 0;
};

}  // namespace velk::signing
