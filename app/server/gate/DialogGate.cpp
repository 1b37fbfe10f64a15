#include "server/gate/DialogGate.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "server/gate/HeldSites.h"
#include "server/gate/RequesterSite.h"

namespace velk::server {

namespace {

constexpr std::int64_t nanoseconds(std::chrono::seconds length) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(length).count();
}

constexpr std::int64_t kFirstHoldNs = nanoseconds(DialogGate::kFirstHold);
constexpr std::int64_t kMaxHoldNs = nanoseconds(DialogGate::kMaxHold);
constexpr std::int64_t kRememberedNs = nanoseconds(DialogGate::kRemembered);
constexpr std::int64_t kCrowdWindowNs = nanoseconds(DialogGate::kCrowdWindow);
constexpr std::int64_t kCrowdFirstHoldNs = nanoseconds(DialogGate::kCrowdFirstHold);
constexpr std::int64_t kConfirmedRememberedNs = nanoseconds(DialogGate::kConfirmedRemembered);
constexpr std::int64_t kPassKeptNs = nanoseconds(DialogGate::kPassKept);

static_assert(DialogGate::kFirstHold <= DialogGate::kMaxHold);
static_assert(DialogGate::kCrowdFirstHold <= DialogGate::kMaxHold);
static_assert(DialogGate::kMaxHold < DialogGate::kRemembered);
static_assert(DialogGate::kCrowdSites >= 2 && DialogGate::kCrowdSites <= DialogGate::kMaxSites);

// Declines since the last confirmation, of one site or of the sites not
// confirmed together.
struct Record {
    std::int64_t lastDeclineNs = 0;
    // The length of the hold of the last decline; zero while it holds none.
    std::int64_t holdNs = 0;
    // The steady time from which the site may ask again.
    std::int64_t heldUntilNs = 0;
    // Whether a request has been refused by the current hold.
    bool refused = false;

    bool forgotten(std::int64_t now) const { return now - lastDeclineNs >= kRememberedNs; }
    bool holds(std::int64_t now) const { return now < heldUntilNs; }

    // One more decline at now, holding for holdNs from now (zero: nothing).
    void decline(std::int64_t now, std::int64_t hold) {
        lastDeclineNs = now;
        holdNs = hold;
        heldUntilNs = now + hold;
        refused = false;
    }
};

// The hold that follows a decline when the last one held for lastHold.
std::int64_t nextHold(std::int64_t lastHold, std::int64_t firstHold) {
    return lastHold == 0 ? firstHold : std::min(2 * lastHold, kMaxHoldNs);
}

// Whole seconds, rounded up.
std::chrono::seconds wholeSecondsUp(std::int64_t ns) {
    return std::chrono::seconds((ns + 999'999'999) / 1'000'000'000);
}

// Drops the entry of map with the least value of key while map holds limit
// entries or more.
template <class Map, class Key>
void dropOldestWhileFull(Map& map, std::size_t limit, Key key) {
    while (map.size() >= limit) {
        map.erase(std::min_element(map.begin(), map.end(),
                                   [&key](const auto& a, const auto& b) { return key(a) < key(b); }));
    }
}

}  // namespace

struct DialogGate::State {
    std::mutex mutex;
    bool taken = false;
    bool nobodyToAsk = false;
    // Requester's site -> its declines. At most kMaxSites.
    std::unordered_map<std::string, Record> records;
    // Requester's site -> when the user last confirmed it. At most kMaxSites.
    std::unordered_map<std::string, std::int64_t> confirmedAt;
    // The declines of the sites not confirmed, taken together.
    Record crowd;
    // The sites held back that asked lately, to name to the person.
    HeldSites asking;
    // Site -> when the person let it through. At most kMaxPasses.
    std::unordered_map<std::string, std::int64_t> passes;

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

    // Whether the user confirmed the site recently.
    bool trusted(const std::string& site, std::int64_t now) const {
        const auto found = confirmedAt.find(site);
        return found != confirmedAt.end() && now - found->second < kConfirmedRememberedNs;
    }

