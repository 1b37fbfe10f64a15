#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk::server {

// The sites whose requests a hold refuses, kept so that the person hears of
// them by name, one at a time, at a pace a person reads, and can let the one
// they want through. Sites cost a page nothing to make, so which site is
// named matters: a page that rotates its sites must not drown the person's
// own.
//
// The sites named are those that keep asking (twice or more in their
// current run of refusals, the last within kStillAsking) and were not named
// in the last kNamedAgainAfter; of them, in turn, the one whose run began
// last and the one whose run began first. A page that loops through a set
// of sites, however many and however fast, began asking from them either
// before the person's application did, or after it: either way one of the
// two ends is the application. A page that makes up a new site for each
// request never asks twice from one. Only a page that keeps sites asking
// from both before and after the application can come before it at both
// ends; the person then still sees the sites named in turn, and the main
// window lists the last few.
//
// Times are monotonic nanoseconds. Not safe by itself: DialogGate calls it
// under its lock.
class HeldSites {
public:
    // At most one site is named in this time: a desktop message stays about
    // as long, so the one a person clicks is the one on the screen.
    static constexpr std::chrono::seconds kNoticePace{10};
    // A site that has not asked this long has stopped: its run of refusals
    // is over and it is forgotten.
    static constexpr std::chrono::seconds kStillAsking{std::chrono::minutes(1)};
    // A site named is named again no sooner, while it keeps asking.
    static constexpr std::chrono::seconds kNamedAgainAfter{std::chrono::minutes(1)};
    // Sites kept at most. Past that, those that asked only once go first,
    // a quarter at a time, those that asked longest ago first.
    static constexpr std::size_t kMaxSites = 4096;
    // What names a site to the person: its requester's origin, cut to this.
    static constexpr std::size_t kMaxShownBytes = 256;

    // One site, as it is named.
    struct Site {
        std::string site;
        // The origin of its first refused request, at most kMaxShownBytes;
        // bytes as the page sent them.
        std::string requester;
    };

    // What names a requester to the person: its origin, cut to
    // kMaxShownBytes.
    static std::string shown(std::string_view requester);

    // A request of site on behalf of requester was refused by a hold at now.
    void refused(const std::string& site, std::string_view requester, std::int64_t now);
    // The person was told of site at now (by a hold's first refusal).
    void named(const std::string& site, std::int64_t now);
    // The site to name at now, which counts as named; none while kNoticePace
    // has not passed since the last one named, or when no site qualifies.
    // held tells whether a site is held back still.
    bool next(std::int64_t now, const std::function<bool(const std::string&)>& held, Site& out);
    // The site is no longer held back (it has its dialog, or the person let it
    // through): its run of refusals is over.
    void forget(const std::string& site) { sites_.erase(site); }

    std::size_t size() const { return sites_.size(); }

private:
    struct Asker {
        std::string requester;
        std::int64_t firstAskNs = 0;
        std::int64_t lastAskNs = 0;
        std::uint32_t asks = 0;
        // When it was last named, while wasNamed.
        std::int64_t namedNs = 0;
        bool wasNamed = false;
    };

    void makeRoom(std::int64_t now);

    std::unordered_map<std::string, Asker> sites_;
    std::int64_t lastNoticeNs_ = 0;
    bool noticed_ = false;
    // Whether the next site named is the one whose run began last.
    bool newestNext_ = true;
    // No site qualified at the last look: the next look waits until then, so
    // a page asking thousands of times a second does not pay for a scan each.
    std::int64_t nextLookNs_ = 0;
};

}  // namespace velk::server
