#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::server {

// The sites whose requests a hold refuses, kept so that the person hears of
// them by name, one at a time, at a pace a person reads, and can let the one
// they want through. Sites cost a page nothing to make, so which site is
// named matters: a page that rotates its sites must not drown the person's
// own.
//
// The sites named are those that keep asking (twice or more in their
// current run of refusals, the last within kStillAsking), were not named in
// the last kNamedAgainAfter and are held still. They are named in rounds:
// a site is named at most once a round, and a round ends only when every
// such site has been named in it. Within a round the namings take in turn
// the site whose run began first and the one whose run began last. The
// latter names at once the application that a page rotating sites from
// before it holds with them; the former is what no page can shape:
//
//   A site S that keeps asking, held throughout, is named within 2 * (B + 1)
//   namings from its second ask, B being the other sites kept whose run
//   began no later than S's (B < kMaxSites).
//
// Each turn at the first end names S or one of those B; none of them twice,
// as the round cannot end while S waits in it; and a site that begins (or
// begins again) later is behind S. While S waits, each of its refused
// requests names a site once kNoticePace has passed since the last, so the
// wait is bounded in time too.
//
// The person need not wait for S's turn: the main window lists every held
// site that asked within kStillAsking, one that asked only once too (a
// person who tried once and opens the window finds it there, though no
// message names it), as asking gives them. It shows first the sites the
// tray told of lately, the last told first, then the others in the order of
// the names it shows.
//
// Memory is bounded by kMaxSites. S stays kept unless, between two of its
// asks, 3/4 of kMaxSites other sites ask, each for the second time or more:
// a page must make thousands of sites ask twice within one of S's pauses to
// push it out.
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
    // Sites kept at most. Past that, a quarter goes at a time: those that
    // asked only once first, then those that asked again, each time those
    // that asked longest ago first.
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

    // Tells whether a site is held back still.
    using Held = std::function<bool(const std::string&)>;

    // What names a requester to the person: its origin, cut to
    // kMaxShownBytes.
    static std::string shown(std::string_view requester);

    // A request of site on behalf of requester was refused by a hold at now.
    void refused(const std::string& site, std::string_view requester, std::int64_t now);
    // The person was told of site at now (by a hold's first refusal).
    void named(const std::string& site, std::int64_t now);
    // The site to name at now, which counts as named; none while kNoticePace
    // has not passed since the last one named, or when no site qualifies.
    bool next(std::int64_t now, const Held& held, Site& out);
    // The held sites that asked within kStillAsking of now, once or more,
    // those whose run began first first, at most limit of them.
    std::vector<Site> asking(std::int64_t now, const Held& held, std::size_t limit) const;
    // The site is no longer held back (it has its dialog, or the person let it
    // through): its run of refusals is over.
    void forget(const std::string& site) { sites_.erase(site); }

private:
    // Looks at what is kept, for the tests of its bound.
    friend struct HeldSitesPeer;

    struct Asker {
        std::string requester;
        std::int64_t firstAskNs = 0;
        std::int64_t lastAskNs = 0;
        std::uint32_t asks = 0;
        // When it was last named, while wasNamed.
        std::int64_t namedNs = 0;
        bool wasNamed = false;
        // The round it was last named in; 0 for none.
        std::uint64_t namedRound = 0;
    };

    bool keepsAsking(const Asker& asker, std::int64_t now) const;
    void makeRoom(std::int64_t now);

    std::unordered_map<std::string, Asker> sites_;
    std::int64_t lastNoticeNs_ = 0;
    bool noticed_ = false;
    // The round being named; the sites named in it have it as namedRound.
    std::uint64_t round_ = 1;
    // Whether the next site named is the one whose run began last.
    bool newestNext_ = true;
    // No site qualified at the last look: the next look waits until then, so
    // a page asking thousands of times a second does not pay for a scan each.
    std::int64_t nextLookNs_ = 0;
};

}  // namespace velk::server
