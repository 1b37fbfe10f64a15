// The one dialog at a time is fair to the user: a page that asks again the
// moment it is answered cannot keep the screen from every other page.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonUtils.h"
#include "engine/TestOperations.h"
#include "server/ISenderPicker.h"
#include "server/gate/DialogGate.h"
#include "server/gate/HoldNotice.h"
#include "server_http/ScriptedSenderPicker.h"
#include "server_http/ServerHarness.h"
#include "service_routes/ScriptedFilePicker.h"
#include "support/LogCapture.h"
#include "support/LoopingPage.h"
#include "support/MadeUpSites.h"
#include "support/PollUntil.h"

namespace velk::test {
namespace {

using core::json;
using namespace std::chrono_literals;

const std::string kEchoPath = std::string("/api/v1/operations/") + kEchoOp;
const std::string kBusy = "Друга операция очаква потвърждение в агента. Отговорете на нея и опитайте отново.";
// The refusal of a run held back by its page's declines, with the time left.
std::string held(const std::string& timeLeft) {
    return "Заявката е отказана, защото предишната заявка от тази страница беше отказана преди малко. "
           "Опитайте отново след " +
           timeLeft + ".";
}
const std::string kChoiceCancelled = "Изборът на подател беше отказан.";
const std::string kRunDeclined = "Операцията е отказана от потребителя.";
const std::string kAddSender = "Моля, добавете подател в настройките и опитайте отново.";
const std::string kLoopOrigin = "https://loop.example";
const std::string kAppOrigin = "https://app.example";
constexpr std::int64_t kHoldNs = std::chrono::nanoseconds(server::DialogGate::kFirstHold).count();

json refusal(const std::string& message) {
    return {{"success", false}, {"errorMessage", message}};
}

void pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool ran(const Answer& answer) {
    const json value = json::parse(answer.body, nullptr, false);
    return answer.status == 200 && value.is_object() && value.contains("metadata");
}

bool refusedBusy(const Answer& answer) {
    return answer.status == 200 && json::parse(answer.body, nullptr, false) == refusal(kBusy);
}

// The refusal of a run held back with the sites the user has not confirmed.
std::string heldWithOthers(const std::string& timeLeft) {
    return "Заявката е отказана, защото преди малко бяха отказани заявки от няколко страници, които не сте "
           "потвърждавали. Опитайте отново след " +
           timeLeft + ".";
}

bool refusedHeld(const Answer& answer, const std::string& timeLeft) {
    return answer.status == 200 && json::parse(answer.body, nullptr, false) == refusal(held(timeLeft));
}

// The user at the screen: the sender picker's dialogs run on a GUI thread of
// their own and stay open until the test answers them as the user would (or
// the server closes them).
class ScreenUser : public server::ISenderPicker {
public:
    ScreenUser() : gui_([this] { run(); }) {}
    ~ScreenUser() override {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            open_.reset();
        }
        changed_.notify_all();
        gui_.join();
    }

    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_all();
    }

    void closeDialog() override { answer(""); }

    server::SenderPickResult pickSender(const std::vector<core::SenderProfile>& senders, const std::string&,
                                        const std::string& requester, const std::string&,
                                        const std::string&) override {
        std::unique_lock lock(mutex_);
        if (ending_ || leaving_ || senders.empty()) {
            return {};
        }
        ++shown_;
        open_ = requester;
        answer_.reset();
        changed_.wait(lock, [&] { return ending_ || answer_.has_value(); });
        std::string id = ending_ ? std::string() : *answer_;
        answer_.reset();
        return {id, false, false};
    }

    // The user answers the open dialog: a sender id, or "" to decline.
    void answer(const std::string& id) {
        {
            std::lock_guard lock(mutex_);
            if (!open_) {
                return;
            }
            open_.reset();
            answer_ = id;
        }
        changed_.notify_all();
    }

    // The user goes: the open dialog and every later one are declined at
    // once, so nothing the test leaves behind waits for an answer.
    void leave() {
        {
            std::lock_guard lock(mutex_);
            leaving_ = true;
        }
        answer("");
    }

    // The requester of the open dialog, if one is open.
    std::optional<std::string> openRequester() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    // No dialog open and the GUI thread done with every call it was given,
    // so no turn at the screen is left on it.
    bool idle() const {
        std::lock_guard lock(mutex_);
        return !open_ && !busy_ && tasks_.empty();
    }
    int shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