    // The hold that keeps site back at now, of two the one that ends later,
    // and its kind; null when none does.
    Record* holdOf(const std::string& site, std::int64_t now, Hold& kind) {
        Record* own = find(site, now);
        if (own != nullptr && !own->holds(now)) {
            own = nullptr;
        }
        if (crowd.holds(now) && !trusted(site, now) &&
            (own == nullptr || crowd.heldUntilNs > own->heldUntilNs)) {
            kind = Hold::Crowd;
            return &crowd;
        }
        kind = Hold::Site;
        return own;
    }

    // Whether the person let site through lately; the leave is used up.
    bool takePass(const std::string& site, std::int64_t now) {
        if (passes.empty()) {
            return false;
        }
        const auto found = passes.find(site);
        if (found == passes.end()) {
            return false;
        }
        const bool kept = now - found->second < kPassKeptNs;
        passes.erase(found);
        return kept;
    }

    // What tells the person of a request of site refused by hold, when it
    // is to be told: the first refusal of each hold, else the site that
    // HeldSites names at its pace.
    std::optional<Notice> noticeOf(const std::string& site, std::string_view requester, Hold kind,
                                   Record& hold, std::int64_t now) {
        if (!hold.refused) {
            asking.named(site, now);
            return Notice{site, HeldSites::shown(requester), kind, wholeSecondsUp(hold.heldUntilNs - now)};
        }
        HeldSites::Site named;
        if (!asking.next(now, heldAt(now), named)) {
            return std::nullopt;
        }
        return noticeOf(std::move(named), now);
    }

    // Whether a site is held back at now.
    HeldSites::Held heldAt(std::int64_t now) {
        return [this, now](const std::string& site) {
            Hold ignored = Hold::Site;
            return holdOf(site, now, ignored) != nullptr;
        };
    }

    // What tells the person of a site held back at now.
    Notice noticeOf(HeldSites::Site held, std::int64_t now) {
        Hold kind = Hold::Site;
        const Record* hold = holdOf(held.site, now, kind);
        return Notice{std::move(held.site), std::move(held.requester), kind,
                      wholeSecondsUp(hold->heldUntilNs - now)};
    }

    // Makes room for one more record: the forgotten ones go, then, while
    // that is not enough, the one declined longest ago.
    void makeRoom(std::int64_t now) {
        if (records.size() < kMaxSites) {
            return;
        }
        std::erase_if(records, [now](const auto& entry) { return entry.second.forgotten(now); });
        dropOldestWhileFull(records, kMaxSites, [](const auto& entry) { return entry.second.lastDeclineNs; });
    }

    // Whether at least kCrowdSites sites not confirmed were declined within
    // kCrowdWindow. Runs once per decline, which costs the user a click or a
    // dialog's whole time limit, never once per request.
    bool crowded(std::int64_t now) const {
        std::size_t declined = 0;
        for (const auto& [site, record] : records) {
            if (now - record.lastDeclineNs < kCrowdWindowNs && !trusted(site, now) &&
                ++declined >= kCrowdSites) {
                return true;
            }
        }
        return false;
    }

