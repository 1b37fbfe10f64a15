/*
 * Keeps, for each held site, its current run of refused requests, and chooses which site to name
 * to the person and which to list. Each refusal goes through refused; named and next share the
 * pace state (lastNoticeNs_, noticed_), and next alternates its picks and counts rounds through
 * round_ and each Asker's namedRound. asking gives the listed sites without changing anything.
 * makeRoom bounds the map; it runs only when a site not yet kept is added.
 */
#include "server/gate/HeldSites.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "common/TextUtils.h"
#include "server/gate/RequesterSite.h"

namespace velk::server {

namespace {

constexpr std::int64_t nanoseconds(std::chrono::nanoseconds length) {
    return length.count();
}

constexpr std::int64_t kNoticePaceNs = nanoseconds(HeldSites::kNoticePace);
constexpr std::int64_t kStillAskingNs = nanoseconds(HeldSites::kStillAsking);
constexpr std::int64_t kNamedAgainAfterNs = nanoseconds(HeldSites::kNamedAgainAfter);
// How long a look that found no site to name holds for.
constexpr std::int64_t kLookAgainNs = nanoseconds(std::chrono::seconds(1));

}  // namespace

std::string HeldSites::shown(std::string_view requester) {
    return core::utf8SafePrefix(requesterOrigin(requester), kMaxShownBytes);
}

void HeldSites::refused(const std::string& site, std::string_view requester, std::int64_t now) {
    auto found = sites_.find(site);
    // A site that has been silent for kStillAsking or more starts a new run. Its record is remade,
    // so firstAskNs, asks and its naming restart. For example, a last ask at 0 s and a new one at
    // 60 s gives asks 1 again.
    if (found != sites_.end() && now - found->second.lastAskNs >= kStillAskingNs) {
        sites_.erase(found);
        found = sites_.end();
    }
    if (found == sites_.end()) {
        // This runs before the emplace, so it can never evict the site being refused now.
        makeRoom(now);
        Asker asker;
        asker.requester = shown(requester);
        asker.firstAskNs = now;
        found = sites_.emplace(site, std::move(asker)).first;
    }
    Asker& asker = found->second;
    asker.lastAskNs = now;
    // asks stops at its maximum rather than wrapping to 0, which would make keepsAsking false for
    // a site that never stopped.
    if (asker.asks < std::numeric_limits<std::uint32_t>::max()) {
        ++asker.asks;
    }
}

void HeldSites::named(const std::string& site, std::int64_t now) {
    lastNoticeNs_ = now;
    noticed_ = true;
    if (const auto found = sites_.find(site); found != sites_.end()) {
        found->second.namedNs = now;
        found->second.wasNamed = true;
        found->second.namedRound = round_;
    }
}

bool HeldSites::keepsAsking(const Asker& asker, std::int64_t now) const {
    // Two asks are needed, so next never names a site refused only once, though asking lists it.
    return asker.asks >= 2 && now - asker.lastAskNs < kStillAskingNs;
}

bool HeldSites::next(std::int64_t now, const Held& held, Site& out) {
    // noticed_ keeps the very first naming from being paced against a lastNoticeNs_ of 0.
    // nextLookNs_ spares a full scan after a look that found nothing.
    if ((noticed_ && now - lastNoticeNs_ < kNoticePaceNs) || now < nextLookNs_) {
        return false;
    }
    // The run of refusals begun last, or first; of two begun at once, the one
    // that asked last.
    const bool newest = newestNext_;
    // When newest is true, the later firstAskNs wins; a tie goes to the later lastAskNs either
    // way.
    const auto better = [newest](const Asker& a, const Asker& b) {
        if (a.firstAskNs != b.firstAskNs) {
            return newest == (a.firstAskNs > b.firstAskNs);
        }
        return a.lastAskNs > b.lastAskNs;
    };
    // The best of the sites not named in this round yet, and of those named.
    auto waiting = sites_.end();
    auto namedBefore = sites_.end();
    for (auto it = sites_.begin(); it != sites_.end(); ++it) {
        const Asker& asker = it->second;
        if (!keepsAsking(asker, now) || (asker.wasNamed && now - asker.namedNs < kNamedAgainAfterNs)) {
            continue;
        }
        // A site whose namedRound is below round_ has not been named in this round yet. held is
        // asked only for a site that would replace the current best.
        auto& best = asker.namedRound < round_ ? waiting : namedBefore;
        if ((best == sites_.end() || better(asker, best->second)) && held(it->first)) {
            best = it;
        }
    }
    if (waiting == sites_.end()) {
        if (namedBefore == sites_.end()) {
            // Nothing qualifies, so no scan happens again for a second.
            nextLookNs_ = now + kLookAgainNs;
            return false;
        }
        // Every site that qualifies was named in this round: the next begins.
        ++round_;
        waiting = namedBefore;
    }
    out = {waiting->first, waiting->second.requester};
    named(waiting->first, now);
    newestNext_ = !newest;
    return true;
}

std::vector<HeldSites::Site> HeldSites::asking(std::int64_t now, const Held& held, std::size_t limit) const {
    using Entry = decltype(sites_)::value_type;
    std::vector<const Entry*> found;
    for (const Entry& entry : sites_) {
        if (now - entry.second.lastAskNs < kStillAskingNs && held(entry.first)) {
            found.push_back(&entry);
        }
    }
    // Only the first limit entries are sorted. Ties in firstAskNs fall back to the site name, so
    // the order is stable; a limit of 0 gives an empty list.
    const auto last = found.begin() + static_cast<std::ptrdiff_t>(std::min(limit, found.size()));
    std::partial_sort(found.begin(), last, found.end(), [](const Entry* a, const Entry* b) {
        return std::tie(a->second.firstAskNs, a->first) < std::tie(b->second.firstAskNs, b->first);
    });
    std::vector<Site> sites;
    sites.reserve(static_cast<std::size_t>(last - found.begin()));
    for (auto it = found.begin(); it != last; ++it) {
        sites.push_back({(*it)->first, (*it)->second.requester});
    }
    return sites;
}

void HeldSites::makeRoom(std::int64_t now) {
    if (sites_.size() < kMaxSites) {
        return;
    }
    // Runs that are over go first. If 4096 sites are all still asking, nth_element moves the 1024
    // lowest ranks to the front: those that asked once come before those that asked again, then
    // older lastAskNs first. Those 1024 are erased, leaving 3072.
    std::erase_if(sites_,
                  [now](const auto& entry) { return now - entry.second.lastAskNs >= kStillAskingNs; });
    if (sites_.size() < kMaxSites) {
        return;
    }
    // A quarter at once: a page that makes up a site for each request pays
    // for this once in many requests.
    std::vector<decltype(sites_)::iterator> order;
    order.reserve(sites_.size());
    for (auto it = sites_.begin(); it != sites_.end(); ++it) {
        order.push_back(it);
    }
    const auto rank = [](const auto& it) {
        return std::make_tuple(it->second.asks >= 2, it->second.lastAskNs);
    };
    const auto quarter = order.begin() + static_cast<std::ptrdiff_t>(order.size() / 4);
    std::nth_element(order.begin(), quarter, order.end(),
                     [&rank](const auto& a, const auto& b) { return rank(a) < rank(b); });
    for (auto it = order.begin(); it != quarter; ++it) {
        sites_.erase(*it);
    }
}

}  // namespace velk::server
