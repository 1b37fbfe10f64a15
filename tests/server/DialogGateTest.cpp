#include "server/gate/DialogGate.h"

#include <gtest/gtest.h>

#include "server/gate/HeldSites.h"
#include "server/gate/RequesterSite.h"
#include "support/MadeUpSites.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velk::server {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t ns(std::chrono::nanoseconds length) {
    return length.count();
}

constexpr std::int64_t kHoldNs = ns(DialogGate::kFirstHold);
constexpr std::int64_t kCrowdHoldNs = ns(DialogGate::kCrowdFirstHold);

// A steady clock the test moves by hand.
struct FakeClock {
    std::atomic<std::int64_t> now{7'000'000'000};
    DialogGate::SteadyClock fn() {
        return [this] { return now.load(); };
    }
};

// One answer of the user's to a dialog of requester.
struct Step {
    char answer;  // 'd' declined (or cancelled, or timed out), 'c' confirmed
    std::string requester;
    std::chrono::nanoseconds after = 0s;  // since the step before
};

// The user's answers, each after its pause.
void answer(DialogGate& gate, FakeClock& clock, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        clock.now += ns(step.after);
        if (step.answer == 'd') {
            gate.declined(step.requester);
        } else {
            gate.confirmed(step.requester);
        }
    }
}

TEST(DialogGate, OneTurnAtATimeSharedByItsCopiesAndKeptPastTheGate) {
    FakeClock clock;
    DialogGate::Turn outlived;
    {
        DialogGate gate(clock.fn());
        DialogGate::Turn turn = gate.tryEnter("https://a.example");
        ASSERT_TRUE(turn);
        EXPECT_FALSE(gate.tryEnter());
        EXPECT_FALSE(gate.tryEnter("https://b.example"));
        EXPECT_FALSE(gate.tryEnter("https://a.example"));

        // The dialog's copy keeps the screen after the request's has gone.
        DialogGate::Turn dialogCopy = turn;
        turn.reset();
        EXPECT_FALSE(gate.tryEnter("https://b.example"));
        dialogCopy.reset();

        outlived = gate.tryEnter();
        ASSERT_TRUE(outlived);
        EXPECT_FALSE(gate.tryEnter(""));
    }
    outlived.reset();  // after the gate: no harm
}