    [[nodiscard]] bool waitForDialogOf(const std::string& requester) const {
        return pollUntil([&] { return openRequester() == requester; }, pause);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return ending_ || !tasks_.empty(); });
            if (ending_) {
                return;  // what is left is dropped, which answers its caller
            }
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            busy_ = true;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            busy_ = false;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::optional<std::string> open_;
    std::optional<std::string> answer_;
    bool busy_ = false;
    bool ending_ = false;
    bool leaving_ = false;
    int shown_ = 0;
    std::thread gui_;
};

// Declines whatever the test leaves open when it ends early.
struct LeaveOnExit {
    ScreenUser& user;
    ~LeaveOnExit() { user.leave(); }
};

// The user declines every dialog of the looping page; the application's page
// asks once after each decline, when the looping page has already asked
// again. After the first decline the looping page has its dialog again (the
// user may have pressed the wrong button); the application gets its dialog
// after the second.
TEST(FairDialogTest, APageThatAsksAgainAtOnceLeavesTheNextDialogToAnotherPage) {
    ScreenUser user;
    ServerHarness harness(ServerHarness::Options{&user, true});
    harness.addSenders({"a"}, "a");

    constexpr int kMaxDeclines = 5;
    int declines = 0;
    bool appShown = false;
    LoopingPage page(harness.port(), {kEchoPath, {{"Origin", kLoopOrigin}}, "{}", "text/plain;charset=UTF-8"},
                     3 * kPollDeadline);
    {
        const LeaveOnExit leave{user};
        ASSERT_TRUE(user.waitForDialogOf(kLoopOrigin)) << "the looping page got no dialog";
        while (!appShown && declines < kMaxDeclines) {
            const int before = page.answers();
            user.answer("");
            ++declines;
            // The page has heard its refusal and asked again: it has a new
            // dialog, or it was refused and the old dialog is all gone.
            ASSERT_TRUE(pollUntil(
                [&] { return user.openRequester() || (page.answers() >= before + 2 && user.idle()); }, pause))
                << "the looping page did not ask again";

            auto app = std::async(std::launch::async, [&] {
                return harness.post(kEchoPath, "{}", {{"Origin", kAppOrigin}});
            });
            const bool decided = pollUntil(
                [&] {
                    return app.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                           user.openRequester() == kAppOrigin;
                },
                pause);
            if (!decided) {
                user.leave();
            }
            ASSERT_TRUE(decided) << "the application's page was neither shown nor answered";
            if (user.openRequester() == kAppOrigin) {
                appShown = true;
                user.answer("a");
                const Answer answer = app.get();
                EXPECT_TRUE(ran(answer)) << answer.body;
            } else {
                const Answer answer = app.get();
                EXPECT_TRUE(refusedBusy(answer)) << answer.body;
            }
        }
        EXPECT_TRUE(appShown) << "the application's page got no dialog in " << declines << " declines";
        EXPECT_EQ(declines, 2);

        // The hold ends: the page that was declined is shown again.
        harness.steadyNs += kHoldNs;
        ASSERT_TRUE(user.waitForDialogOf(kLoopOrigin)) << "the declined page stayed refused";
    }
    page.finish();  // the user has left: its last dialog was declined

    // The page heard nothing but the refusals: declined, busy, or held back.
    EXPECT_EQ(page.unexpected(), "");
    EXPECT_EQ(page.declined(), declines + 1);
    EXPECT_GE(page.busy() + page.held(), 1);
    EXPECT_EQ(user.shown(), declines + 2);
}

