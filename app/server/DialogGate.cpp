#include "server/DialogGate.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "server/RequesterSite.h"

namespace velk::server {

namespace {

constexpr std::int64_t nanoseconds(std::chrono::seconds length) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(length).count();
}

constexpr std::int64_t kFirstHoldNs = nanoseconds(DialogGate::kFirstHold);
constexpr std::int64_t kMaxHoldNs = nanoseconds(DialogGate::kMaxHold);
constexpr std::int64_t kRememberedNs = nanoseconds(DialogGate::kRemembered);

static_assert(DialogGate::kFirstHold <= DialogGate::kMaxHold);
static_assert(DialogGate::kMaxHold < DialogGate::kRemembered);

// A site's declines since it was last confirmed.
struct Record {
    std::int64_t lastDeclineNs = 0;
    // The length of the hold of the last decline; zero after the first.
    std::int64_t holdNs = 0;
    // The steady time from which the site may ask again.
    std::int64_t heldUntilNs = 0;
    // Whether a request has been refused by the current hold.
    bool refused = false;

    bool forgotten(std::int64_t now) const { return now - lastDeclineNs >= kRememberedNs; }
};

}  // namespace

struct DialogGate::State {
    std::mutex mutex;
    bool taken = false;
    // Requester's site -> its declines. At most kMaxSites.
    std::unordered_map<std::string, Record> records;

    // The site's record unless there is none or it is forgotten (which
    // drops it).
    Record* find(const std::string& site, std::int64_t now) {
        const auto found = records.find(site);
        if (found == records.end()) {
            return nullptr;
        }
        if (found->second.forgotten(now)) {
            records.erase(found);
            return nullptr;
        }
        return &found->second;
    }

    // Makes room for one more record: the forgotten ones go, then, while
    // that is not enough, the one declined longest ago.
    void makeRoom(std::int64_t now) {
        if (records.size() < kMaxSites) {
            return;
        }
        std::erase_if(records, [now](const auto& entry) { return entry.second.forgotten(now); });
        while (records.size() >= kMaxSites) {
            records.erase(std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
                return a.second.lastDeclineNs < b.second.lastDeclineNs;
            }));
        }
    }
};

DialogGate::DialogGate(SteadyClock now) : now_(std::move(now)), state_(std::make_shared<State>()) {}

DialogGate::Turn DialogGate::tryEnter() {
    return claim(nullptr).turn;
}

DialogGate::Turn DialogGate::tryEnter(const std::string& requester) {
    return enter(requester).turn;
}

DialogGate::Entry DialogGate::enter(const std::string& requester) {
    const std::string site = requesterSite(requester);
    return claim(&site);
}

DialogGate::Entry DialogGate::claim(const std::string* site) {
    const std::int64_t now = site != nullptr ? now_() : 0;
    {
        // The hold is read under the same lock as the claim: a decline that
        // ends the turn held now is noted before that turn goes.
        std::lock_guard lock(state_->mutex);
        if (state_->taken) {
            return {};
        }
        if (site != nullptr) {
            if (Record* record = state_->find(*site, now); record != nullptr && now < record->heldUntilNs) {
                Entry held{{}, true, std::chrono::seconds(0)};
                if (!record->refused) {
                    record->refused = true;
                    held.firstRefusalOfHold = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::nanoseconds(record->holdNs));
                }
                return held;
            }
        }
        state_->taken = true;
    }
    // The turn keeps the state alive: the last dialog may close after the
    // server has gone.
    std::shared_ptr<State> state = state_;
    return {Turn(state.get(),
                 [state](const void*) {
                     std::lock_guard lock(state->mutex);
                     state->taken = false;
                 }),
            false};
}

void DialogGate::declined(const std::string& requester) {
    std::string site = requesterSite(requester);
    const std::int64_t now = now_();
    std::lock_guard lock(state_->mutex);
    Record* record = state_->find(site, now);
    if (record == nullptr) {
        // The first decline: no hold, the user may have meant another button.
        state_->makeRoom(now);
        state_->records.emplace(std::move(site), Record{now, 0, now, false});
        return;
    }
    record->holdNs = record->holdNs == 0 ? kFirstHoldNs : std::min(2 * record->holdNs, kMaxHoldNs);
    record->lastDeclineNs = now;
    record->heldUntilNs = now + record->holdNs;
    record->refused = false;
}

void DialogGate::confirmed(const std::string& requester) {
    const std::string site = requesterSite(requester);
    std::lock_guard lock(state_->mutex);
    state_->records.erase(site);
}

}  // namespace velk::server