// Who may take the free gate after the user declined one requester twice,
// and when the declined one may ask again.
TEST(DialogGate, ARequesterDeclinedAgainWaitsTheHoldWhileOthersGoFirst) {
    struct Case {
        const char* name;
        std::string asking;
        std::int64_t afterNs;  // since the second decline
        bool enters;
    };
    const std::string declined = "https://loop.example";
    const std::vector<Case> cases = {
        {"the declined one at once", declined, 0, false},
        {"the declined one just before the hold ends", declined, kHoldNs - 1, false},
        {"the declined one once the hold has ended", declined, kHoldNs, true},
        {"another page at once", "https://app.example", 0, true},
        {"a request naming no one", "", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        DialogGate gate(clock.fn());
        for (int decline = 1; decline <= 2; ++decline) {
            DialogGate::Turn turn = gate.tryEnter(declined);
            // The first decline held nothing: the page had its dialog again.
            ASSERT_TRUE(turn) << "decline " << decline;
            gate.declined(declined);  // while its turn is held, as the routes do
        }
        clock.now += c.afterNs;
        EXPECT_EQ(static_cast<bool>(gate.tryEnter(c.asking)), c.enters);
    }
}

// How long a site is held after what the user answered its dialogs: nothing
// for one decline, then 5 s doubling with each further one up to the cap; a
// confirmation clears the record, and so do fifteen minutes without a
// decline.
TEST(DialogGate, TheHoldGrowsWithASitesDeclinesAndIsClearedByAConfirmation) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::chrono::seconds hold;  // of kLoop after the last step
    };
    const std::string kLoop = "https://loop.example";
    const auto declines = [&](int count, std::chrono::nanoseconds apart = 1s) {
        std::vector<Step> steps;
        for (int i = 0; i < count; ++i) {
            steps.push_back({'d', kLoop, i == 0 ? 0s : apart});
        }
        return steps;
    };
    const auto then = [](std::vector<Step> steps, const std::vector<Step>& more) {
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    const std::vector<Case> cases = {
        {"one decline", declines(1), 0s},
        {"two", declines(2), 5s},
        {"three", declines(3), 10s},
        {"four", declines(4), 20s},
        {"five", declines(5), 40s},
        {"six", declines(6), 80s},
        {"seven", declines(7), 160s},
        {"eight: the cap", declines(8), 300s},
        {"twenty", declines(20), 300s},
        {"each after the last hold has ended", declines(5, 41s), 40s},
        {"from the site's other addresses",
         {{'d', "https://a.loop.example/page?x=1"}, {'d', "https://b.loop.example:8443"}, {'d', kLoop, 6s}},
         10s},
        {"declined, confirmed, declined", then(declines(1), {{'c', kLoop}, {'d', kLoop}}), 0s},
        {"a path chosen after many declines",
         then(declines(6), {{'c', kLoop, 81s}, {'d', kLoop}, {'d', kLoop}}), 5s},
        {"another site confirmed and declined",
         then(declines(2), {{'c', "https://app.example"}, {'d', "https://app.example"}, {'d', kLoop}}), 10s},
        {"the next decline just within fifteen minutes", declines(2, DialogGate::kRemembered - 1ns), 5s},
        {"the next decline fifteen minutes later", declines(2, DialogGate::kRemembered), 0s},
        {"held at the cap, the next decline within fifteen minutes",
         then(declines(8), {{'d', kLoop, DialogGate::kRemembered - 1ns}}), 300s},
        {"held at the cap, the next decline fifteen minutes later",
         then(declines(8), {{'d', kLoop, DialogGate::kRemembered}, {'d', kLoop}}), 5s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        DialogGate gate(clock.fn());
        answer(gate, clock, c.steps);
        if (c.hold > 0s) {
            const DialogGate::Entry held = gate.enter(kLoop);
            EXPECT_TRUE(held.heldBack);
            EXPECT_EQ(held.firstRefusalOfHold, c.hold);
            clock.now += ns(c.hold) - 1;
            EXPECT_FALSE(gate.tryEnter(kLoop)) << "the hold ended early";
            clock.now += 1;
        }
        EXPECT_TRUE(gate.tryEnter(kLoop)) << "the hold lasted too long";
    }
}

// The first request a hold refuses is told so, with the hold's length, and
// no other: one log line per hold, however often the page asks.
TEST(DialogGate, OnlyTheFirstRequestAHoldRefusesIsToldOfIt) {
    FakeClock clock;
    DialogGate gate(clock.fn());
    const std::string loop = "https://a.loop.example";
    gate.declined(loop);
    EXPECT_EQ(gate.enter(loop).firstRefusalOfHold, 0s);  // no hold: a turn
    gate.declined(loop);

    // Refused while another dialog is open, the page has not met its hold.
    DialogGate::Turn app = gate.tryEnter("https://app.example");
    ASSERT_TRUE(app);
    const DialogGate::Entry whileOpen = gate.enter(loop);
    EXPECT_FALSE(whileOpen.heldBack);
    EXPECT_EQ(whileOpen.firstRefusalOfHold, 0s);
    app.reset();

    const std::vector<std::chrono::seconds> told = {5s, 0s, 0s};
    for (const std::chrono::seconds expected : told) {
        const DialogGate::Entry entry = gate.enter(loop);
        EXPECT_TRUE(entry.heldBack);
        EXPECT_EQ(entry.firstRefusalOfHold, expected);
    }
    EXPECT_EQ(gate.enter("https://b.loop.example/x").firstRefusalOfHold, 0s);

    // The next hold is told again, once.
    clock.now += kHoldNs;
    gate.declined(loop);
    EXPECT_EQ(gate.enter(loop).firstRefusalOfHold, 10s);
    EXPECT_EQ(gate.enter(loop).firstRefusalOfHold, 0s);
}

// The gate remembers at most kMaxSites sites, whatever a caller invents: the
// one declined longest ago is forgotten first, the rest are held on. (The
// sites were confirmed once, so that only their own declines hold them.)
TEST(DialogGate, TheSitesRememberedAreBounded) {
    FakeClock clock;
    DialogGate gate(clock.fn());
    const auto site = [](std::size_t i) { return "https://s" + std::to_string(i) + ".example"; };
    const std::string loop = "https://loop.example";
    gate.declined(loop);
    gate.declined(loop);
    for (std::size_t i = 1; i < DialogGate::kMaxSites; ++i) {
        clock.now += 1;
        gate.confirmed(site(i));
        gate.declined(site(i));
    }
    gate.declined(site(1));  // each of them now held
    EXPECT_TRUE(gate.enter(loop).heldBack);

    clock.now += 1;
    gate.declined(site(0));  // one site too many: loop's record goes
    EXPECT_TRUE(gate.tryEnter(loop));
    EXPECT_TRUE(gate.enter(site(1)).heldBack);
}

TEST(DialogGate, HoldsAreKeptPerRequesterAndRenewedByTheNextDecline) {
    FakeClock clock;
    DialogGate gate(clock.fn());
    gate.declined("https://a.example");
    gate.declined("https://a.example");
    clock.now += kHoldNs / 2;
    gate.declined("https://b.example");
    gate.declined("https://b.example");

    clock.now += kHoldNs / 2;  // a's hold has ended, b's has not
    EXPECT_TRUE(gate.tryEnter("https://a.example"));
    EXPECT_FALSE(gate.tryEnter("https://b.example"));
    // Dialogs that name no requester never wait for a hold.
    EXPECT_TRUE(gate.tryEnter());

    // a is declined again: a longer hold from now.
    gate.declined("https://a.example");
    clock.now += 2 * kHoldNs - 1;
    EXPECT_FALSE(gate.tryEnter("https://a.example"));
    EXPECT_TRUE(gate.tryEnter("https://b.example"));
    clock.now += 1;
    EXPECT_TRUE(gate.tryEnter("https://a.example"));
}

// A page that asks again the moment it is answered finds the gate free
// before any other page does; declined once it gets its dialog again (the
// user may have pressed the wrong button), declined twice it must let the
// next one through.
TEST(DialogGate, APageAskingAgainAtOnceLeavesTheNextDialogToAnother) {
    FakeClock clock;
    DialogGate gate(clock.fn());
    const std::string loop = "https://loop.example";
    const std::string app = "https://app.example";

    DialogGate::Turn loopTurn = gate.tryEnter(loop);
    ASSERT_TRUE(loopTurn);
    EXPECT_FALSE(gate.tryEnter(app));  // the app asks while the page's dialog is open

    gate.declined(loop);  // the user declines
    loopTurn.reset();
    loopTurn = gate.tryEnter(loop);  // the page asks again at once
    ASSERT_TRUE(loopTurn);
    EXPECT_FALSE(gate.tryEnter(app));

    gate.declined(loop);  // and declines again
    loopTurn.reset();
    EXPECT_FALSE(gate.tryEnter(loop));

    DialogGate::Turn appTurn = gate.tryEnter(app);
    EXPECT_TRUE(appTurn);
}

// A declined page is held back by its site: its other subdomains and page
// addresses are held with it, and a refusal says whether the hold or an open
// dialog refused it.
TEST(DialogGate, AHoldCoversTheRequestersSiteAndIsToldFromAnOpenDialog) {
    FakeClock clock;
    DialogGate gate(clock.fn());
    gate.declined("https://a0.loop.example.com/first");
    {
        DialogGate::Turn turn = gate.tryEnter("https://a1.loop.example.com");
        ASSERT_TRUE(turn);
        const DialogGate::Entry whileOpen = gate.enter("https://app.example.org");
        EXPECT_FALSE(whileOpen.turn);
        EXPECT_FALSE(whileOpen.heldBack);
        gate.declined("https://a1.loop.example.com");
        // While the declined dialog is still open, an open dialog refuses.
        EXPECT_FALSE(gate.enter("https://a2.loop.example.com").heldBack);
    }
    for (const std::string asking : {"https://a1.loop.example.com", "https://a2.loop.example.com",
                                     "https://example.com/page?x=1", "https://other.example.com:8443"}) {
        SCOPED_TRACE(asking);
        const DialogGate::Entry entry = gate.enter(asking);
        EXPECT_FALSE(entry.turn);
        EXPECT_TRUE(entry.heldBack);
    }
    const DialogGate::Entry app = gate.enter("https://app.example.org");
    EXPECT_TRUE(app.turn);
    EXPECT_FALSE(app.heldBack);
}

using test::pagesDevSite;

// A made-up IPv6 site; its port plays no part in its site.
std::string ipv6Site(int i) {
    return test::ipv6Site(i, 8080);
}

// A page that asks again every tenth of a second for a minute and the
// moment it hears that the user declined its dialog, which the user does at
// once, every time; its i-th request names requester(i). The count of
// dialogs it got.
int dialogsInAMinute(DialogGate& gate, FakeClock& clock, const std::function<std::string(int)>& requester) {
    const std::int64_t end = clock.now + ns(std::chrono::minutes(1));
    int shown = 0;
    for (int i = 0; clock.now < end && shown < 1000; ++i) {
        const std::string asking = requester(i);
        if (DialogGate::Turn turn = gate.tryEnter(asking)) {
            ++shown;
            gate.declined(asking);  // while its turn is held, as the routes do
        } else {
            clock.now += ns(100ms);
        }
    }
    return shown;
}

// Sites cost a page nothing to make. Whether it asks from one site or from a
// new one each time, in turn from a few or from a thousand, the user who
// declines it gets no more dialogs from it than from one page that loops.
TEST(DialogGate, APageRotatingItsSitesGetsNoMoreDialogsThanOneThatLoops) {
    struct Case {
        const char* name;
        std::function<std::string(int)> requester;
    };
    const std::vector<Case> cases = {
        {"one site", [](int) { return std::string("https://loop.example"); }},
        {"the subdomains of one site",
         [](int i) { return "https://a" + std::to_string(i) + ".loop.example"; }},
        {"20 sites in turn", [](int i) { return pagesDevSite(i % 20); }},
        {"1100 sites in turn", [](int i) { return pagesDevSite(i % 1100); }},
        {"a new site each time", [](int i) { return pagesDevSite(i); }},
        {"a new IPv6 address each time", [](int i) { return ipv6Site(i); }},
        {"sites and addresses mixed", [](int i) { return i % 2 == 0 ? pagesDevSite(i) : ipv6Site(i); }},
    };
    // Each of them its own site, as far as the public suffix list goes.
    ASSERT_NE(requesterSite(pagesDevSite(1)), requesterSite(pagesDevSite(2)));
    ASSERT_NE(requesterSite(ipv6Site(1)), requesterSite(ipv6Site(2)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        DialogGate gate(clock.fn());
        // No hold, then 5, 10 and 20 s for one site; no hold for the first
        // three sites, then 10 and 20 s for them all: five dialogs.
        EXPECT_EQ(dialogsInAMinute(gate, clock, c.requester), 5);
    }
}

// While the sites the user has not confirmed are held together, a site the
// user confirmed recently goes on getting its dialog; the others wait.
TEST(DialogGate, ASiteConfirmedRecentlyKeepsItsDialogWhileUnconfirmedSitesAreHeld) {
    struct Case {
        const char* name;
        std::string app;
        std::chrono::nanoseconds confirmedBefore;  // the rotating page starts; < 0: never confirmed
        bool enters;
    };
    const std::string kApp = "https://app.example.test/accounting";
    const std::vector<Case> cases = {
        {"confirmed a moment before", kApp, 1s, true},
        {"confirmed from another page of its site", "https://www.app.example.test", 1s, true},
        {"confirmed just under a day before", kApp, DialogGate::kConfirmedRemembered - 1ns, true},
        {"confirmed a day before", kApp, DialogGate::kConfirmedRemembered, false},
        {"never confirmed", kApp, -1ns, false},
        {"a local program, confirmed before", "", 1s, true},
        {"a local program, never confirmed", "", -1ns, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        DialogGate gate(clock.fn());
        if (c.confirmedBefore >= 0ns) {
            gate.confirmed("https://app.example.test/first-run");
            gate.confirmed("");
            clock.now += ns(c.confirmedBefore);
        }
        // A page rotating its sites loops through its holds for a minute;
        // the application asks each time it is held.
        const std::int64_t end = clock.now + ns(std::chrono::minutes(1));
        int asked = 0;
        int entered = 0;
        // Bounded: a page never held back would keep the clock still.
        for (int i = 0; clock.now < end && i < 10'000; ++i) {
            if (DialogGate::Turn turn = gate.tryEnter(pagesDevSite(i))) {
                gate.declined(pagesDevSite(i));
                continue;
            }
            if (gate.enter(pagesDevSite(i)).heldBack && asked < 20) {
                ++asked;
                DialogGate::Entry app = gate.enter(c.app);
                if (app.turn) {
                    ++entered;
                    app.turn.reset();
                    // It runs; the user confirms, which keeps it out of the
                    // crowd for another day.
                    gate.confirmed(c.app);
                } else {
                    EXPECT_TRUE(app.heldBack);
                    EXPECT_EQ(app.hold, DialogGate::Hold::Crowd);
                }
            }
            clock.now += ns(100ms);
        }
        EXPECT_GE(asked, 20);
        EXPECT_EQ(entered, c.enters ? asked : 0);
    }

    // A site confirmed while the others are held goes on from then.
    FakeClock clock;
    DialogGate gate(clock.fn());
    for (int i = 0; i < 3; ++i) {
        gate.declined(pagesDevSite(i));
    }
    EXPECT_TRUE(gate.enter(kApp).heldBack);
    gate.confirmed(kApp);
    EXPECT_TRUE(gate.tryEnter(kApp));
    EXPECT_TRUE(gate.enter(pagesDevSite(3)).heldBack);
}

// When the sites not confirmed are held together, and for how long: from
// the third of them declined within five minutes, doubling with each further
// decline of one of them, forgotten fifteen minutes after the last.
TEST(DialogGate, TheSitesNotConfirmedAreHeldTogetherOnceSeveralWereDeclined) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::chrono::seconds hold;  // of a site never seen, after the last step
    };
    const auto sites = [](int first, int count, std::chrono::nanoseconds apart = 1s) {
        std::vector<Step> steps;
        for (int i = first; i < first + count; ++i) {
            steps.push_back({'d', pagesDevSite(i), i == first ? 0s : apart});
        }
        return steps;
    };
    const auto then = [](std::vector<Step> steps, std::vector<Step> more, std::chrono::nanoseconds after) {
        more.front().after = after;
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    const std::string kApp = "https://app.example.test";
    const std::vector<Case> cases = {
        {"one site", sites(0, 1), 0s},
        {"two sites", sites(0, 2), 0s},
        {"three sites", sites(0, 3), 10s},
        {"four", sites(0, 4), 20s},
        {"five", sites(0, 5), 40s},
        {"six", sites(0, 6), 80s},
        {"seven", sites(0, 7), 160s},
        {"eight: the cap", sites(0, 8), 300s},
        {"twenty", sites(0, 20), 300s},
        {"each after the last hold has ended", sites(0, 5, 41s), 40s},
        {"one site declined three times",
         {{'d', pagesDevSite(0)}, {'d', pagesDevSite(0)}, {'d', pagesDevSite(0)}},
         0s},
        {"two sites, one of them twice",
         {{'d', pagesDevSite(0)}, {'d', pagesDevSite(1)}, {'d', pagesDevSite(0)}},
         0s},
        {"the third site just within five minutes of the first",
         then(sites(0, 2), sites(2, 1), DialogGate::kCrowdWindow - 1s - 1ns), 10s},
        {"the third site five minutes after the first",
         then(sites(0, 2), sites(2, 1), DialogGate::kCrowdWindow - 1s), 0s},
        {"a confirmed site declined with two others",
         {{'c', kApp}, {'d', pagesDevSite(0)}, {'d', kApp}, {'d', pagesDevSite(1)}},
         0s},
        {"a site confirmed after its decline",
         {{'d', pagesDevSite(0)}, {'d', pagesDevSite(1)}, {'c', pagesDevSite(1)}, {'d', pagesDevSite(2)}},
         0s},
        {"the next just within fifteen minutes of the last",
         then(sites(0, 3), sites(3, 1), DialogGate::kRemembered - 1ns), 20s},
        {"the next fifteen minutes after the last", then(sites(0, 3), sites(3, 1), DialogGate::kRemembered),
         0s},
        {"at the cap, three more fifteen minutes later",
         then(sites(0, 8), sites(8, 3), DialogGate::kRemembered), 10s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        DialogGate gate(clock.fn());
        answer(gate, clock, c.steps);
        const std::string unseen = "http://[2001:db8::77]";
        if (c.hold > 0s) {
            const DialogGate::Entry held = gate.enter(unseen);
            EXPECT_TRUE(held.heldBack);
            EXPECT_EQ(held.hold, DialogGate::Hold::Crowd);
            EXPECT_EQ(held.firstRefusalOfHold, c.hold);
            EXPECT_EQ(held.timeLeft, c.hold);
            clock.now += ns(c.hold) - 1;
            EXPECT_FALSE(gate.tryEnter(pagesDevSite(100))) << "the hold ended early";
            clock.now += 1;
        }
        EXPECT_TRUE(gate.tryEnter(unseen)) << "the hold lasted too long";
    }
}

// How long a held request is told to wait, whole seconds rounded up, by the
// hold that ends last; and that each hold, of a site or of the sites not
// confirmed, is told only to the first request it refuses.
TEST(DialogGate, AHeldRequestLearnsTheTimeLeftAndEachHoldIsToldOnce) {
    struct Ask {
        std::chrono::nanoseconds after;  // since the step before
        std::string requester;
        DialogGate::Hold hold;
        std::chrono::seconds timeLeft;
        std::chrono::seconds told;
    };
    const std::string kLoop = "https://loop.example";
    FakeClock clock;
    DialogGate gate(clock.fn());
    gate.declined(kLoop);
    gate.declined(kLoop);  // held 5 s
    const std::vector<Ask> first = {
        {0s, kLoop, DialogGate::Hold::Site, 5s, 5s},
        {1ns, "https://www.loop.example/x", DialogGate::Hold::Site, 5s, 0s},
        {1s - 1ns, kLoop, DialogGate::Hold::Site, 4s, 0s},
        {2500ms, kLoop, DialogGate::Hold::Site, 2s, 0s},
        {1500ms - 1ns, kLoop, DialogGate::Hold::Site, 1s, 0s},
    };
    const auto ask = [&](const std::vector<Ask>& asks) {
        for (const Ask& a : asks) {
            clock.now += ns(a.after);
            const DialogGate::Entry entry = gate.enter(a.requester);
            SCOPED_TRACE(a.requester + " at " + std::to_string(clock.now));
            EXPECT_FALSE(entry.turn);
            EXPECT_TRUE(entry.heldBack);
            EXPECT_EQ(entry.hold, a.hold);
            EXPECT_EQ(entry.timeLeft, a.timeLeft);
            EXPECT_EQ(entry.firstRefusalOfHold, a.told);
        }
    };
    ask(first);
    clock.now += 1;
    EXPECT_TRUE(gate.tryEnter(kLoop));

    // Four more declines hold loop 80 s; then two more sites declined hold
    // all the sites not confirmed 10 s, and that is told again, once. Loop
    // waits for its own hold, which ends later; a confirmed site goes on.
    for (int decline = 3; decline <= 6; ++decline) {
        gate.declined(kLoop);
    }
    const std::string kApp = "https://app.example";
    gate.confirmed(kApp);
    gate.declined(pagesDevSite(1));
    gate.declined(pagesDevSite(2));
    ask({
        {0s, pagesDevSite(3), DialogGate::Hold::Crowd, 10s, 10s},
        {1s, kLoop, DialogGate::Hold::Site, 79s, 80s},
        {1s, ipv6Site(4), DialogGate::Hold::Crowd, 8s, 0s},
        {0s, kLoop, DialogGate::Hold::Site, 78s, 0s},
    });
    EXPECT_TRUE(gate.tryEnter(kApp));

    // A confirmed site is held by its own declines only.
    gate.declined(kApp);
    gate.declined(kApp);
    ask({{0s, kApp, DialogGate::Hold::Site, 5s, 5s}});
}

// The sites the user confirmed are remembered at most kMaxSites too: the one
// confirmed longest ago is forgotten first.
TEST(DialogGate, TheConfirmedSitesRememberedAreBounded) {
    FakeClock clock;
    DialogGate gate(clock.fn());
    for (std::size_t i = 0; i <= DialogGate::kMaxSites; ++i) {
        clock.now += 1;
        gate.confirmed(ipv6Site(static_cast<int>(i)));
    }
    for (int i = 0; i < 3; ++i) {
        gate.declined(pagesDevSite(i));
    }
    EXPECT_EQ(gate.enter(ipv6Site(0)).hold, DialogGate::Hold::Crowd);
    EXPECT_TRUE(gate.tryEnter(ipv6Site(1)));
    EXPECT_TRUE(gate.tryEnter(ipv6Site(static_cast<int>(DialogGate::kMaxSites))));
}

// The person lets a held site through: its next request, from any page of
// the site, has its dialog whatever held it back; only that one, and only
// that site's.
TEST(DialogGate, ASiteThePersonLetsThroughShowsItsNextDialogOnce) {
    const std::string kApp = "https://app.example.test";
    struct Case {
        const char* name;
        std::function<void(DialogGate&)> hold;
        DialogGate::Hold held;
    };
    const auto crowd = [](DialogGate& gate) {
        for (int i = 0; i < 3; ++i) {
            gate.declined(pagesDevSite(i));
        }
    };
    const auto ownDeclines = [kApp](DialogGate& gate, int count) {
        for (int i = 0; i < count; ++i) {
            gate.declined(kApp);
        }
    };
    const std::vector<Case> cases = {
        {"held with the sites not confirmed", crowd, DialogGate::Hold::Crowd},
        {"held by its own declines", [&](DialogGate& gate) { ownDeclines(gate, 2); }, DialogGate::Hold::Site},
        {"held by both",
         [&](DialogGate& gate) {
             ownDeclines(gate, 6);
             crowd(gate);
         },
         DialogGate::Hold::Site},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        DialogGate gate(clock.fn());
        c.hold(gate);
        ASSERT_EQ(gate.enter(kApp).hold, c.held);
        gate.letThrough(requesterSite(kApp));

        // Another site is not let through by it.
        gate.declined(pagesDevSite(7));
        gate.declined(pagesDevSite(7));
        EXPECT_TRUE(gate.enter(pagesDevSite(7)).heldBack);
        DialogGate::Entry entry = gate.enter("https://www.app.example.test/filing?month=3");
        EXPECT_TRUE(entry.turn);
        EXPECT_TRUE(entry.letThrough);
        entry.turn.reset();
        // Once: unless the person confirms it, its next request is held.
        EXPECT_EQ(gate.enter(kApp).hold, c.held);
    }
}

// The leave waits while another dialog has the screen, lasts kPassKept, is
// used up by the site's next dialog even when nothing held it, and is kept
// for kMaxPasses sites at most.
TEST(DialogGate, ALeaveWaitsForTheScreenLapsesAndIsBounded) {
    const std::string kApp = "https://app.example.test";
    const std::string kTrusted = "https://trusted.other.test";
    FakeClock clock;
    DialogGate gate(clock.fn());
    gate.confirmed(kTrusted);
    // All the sites not confirmed are held 5 minutes from each of these.
    int declinedSites = 0;
    const auto holdTheSitesNotConfirmed = [&] {
        while (declinedSites < 8) {
            gate.declined(pagesDevSite(declinedSites++));
        }
        gate.declined(pagesDevSite(declinedSites++));
    };
    const auto enters = [&gate](const std::string& requester) {
        const DialogGate::Entry entry = gate.enter(requester);
        return entry.turn ? (entry.letThrough ? "let through" : "entered") : entry.heldBack ? "held" : "busy";
    };
    holdTheSitesNotConfirmed();
    gate.letThrough(requesterSite(kApp));
    {
        DialogGate::Turn open = gate.tryEnter(kTrusted);
        ASSERT_TRUE(open);
        EXPECT_STREQ(enters(kApp), "busy");
    }
    EXPECT_STREQ(enters(kApp), "let through");

    gate.letThrough(requesterSite(kApp));
    clock.now += ns(DialogGate::kPassKept) - 1;
    holdTheSitesNotConfirmed();
    EXPECT_STREQ(enters(kApp), "let through");
    gate.letThrough(requesterSite(kApp));
    clock.now += ns(DialogGate::kPassKept);
    holdTheSitesNotConfirmed();
    EXPECT_STREQ(enters(kApp), "held");

    // Let through while nothing held it, it uses the leave on its next
    // dialog; held later, it waits as any other.
    gate.letThrough(requesterSite(kTrusted));
    EXPECT_STREQ(enters(kTrusted), "entered");
    gate.declined(kTrusted);
    gate.declined(kTrusted);
    EXPECT_STREQ(enters(kTrusted), "held");

    for (std::size_t i = 0; i <= DialogGate::kMaxPasses; ++i) {
        clock.now += 1;
        gate.letThrough(requesterSite(ipv6Site(static_cast<int>(i))));
    }
    EXPECT_STREQ(enters(ipv6Site(0)), "held") << "the oldest leave was kept";
    for (std::size_t i = 1; i <= DialogGate::kMaxPasses; ++i) {
        EXPECT_STREQ(enters(ipv6Site(static_cast<int>(i))), "let through") << i;
    }
}

// A page that asks a thousand times a second from sites it rotates, or
// makes up, while the sites not confirmed are held; the person's
// application asks every two seconds, on its first visit. The person hears
// of the held sites one at a time, at most one in ten seconds, and of the
// application within two of them once it has asked twice, whichever sites
// the page rotates and whether it began before the application or after;
// let through, the application has its dialog and the page does not.
TEST(DialogGate, ThePersonHearsOfTheApplicationWhileAPageRotatesItsSites) {
    const std::string kApp = "https://app.example.test";
    struct Case {
        const char* name;
        std::function<std::string(int)> page;
        bool pageBeginsAfterTheApplication = false;
    };
    const std::vector<Case> cases = {
        {"one site", [](int) { return std::string("https://loop.example"); }},
        {"20 sites in turn", [](int i) { return pagesDevSite(i % 20); }},
        {"1100 sites in turn", [](int i) { return pagesDevSite(i % 1100); }},
        {"1100 sites in turn, begun after the application", [](int i) { return pagesDevSite(i % 1100); },
         true},
        {"a new site each time", [](int i) { return pagesDevSite(i); }},
        {"a new address each time, begun after the application", [](int i) { return ipv6Site(i); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        const std::int64_t start = clock.now;
        DialogGate gate(clock.fn());
        for (int i = 0; i < 8; ++i) {
            gate.declined(ipv6Site(1000 + i));  // the sites not confirmed are held 5 minutes
        }
        // The hold was told at once, of another site.
        ASSERT_TRUE(gate.enter(ipv6Site(2000)).notice);
        const std::int64_t pageBegins = start + (c.pageBeginsAfterTheApplication ? ns(5s) : 0);
        const std::int64_t appBegins = start + (c.pageBeginsAfterTheApplication ? 0 : ns(5s));
        std::vector<std::pair<std::int64_t, DialogGate::Notice>> told;
        std::int64_t appAskedTwice = -1;
        std::int64_t appNamed = -1;
        std::string appSite;
        int pageAsked = 0;
        for (std::int64_t at = start; at < start + ns(90s); at += ns(1ms)) {
            clock.now = at;
            std::vector<std::string> asking;
            if (at >= pageBegins) {
                asking.push_back(c.page(pageAsked++));
            }
            if (at >= appBegins && (at - appBegins) % ns(2s) == 0) {
                asking.push_back(kApp);
                if (at - appBegins == ns(2s)) {
                    appAskedTwice = at;
                }
            }
            for (const std::string& requester : asking) {
                const DialogGate::Entry entry = gate.enter(requester);
                ASSERT_TRUE(entry.heldBack) << requester;
                if (entry.notice) {
                    EXPECT_GT(entry.notice->timeLeft, 0s);
                    told.emplace_back(at, *entry.notice);
                    if (appNamed < 0 && entry.notice->requester == kApp) {
                        appNamed = at;
                        appSite = entry.notice->site;
                        EXPECT_EQ(entry.notice->hold, DialogGate::Hold::Crowd);
                    }
                }
            }
        }
        ASSERT_GE(told.size(), 2u);
        for (std::size_t i = 1; i < told.size(); ++i) {
            EXPECT_GE(told[i].first - told[i - 1].first, ns(HeldSites::kNoticePace)) << i;
        }
        ASSERT_GE(appNamed, 0) << "the application was never named";
        EXPECT_LE(appNamed - appAskedTwice, 2 * ns(HeldSites::kNoticePace));

        gate.letThrough(appSite);
        EXPECT_TRUE(gate.enter(c.page(pageAsked)).heldBack);
        DialogGate::Entry app = gate.enter(kApp);
        EXPECT_TRUE(app.turn);
        EXPECT_TRUE(app.letThrough);
    }
}

// The main window lists the held sites that asked lately, those waiting
// longest first, with the hold that keeps each back: one that asked once
// too (no message names it), not one that was let through or is no longer
// held.
TEST(DialogGate, ListsTheHeldSitesThatAskedLatelyThoseWaitingLongestFirst) {
    const std::string kApp = "https://app.example.test";
    FakeClock clock;
    DialogGate gate(clock.fn());
    for (int i = 0; i < 3; ++i) {
        gate.declined(ipv6Site(1000 + i));  // the sites not confirmed are held kCrowdFirstHold
    }
    const std::vector<std::string> askers = {pagesDevSite(2), pagesDevSite(1), kApp, pagesDevSite(3)};
    for (int round = 0; round < 2; ++round) {
        for (const std::string& asker : askers) {
            clock.now += ns(1ms);
            ASSERT_TRUE(gate.enter(asker).heldBack) << asker;
        }
    }
    clock.now += ns(1ms);
    ASSERT_TRUE(gate.enter(pagesDevSite(4)).heldBack);
    const auto listed = [&gate](std::size_t limit) {
        std::vector<std::string> requesters;
        for (const DialogGate::Notice& notice : gate.heldSites(limit)) {
            EXPECT_EQ(notice.hold, DialogGate::Hold::Crowd);
            EXPECT_GT(notice.timeLeft, 0s);
            EXPECT_EQ(notice.site, requesterSite(notice.requester));
            requesters.push_back(notice.requester);
        }
        return requesters;
    };
    std::vector<std::string> all = askers;
    all.push_back(pagesDevSite(4));
    EXPECT_EQ(listed(10), all);
    EXPECT_EQ(listed(2), (std::vector<std::string>{pagesDevSite(2), pagesDevSite(1)}));

    gate.letThrough(requesterSite(kApp));
    EXPECT_EQ(listed(10),
              (std::vector<std::string>{pagesDevSite(2), pagesDevSite(1), pagesDevSite(3), pagesDevSite(4)}));
    // Asking still, but held no longer.
    clock.now += kCrowdHoldNs;
    EXPECT_EQ(listed(10), std::vector<std::string>{});
}

// With nobody to see a dialog, no request gets the screen, whatever the
// person's answers before made of its site: each is told so at once, never
// "busy" nor "held", and none is noted as held or listed for the person.
TEST(DialogGate, WithNobodyToAskEveryRequestIsRefusedAtOnceAndNothingIsHeld) {
    const std::string kApp = "https://app.example";
    const std::string kLoop = "https://loop.example";
    const std::string kLetThrough = "https://let.example";
    FakeClock clock;
    DialogGate gate(clock.fn());
    gate.confirmed(kApp);
    gate.declined(kLoop);
    gate.declined(kLoop);
    gate.declined(kLetThrough);
    gate.declined(kLetThrough);
    gate.letThrough(requesterSite(kLetThrough));
    gate.setNobodyToAsk();

    for (int round = 0; round < 3; ++round) {
        for (const std::string& requester :
             {kApp, kLoop, kLetThrough, std::string("https://new.example"), std::string()}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", \"" + requester + "\"");
            const DialogGate::Entry entry = gate.enter(requester);
            EXPECT_FALSE(entry.turn);
            EXPECT_TRUE(entry.nobodyToAsk);
            EXPECT_FALSE(entry.heldBack);
            EXPECT_EQ(entry.hold, DialogGate::Hold::None);
            EXPECT_FALSE(entry.notice.has_value());
            EXPECT_EQ(entry.firstRefusalOfHold, 0s);
            EXPECT_FALSE(entry.letThrough);
        }
        EXPECT_FALSE(gate.tryEnter());
        // Past every hold: still nobody to ask.
        clock.now += ns(DialogGate::kRemembered);
    }
    EXPECT_TRUE(gate.heldSites(10).empty());
}

}  // namespace
}  // namespace velk::server
