#include "server/gate/HeldSites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/MadeUpSites.h"

namespace velk::server {

// What HeldSites keeps, which only its bound's tests look at.
struct HeldSitesPeer {
    static std::size_t kept(const HeldSites& sites) { return sites.sites_.size(); }
};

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

// Whatever shape a page gives its requests, the person's application, which
// asks every two seconds, is named within the stated bound: 2 * (B + 1)
// namings from its second ask, B the page's sites that could have begun
// asking before it (those that asked in the minute before its first ask);
// and while it waits, no site is named twice. The page asks every 10 ms.
TEST(HeldSites, NamesTheApplicationWithinTheBoundWhateverShapeAPageGivesItsRequests) {
    const std::string app = "https://app.example.test";
    static constexpr std::chrono::nanoseconds kStep = 10ms;
    const auto site = [](int i) { return test::pagesDevSite(i); };
    struct Shape {
        const char* name;
        std::chrono::nanoseconds pageBegins;
        std::chrono::nanoseconds appBegins;
        // The page's sites asking at its i-th request, made at the given time.
        std::function<std::vector<std::string>(int, std::chrono::nanoseconds)> page;
        // Each of the page's sites named asks again at once.
        bool asksAgainWhenNamed = false;
    };
    const auto rotating = [site](int count) {
        return [site, count](int i, std::chrono::nanoseconds) {
            return std::vector<std::string>{site(i % count)};
        };
    };
    // Sites kept asking from before the application, and a new site that
    // asks twice every second, so one began after it at any time.
    const auto bothEnds = [site](int old) {
        return [site, old](int i, std::chrono::nanoseconds) {
            std::vector<std::string> asking{site(i % old)};
            if (i % 100 < 2) {
                asking.push_back(site(1'000'000 + i / 100));
            }
            return asking;
        };
    };
    const std::vector<Shape> shapes = {
        {"1,000 sites in turn, begun before the application", 0s, 20s, rotating(1000)},
        {"1,000 sites in turn, begun after the application", 5s, 0s, rotating(1000)},
        {"a new site for each request", 0s, 20s,
         [site](int i, auto) { return std::vector<std::string>{site(i)}; }},
        {"each of 2,500 sites asking twice in a row, in turn", 0s, 70s,
         [site](int i, auto) { return std::vector<std::string>{site((i / 2) % 2500)}; }},
        {"bursts of 500 sites every 30 s, half of them new each time", 0s, 65s,
         [site](int, std::chrono::nanoseconds at) {
             std::vector<std::string> asking;
             const auto burst = static_cast<int>(at / 30s);
             if (at % 30s < 1s) {
                 for (int k = 0; k < 5; ++k) {
                     const int n = static_cast<int>((at % 1s) / kStep) * 5 + k;
                     asking.push_back(n % 2 == 0 ? site(n) : site(10'000 * (burst + 1) + n));
                 }
             }
             return asking;
         }},
        {"300 sites from before and a new one after, at both ends", 0s, 30s, bothEnds(300)},
        {"the same, each site named asking again at once", 0s, 30s, bothEnds(300), true},
        {"1,000 sites in turn, each named asking again at once", 0s, 20s, rotating(1000), true},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        HeldSites sites;
        // The page's sites' last asks before the application's first.
        std::unordered_map<std::string, std::int64_t> pageAsked;
        std::size_t before = 0;
        int appAsks = 0;
        std::size_t namings = 0;
        std::set<std::string> namedWhileWaiting;
        bool appNamed = false;
        std::vector<std::string> again;
        int pageRequest = 0;
        for (std::chrono::nanoseconds at = 0s; !appNamed; at += kStep) {
            std::vector<std::string> asking = std::move(again);
            again.clear();
            if (at >= shape.pageBegins) {
                for (std::string& other : shape.page(pageRequest++, at)) {
                    asking.push_back(std::move(other));
                }
            }
            if (at >= shape.appBegins && (at - shape.appBegins) % 2s == 0s) {
                asking.push_back(app);
            }
            for (const std::string& asker : asking) {
                sites.refused(asker, asker, ns(at));
                if (asker != app) {
                    if (appAsks == 0) {
                        pageAsked[asker] = ns(at);
                    }
                } else if (++appAsks == 1) {
                    before = static_cast<std::size_t>(
                        std::count_if(pageAsked.begin(), pageAsked.end(), [at](const auto& entry) {
                            return ns(at) - entry.second < ns(HeldSites::kStillAsking);
                        }));
                    before = std::min(before, HeldSites::kMaxSites - 1);
                }
                HeldSites::Site named;
                if (!sites.next(ns(at), kAllHeld, named)) {
                    continue;
                }
                if (appAsks >= 2) {
                    ++namings;
                    ASSERT_TRUE(namedWhileWaiting.insert(named.site).second) << named.site << " named twice";
                }
                if (named.site == app) {
                    appNamed = true;
                } else if (shape.asksAgainWhenNamed) {
                    again.push_back(named.site);
                }
            }
            ASSERT_LE(HeldSitesPeer::kept(sites), HeldSites::kMaxSites);
            ASSERT_LE(namings, 2 * (before + 1)) << "not named at " << at.count() << " ns";
        }
        EXPECT_GE(appAsks, 2);
    }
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
        ASSERT_LE(HeldSitesPeer::kept(sites), HeldSites::kMaxSites);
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