    // One more decline of a site not confirmed, already noted in records.
    void crowdDeclined(std::int64_t now) {
        if (crowd.forgotten(now)) {
            crowd = Record{};
        }
        if (crowd.holdNs > 0) {
            crowd.decline(now, nextHold(crowd.holdNs, kCrowdFirstHoldNs));
        } else {
            crowd.decline(now, crowded(now) ? kCrowdFirstHoldNs : 0);
        }
    }
};

DialogGate::DialogGate(SteadyClock now) : now_(std::move(now)), state_(std::make_shared<State>()) {}

DialogGate::Turn DialogGate::tryEnter() {
    return claim(nullptr, {}).turn;
}

DialogGate::Turn DialogGate::tryEnter(const std::string& requester) {
    return enter(requester).turn;
}

DialogGate::Entry DialogGate::enter(const std::string& requester) {
    const std::string site = requesterSite(requester);
    return claim(&site, requester);
}

DialogGate::Entry DialogGate::claim(const std::string* site, std::string_view requester) {
    const std::int64_t now = site != nullptr ? now_() : 0;
    bool letThrough = false;
    {
        // The hold is read under the same lock as the claim: a decline that
        // ends the turn held now is noted before that turn goes.
        std::lock_guard lock(state_->mutex);
        if (state_->nobodyToAsk) {
            Entry refused;
            refused.nobodyToAsk = true;
            return refused;
        }
        if (state_->taken) {
            return {};
        }
        if (site != nullptr) {
            Hold kind = Hold::None;
            Record* hold = state_->holdOf(*site, now, kind);
            // The person's leave goes with the site's next turn, held or not.
            const bool passed = state_->takePass(*site, now);
            if (hold != nullptr && !passed) {
                state_->asking.refused(*site, requester, now);
                Entry held;
                held.heldBack = true;
                held.hold = kind;
                held.timeLeft = wholeSecondsUp(hold->heldUntilNs - now);
                held.notice = state_->noticeOf(*site, requester, kind, *hold, now);
                if (!hold->refused) {
                    hold->refused = true;
                    held.firstRefusalOfHold = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::nanoseconds(hold->holdNs));
                }
                return held;
            }
            letThrough = hold != nullptr;
            state_->asking.forget(*site);
        }
        state_->taken = true;
    }
    // The turn keeps the state alive: the last dialog may close after the
    // server has gone.
    std::shared_ptr<State> state = state_;
    Entry entry;
    entry.turn = Turn(state.get(), [state](const void*) {
        std::lock_guard lock(state->mutex);
        state->taken = false;
    });
    entry.letThrough = letThrough;
    return entry;
}

void DialogGate::declined(const std::string& requester) {
    std::string site = requesterSite(requester);
    const std::int64_t now = now_();
    std::lock_guard lock(state_->mutex);
    const bool trusted = state_->trusted(site, now);
    if (Record* record = state_->find(site, now); record != nullptr) {
        record->decline(now, nextHold(record->holdNs, kFirstHoldNs));
    } else {
        // The first decline: no hold, the user may have meant another button.
        state_->makeRoom(now);
        state_->records[std::move(site)].decline(now, 0);
    }
    if (!trusted) {
        state_->crowdDeclined(now);
    }
}

void DialogGate::confirmed(const std::string& requester) {
    std::string site = requesterSite(requester);
    const std::int64_t now = now_();
    std::lock_guard lock(state_->mutex);
    state_->records.erase(site);
    state_->asking.forget(site);
    if (const auto found = state_->confirmedAt.find(site); found != state_->confirmedAt.end()) {
        found->second = now;
        return;
    }
    dropOldestWhileFull(state_->confirmedAt, kMaxSites, [](const auto& entry) { return entry.second; });
    state_->confirmedAt.emplace(std::move(site), now);
}

void DialogGate::setNobodyToAsk() {
    std::lock_guard lock(state_->mutex);
    state_->nobodyToAsk = true;
}

void DialogGate::letThrough(const std::string& site) {
    const std::int64_t now = now_();
    std::lock_guard lock(state_->mutex);
    state_->asking.forget(site);
    if (const auto found = state_->passes.find(site); found != state_->passes.end()) {
        found->second = now;
        return;
    }
    dropOldestWhileFull(state_->passes, kMaxPasses, [](const auto& entry) { return entry.second; });
    state_->passes.emplace(site, now);
}

std::vector<DialogGate::Notice> DialogGate::heldSites(std::size_t limit) const {
    const std::int64_t now = now_();
    std::lock_guard lock(state_->mutex);
    std::vector<Notice> notices;
    for (HeldSites::Site& held : state_->asking.asking(now, state_->heldAt(now), limit)) {
        notices.push_back(state_->noticeOf(std::move(held), now));
    }
    return notices;
}

}  // namespace velk::server