// Which answers of the user hold the requester back, and whom: the page whose
// dialog was declined a second time, not another one, and only for a while.
TEST(FairDialogTest, DeclinesHoldBackOnlyThatRequesterAndOnlyForAWhile) {
    using Script = std::function<void(ScriptedSenderPicker&)>;
    struct Run {
        Script script;
        json answer;  // null: the run ran
    };
    struct Case {
        const char* name;
        std::vector<std::string> senders;
        std::vector<Run> runs;  // in turn, by the same page
        bool holds;
    };
    const Script cancel = [](auto& p) { p.cancel(); };
    const Run choiceCancelled{cancel, refusal(kChoiceCancelled)};
    const Run runDeclined{cancel, refusal(kRunDeclined)};
    const Run chosenThenDeclined{[](auto& p) { p.choose("b"), p.cancel(); }, refusal(kRunDeclined)};
    const Run newSender{[](auto& p) { p.createNew(); }, refusal(kAddSender)};
    const Run confirmed{[](auto& p) { p.choose("a"); }, nullptr};
    const Run chosenAndConfirmed{[](auto& p) { p.choose("a"), p.choose("a"); }, nullptr};
    const std::vector<Case> cases = {
        {"sender choice cancelled once", {"a", "b"}, {choiceCancelled}, false},
        {"sender choice cancelled twice", {"a", "b"}, {choiceCancelled, choiceCancelled}, true},
        {"confirmation declined once", {"a"}, {runDeclined}, false},
        {"confirmation declined twice", {"a"}, {runDeclined, runDeclined}, true},
        {"sender chosen, confirmation declined, twice",
         {"a", "b"},
         {chosenThenDeclined, chosenThenDeclined},
         true},
        {"choice cancelled, then confirmation declined",
         {"a", "b"},
         {choiceCancelled, chosenThenDeclined},
         true},
        {"new sender asked twice", {"a"}, {newSender, newSender}, false},
        {"declined, new sender asked, declined", {"a"}, {runDeclined, newSender, runDeclined}, true},
        {"run confirmed twice", {"a"}, {confirmed, confirmed}, false},
        {"declined, confirmed, declined", {"a"}, {runDeclined, confirmed, runDeclined}, false},
        {"cancelled, chosen and confirmed, cancelled",
         {"a", "b"},
         {choiceCancelled, chosenAndConfirmed, choiceCancelled},
         false},
    };
    // The requester as the picker shows it: the Origin, else the Referer.
    const std::vector<std::pair<httplib::Headers, httplib::Headers>> requesters = {
        {{{"Origin", kLoopOrigin}}, {{"Origin", kAppOrigin}}},
        {{{"Referer", kLoopOrigin + "/page"}}, {{"Referer", kAppOrigin + "/page"}}},
    };
    for (const Case& c : cases) {
        for (const auto& [declinedHeaders, otherHeaders] : requesters) {
            SCOPED_TRACE(std::string(c.name) + ", asked by " + declinedHeaders.begin()->second);
            ScriptedSenderPicker picker;
            ServerHarness harness(ServerHarness::Options{&picker, true});
            harness.addSenders(c.senders, "a");
            for (const Run& run : c.runs) {
                picker.clearScript();
                run.script(picker);
                const Answer answer = harness.post(kEchoPath, "{}", declinedHeaders);
                if (run.answer.is_null()) {
                    EXPECT_TRUE(ran(answer)) << answer.body;
                } else {
                    EXPECT_EQ(answer.json(), run.answer);
                }
            }
            picker.clearScript();

            // Every later dialog is confirmed with a.
            const auto confirmAll = [&picker, &c] {
                for (std::size_t i = 0; i < c.senders.size(); ++i) {
                    picker.choose("a");
                }
            };
            const std::size_t dialogsBefore = picker.calls().size();
            confirmAll();
            const Answer again = harness.post(kEchoPath, "{}", declinedHeaders);
            if (c.holds) {
                EXPECT_TRUE(refusedHeld(again, "5 секунди")) << again.body;
                EXPECT_EQ(picker.calls().size(), dialogsBefore);
                picker.clearScript();
                confirmAll();
                const Answer other = harness.post(kEchoPath, "{}", otherHeaders);
                EXPECT_TRUE(ran(other)) << other.body;

                harness.steadyNs += kHoldNs - 1;
                EXPECT_TRUE(refusedHeld(harness.post(kEchoPath, "{}", declinedHeaders), "1 секунда"));
                harness.steadyNs += 1;
                picker.clearScript();
                confirmAll();
                const Answer later = harness.post(kEchoPath, "{}", declinedHeaders);
                EXPECT_TRUE(ran(later)) << later.body;
            } else {
                EXPECT_TRUE(ran(again)) << again.body;
            }
        }
    }
}

