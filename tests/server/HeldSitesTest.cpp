#include "server/HeldSites.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/MadeUpSites.h"

namespace velk::server {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t ns(std::chrono::nanoseconds length) {
    return length.count();
}

const auto kAllHeld = [](const std::string&) { return true; };

// What the person is told of next at the given time, "" for nothing.
std::string nextNamed(HeldSites& sites, std::chrono::nanoseconds at,
                      const std::function<bool(const std::string&)>& held = kAllHeld) {
    HeldSites::Site named;
    return sites.next(ns(at), held, named) ? named.site : std::string();
}

// Which held site is named, and when: only those that ask again, at most
// one in kNoticePace, the newest and the oldest run of asking in turn,
// none named again within a minute, none that stopped asking or is no
// longer held.
TEST(HeldSites, NamesTheSitesThatKeepAskingInTurnAtAPersonsPace) {
    struct Refusal {
        std::string site;
        std::chrono::nanoseconds at;
    };
    struct Look {
        std::chrono::nanoseconds at;
        std::string named;
    };
    struct Case {
        const char* name;
        std::vector<Refusal> refusals;
        std::vector<Look> looks;
        std::function<bool(const std::string&)> held = kAllHeld;
    };
    const std::vector<Case> cases = {
        {"a site that asked once", {{"a", 0s}}, {{10s, ""}}},
        {"a site that asked again", {{"a", 0s}, {"a", 1s}}, {{1s, "a"}}},
        {"one that stopped asking a minute ago",
         {{"a", 0s}, {"a", 1s}},
         {{HeldSites::kStillAsking + 1s, ""}}},
        {"just within a minute", {{"a", 0s}, {"a", 1s}}, {{HeldSites::kStillAsking + 1s - 1ns, "a"}}},
        {"named again only a minute later",
         {{"a", 0s}, {"a", 1s}, {"a", 50s}},
         {{2s, "a"},
          {30s, ""},
          {1s + HeldSites::kNamedAgainAfter, ""},
          {2s + HeldSites::kNamedAgainAfter, "a"}}},
        {"one in ten seconds, the newest and the oldest in turn",
         {{"b", 0s}, {"b", 1s}, {"a", 2s}, {"a", 3s}, {"c", 4s}, {"c", 5s}, {"d", 6s}, {"d", 7s}},
         {{7s, "d"}, {17s - 1ns, ""}, {17s, "b"}, {27s, "c"}, {37s, "a"}, {47s, ""}}},
        {"no longer held",
         {{"a", 0s}, {"a", 1s}, {"b", 2s}, {"b", 3s}},
         {{3s, "a"}},
         [](const std::string& site) { return site != "b"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldSites sites;
        for (const Refusal& refusal : c.refusals) {
            sites.refused(refusal.site, "https://" + refusal.site + ".example/x?y", ns(refusal.at));
        }
        for (const Look& look : c.looks) {
            EXPECT_EQ(nextNamed(sites, look.at, c.held), look.named) << look.at.count();
        }
    }

    // A hold's first refusal, told at once, counts for the pace; the site is
    // named by its requester's origin.
    HeldSites sites;
    sites.refused("a", "https://www.a.example/x?y", 0);
    sites.refused("a", "https://www.a.example/z", 1);
    sites.named("b", ns(5s));
    EXPECT_EQ(nextNamed(sites, 15s - 1ns), "");
    HeldSites::Site named;
    ASSERT_TRUE(sites.next(ns(15s), kAllHeld, named));
    EXPECT_EQ(named.site, "a");
    EXPECT_EQ(named.requester, "https://www.a.example");
}

// A page that makes up a site for each request cannot push out a site that
// asks again: the sites kept stay bounded, those that asked once go first.
TEST(HeldSites, ASiteAskingAgainOutlastsAPageMakingUpASiteForEachRequest) {
    HeldSites sites;
    const std::string app = "https://app.example.test";
    sites.refused(app, app, 0);
    sites.refused(app, app, 1);
    for (int i = 0; i < 5 * static_cast<int>(HeldSites::kMaxSites); ++i) {
        sites.refused(test::pagesDevSite(i), test::pagesDevSite(i), 2 + i);
        ASSERT_LE(sites.size(), HeldSites::kMaxSites);
    }
    EXPECT_EQ(nextNamed(sites, 1s), app);

    // A long origin is cut, and no character in two.
    const std::string longOrigin = "https://" + std::string(247, 'a') + "ж.example";
    sites.refused("long", longOrigin, ns(2s));
    sites.refused("long", longOrigin, ns(3s));
    HeldSites::Site named;
    ASSERT_TRUE(sites.next(ns(20s), kAllHeld, named));
    EXPECT_EQ(named.site, "long");
    EXPECT_EQ(named.requester, longOrigin.substr(0, HeldSites::kMaxShownBytes - 1));
}

}  // namespace
}  // namespace velk::server
