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
// way in a full pins.dat. Kept in <dataDir>/pending-ids.json, a JSON array of
// ids, oldest first, so a quit that cuts that listing short leaves the
// question open in later runs (where only a listing that shows the id settles
// it: a card out of its reader then is no sign of a made-up id), rather than
// leaving a card's PIN to a page that fills the file. Bounded: the first
// kMaxIds wait, later saves wait for nothing until some are settled. The file
// is read as outside input; one no reader can take counts as empty and is
// replaced at the next change. Not thread-safe: the PIN store's lock guards it.
class PendingPinIds {
public:
    // A person has a few certificates, and an id waits only from its save to
    // the next listing that sees the signer.
    static constexpr std::size_t kMaxIds = 32;
    static constexpr std::size_t kMaxFileBytes = kMaxIds * (PinStore::kMaxIdBytes + 8) + 16;
    // How many listings had begun in this process when something happened.
    using Moment = std::uint64_t;
    using IdSet = std::unordered_set<std::string>;

    // The ids that wait now, oldest first.
    std::vector<std::string> ids();
    // ids were saved at moment at and a listing was asked for them: each that
    // has an entry in pins (pins.dat's document) waits from now on, as far as
    // there is room. An id that already waits keeps its own moment.
    void mark(const std::vector<std::string>& ids, Moment at, const core::json& pins);
    // A listing that began at moment begun (its own count) showed listed:
    // those ids wait no longer, nor do ids marked in this process before it
    // began, nor ids whose entry is gone from pins.
    void settle(const IdSet& listed, Moment begun, const core::json& pins);
    // Ids whose entry is gone from pins wait no longer.
    void prune(const core::json& pins);

    // Empty when there is no per-user data folder.
    static std::string path();

private:
    // Reads the file; forgets this process's marks when the folder moved.
    std::vector<std::string> load();
    void save(const std::vector<std::string>& ids);
    // Keeps the ids keep holds true for; writes when any went.
    template <class Keep>
    void keepOnly(Keep keep);

    // The file the moments below belong to.
    std::string file_;
    // The moments of the ids marked in this process; an id of the file
    // without one was marked in an earlier run.
    std::unordered_map<std::string, Moment> marked_;
    // The error last told of the file, so that not every save tells it.
    int toldError_ = 0;
    bool fullTold_ = false;
};

}  // namespace velk::signing