// A held run hears why it was refused and how long it must wait, from the
// first request of the hold to its last nanosecond.
TEST(FairDialogTest, AHeldRunIsToldWhyAndHowLongItWaits) {
    struct Ask {
        std::chrono::nanoseconds after;  // since the step before
        std::string requester;
        std::string refusal;
    };
    struct Case {
        const char* name;
        std::vector<std::string> declined;  // in turn, each after the hold before has ended
        std::vector<Ask> asks;
    };
    const std::vector<Case> cases = {
        {"its page declined twice",
         {kLoopOrigin, kLoopOrigin},
         {{0s, kLoopOrigin, held("5 секунди")},
          {2500ms, kLoopOrigin + "/page", held("3 секунди")},
          {2500ms - 1ns, "https://www.loop.example", held("1 секунда")}}},
        {"its page declined eight times",
         std::vector<std::string>(8, kLoopOrigin),
         {{0s, kLoopOrigin, held("5 минути")},
          {61s, kLoopOrigin, held("3 минути и 59 секунди")},
          {178s, kLoopOrigin, held("1 минута и 1 секунда")}}},
        {"three sites declined",
         {pagesDevSite(1), pagesDevSite(2), ipv6Site(3)},
         {{0s, pagesDevSite(4), heldWithOthers("10 секунди")}, {9s, "", heldWithOthers("1 секунда")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSenderPicker picker;
        ServerHarness harness(ServerHarness::Options{&picker, true});
        harness.addSenders({"a"}, "a");
        for (std::size_t i = 0; i < c.declined.size(); ++i) {
            const std::string& requester = c.declined[i];
            // Once the hold that the decline before brought has ended.
            if (i > 0 && c.declined[i - 1] == requester) {
                harness.steadyNs += std::chrono::nanoseconds(server::DialogGate::kMaxHold).count();
            }
            picker.cancel();
            EXPECT_EQ(harness.post(kEchoPath, "{}", {{"Origin", requester}}).json(), refusal(kRunDeclined));
        }
        const std::size_t dialogs = picker.calls().size();
        for (const Ask& ask : c.asks) {
            harness.steadyNs += ask.after.count();
            const httplib::Headers headers =
                ask.requester.empty() ? httplib::Headers{} : httplib::Headers{{"Referer", ask.requester}};
            EXPECT_EQ(harness.post(kEchoPath, "{}", headers).json(), refusal(ask.refusal)) << ask.requester;
        }
        EXPECT_EQ(picker.calls().size(), dialogs);
    }
}

// Pages that make up a new site for each request, or rotate a few or a
// thousand, get no more dialogs in a minute from a user who declines them
// all than one page that loops; the application the user confirmed before
// gets its picker whenever it asks meanwhile. For a run as for a file.
TEST(FairDialogTest, PagesRotatingTheirSitesGetNoMoreDialogsThanOneThatLoops) {
    struct Case {
        const char* name;
        std::function<std::string(int)> origin;
        bool file;  // asks for a file, else to run
    };
    const auto oneSite = [](int) { return kLoopOrigin; };
    const auto sites1100 = [](int i) { return pagesDevSite(i % 1100); };
    const std::vector<Case> cases = {
        {"one site", oneSite, false},
        {"20 sites in turn", [](int i) { return pagesDevSite(i % 20); }, false},
        {"1100 sites in turn", sites1100, false},
        {"a new IPv6 address each time", [](int i) { return ipv6Site(i); }, false},
        {"one site, for a file", oneSite, true},
        {"1100 sites in turn, for a file", sites1100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSenderPicker senders;
        ScriptedFilePicker files;
        ServerHarness harness(ServerHarness::Options{&senders, true, &files});
        harness.addSenders({"a"}, "a");
        const auto appRuns = [&] {
            senders.choose("a");
            return ran(harness.post(kEchoPath, "{}", {{"Origin", kAppOrigin}}));
        };
        ASSERT_TRUE(appRuns()) << "the application's first run";

        // The page asks five times a second, and again the moment the
        // user declines; the application asks once a second.
        const std::int64_t end = harness.steadyNs + std::chrono::nanoseconds(1min).count();
        int pageDialogs = 0;
        int appAsked = 0;
        int appRan = 0;
        // Bounded: a page never held back would keep the clock still.
        for (int i = 0; harness.steadyNs < end && pageDialogs < 100; ++i) {
            const std::string origin = c.origin(i);
            const std::size_t before = senders.calls().size() + files.calls().size();
            const Answer answer = c.file ? harness.post("/api/pick-file", "{}", {{"Origin", origin}})
                                         : harness.post(kEchoPath, "{}", {{"Origin", origin}});
            if (senders.calls().size() + files.calls().size() > before) {
                ++pageDialogs;
                EXPECT_EQ(answer.json(), c.file ? (json{{"path", ""}}) : refusal(kRunDeclined));
                continue;
            }
            harness.steadyNs += std::chrono::nanoseconds(200ms).count();
            if ((harness.steadyNs - end) % std::chrono::nanoseconds(1s).count() == 0) {
                ++appAsked;
                appRan += appRuns() ? 1 : 0;
            }
        }
        EXPECT_EQ(pageDialogs, 5);
        EXPECT_EQ(appAsked, 60);
        EXPECT_EQ(appRan, appAsked);
    }
}

// Each hold is told once to the desktop, where the person is, with the
// requester its first refused request named (by its origin) and the time
// left; so is it logged. A callback that throws changes no answer.
TEST(FairDialogTest, EachHoldIsToldOnceToTheDesktop) {
    ScriptedSenderPicker senders;
    ScriptedFilePicker files;
    ServerHarness harness(ServerHarness::Options{&senders, true, &files});
    harness.addSenders({"a"}, "a");
    std::mutex mutex;
    std::vector<server::HoldNotice> told;
    std::atomic<bool> throwing{false};
    harness.server().setOnRequesterHeld([&](const server::HoldNotice& notice) {
        std::lock_guard lock(mutex);
        told.push_back(notice);
        if (throwing) {
            throw std::runtime_error("the tray is gone");
        }
    });
    const auto toldSoFar = [&] {
        std::lock_guard lock(mutex);
        return told;
    };
    LogCapture log;
    const auto decline = [&](const std::string& origin) {
        EXPECT_EQ(harness.post(kEchoPath, "{}", {{"Origin", origin}}).json(), refusal(kRunDeclined));
    };
    const auto askAll = [&](const std::string& site, int times) {
        for (int i = 0; i < times; ++i) {
            const httplib::Headers page = {{"Referer", site + "/upload?id=" + std::to_string(i)}};
            EXPECT_EQ(harness.post("/api/pick-file", "{}", page).json(), (json{{"path", ""}}));
            EXPECT_EQ(harness.post(kEchoPath, "{}", page).json()["success"], false);
            harness.steadyNs += std::chrono::nanoseconds(100ms).count();
        }
    };

    senders.choose("a");
    ASSERT_TRUE(ran(harness.post(kEchoPath, "{}", {{"Origin", kAppOrigin}})));  // the application, confirmed

    decline(kLoopOrigin);
    decline(kLoopOrigin);
    harness.steadyNs += std::chrono::nanoseconds(1500ms).count();
    askAll("https://www.loop.example", 30);  // from its page's other addresses, till the hold's end
    ASSERT_EQ(toldSoFar().size(), 1u);
    EXPECT_EQ(toldSoFar()[0].requester, "https://www.loop.example");
    EXPECT_EQ(toldSoFar()[0].hold, server::DialogGate::Hold::Site);
    EXPECT_EQ(toldSoFar()[0].timeLeft, 4s);

    // Once its hold is over the page has its dialog again (cancelled): held
    // 10 s.
    harness.steadyNs += std::chrono::nanoseconds(500ms).count();
    askAll(kLoopOrigin, 3);
    ASSERT_EQ(toldSoFar().size(), 2u);
    EXPECT_EQ(toldSoFar()[1].timeLeft, 10s);

    // Two more sites declined: every site not confirmed is held, told once
    // for the first of them refused, however many ask.
    harness.steadyNs += std::chrono::nanoseconds(10s).count();
    decline(pagesDevSite(1));
    decline(pagesDevSite(2));
    throwing = true;
    for (int i = 3; i < 40; ++i) {
        const Answer answer = harness.post(kEchoPath, "{}", {{"Origin", pagesDevSite(i)}});
        EXPECT_EQ(answer.json(), refusal(heldWithOthers("10 секунди"))) << i;
    }
    ASSERT_EQ(toldSoFar().size(), 3u);
    EXPECT_EQ(toldSoFar()[2].requester, pagesDevSite(3));
    EXPECT_EQ(toldSoFar()[2].hold, server::DialogGate::Hold::Crowd);
    EXPECT_EQ(toldSoFar()[2].timeLeft, 10s);
    // The application, confirmed before, is neither held nor told of.
    senders.choose("a");
    EXPECT_TRUE(ran(harness.post(kEchoPath, "{}", {{"Origin", kAppOrigin}})));
    EXPECT_EQ(toldSoFar().size(), 3u);

    log.stop();
    EXPECT_EQ(log.count("INFO",
                        "HttpServer: refused \"https://www.loop.example\" without a dialog: its last "
                        "dialog was declined, cancelled or timed out a moment ago; its site is held back "
                        "for 5 s"),
              1);
    EXPECT_EQ(log.count("INFO", "HttpServer: refused \"https://loop.example\" without a dialog"), 1);
    EXPECT_EQ(log.count("INFO",
                        "HttpServer: refused \"https://a3.pages.dev\" without a dialog: dialogs of "
                        "several sites not confirmed before were declined, cancelled or timed out in "
                        "the last few minutes; such sites are held back for 10 s"),
              1);
    EXPECT_EQ(log.count("INFO", "without a dialog"), 3);
    EXPECT_EQ(log.count("WARN", "HttpServer: onRequesterHeld threw: the tray is gone"), 1);
    EXPECT_EQ(log.count("INFO", "upload"), 0);
}

}  // namespace
}  // namespace velk::test
