#include "server/DialogGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace velk::server {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t ns(std::chrono::nanoseconds length) {
    return length.count();
}

constexpr std::int64_t kHoldNs = ns(DialogGate::kFirstHold);

// A steady clock the test moves by hand.
struct FakeClock {
    std::atomic<std::int64_t> now{7'000'000'000};
    DialogGate::SteadyClock fn() {
        return [this] { return now.load(); };
    }
};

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
    struct Step {
        char answer;  // 'd' declined (or cancelled, or timed out), 'c' confirmed
        std::string requester;
        std::chrono::nanoseconds after = 0s;  // since the step before
    };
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
        for (const Step& step : c.steps) {
            clock.now += ns(step.after);
            if (step.answer == 'd') {
                gate.declined(step.requester);
            } else {
                gate.confirmed(step.requester);
            }
        }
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
// one declined longest ago is forgotten first, the rest are held on.
TEST(DialogGate, TheSitesRememberedAreBounded) {
    FakeClock clock;
    DialogGate gate(clock.fn());
    const auto site = [](std::size_t i) { return "https://s" + std::to_string(i) + ".example"; };
    const std::string loop = "https://loop.example";
    gate.declined(loop);
    gate.declined(loop);
    for (std::size_t i = 1; i < DialogGate::kMaxSites; ++i) {
        clock.now += 1;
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

}  // namespace
}  // namespace velk::server
