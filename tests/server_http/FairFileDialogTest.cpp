// The file and folder dialogs share the one dialog at a time fairly: a page
// whose dialogs the user cancelled, or left unanswered, more than once is
// held back a while (with all of its site) so that another page gets the
// next dialog.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonUtils.h"
#include "engine/TestOperations.h"
#include "server/gate/DialogGate.h"
#include "server_http/ScriptedSenderPicker.h"
#include "server_http/ServerHarness.h"
#include "service_routes/ScriptedFilePicker.h"
#include "support/LogCapture.h"

namespace velk::test {
namespace {

using core::json;

const std::string kEchoPath = std::string("/api/v1/operations/") + kEchoOp;
const std::string kHeld =
    "Заявката е отказана, защото предишната заявка от тази страница беше отказана преди малко. "
    "Опитайте отново след 5 секунди.";
const std::string kRunDeclined = "Операцията е отказана от потребителя.";
const std::string kLoopOrigin = "https://loop.example";
const std::string kAppOrigin = "https://app.example";
constexpr std::int64_t kHoldNs = std::chrono::nanoseconds(server::DialogGate::kFirstHold).count();

json refusal(const std::string& message) {
    return {{"success", false}, {"errorMessage", message}};
}

const json kNoPath = {{"path", ""}};

bool ran(const Answer& answer) {
    const json value = json::parse(answer.body, nullptr, false);
    return answer.status == 200 && value.is_object() && value.contains("metadata");
}

// The INFO lines that tell of a held request of requester (as logged).
int heldLines(LogCapture& log, const std::string& loggedRequester) {
    return log.count("INFO", "HttpServer: refused \"" + loggedRequester + "\" without a dialog");
}

// A page asks for a file or folder again the moment the user has cancelled
// its dialog. After one cancel it gets its dialog again: the user may have
// pressed the wrong button. After the second it hears a cancelled dialog's
// answer at once, with no dialog, until its hold ends; another page
// meanwhile gets its dialog, and so does the held page's next run. The log
// tells of the hold once, naming the page by its origin only.
TEST(FairFileDialogTest, APageThatAsksAgainAfterTwoCancelsLeavesTheNextDialogToAnother) {
    struct Route {
        const char* path;
        bool folder;
    };
    struct Requester {
        const char* name;
        httplib::Headers first;  // the request whose dialog is cancelled
        httplib::Headers again;  // the page's next requests
        std::string logged;      // the requester of again, as logged
    };
    const std::vector<Route> routes = {{"/api/pick-file", false}, {"/api/pick-folder", true}};
    const std::vector<Requester> requesters = {
        {"Origin", {{"Origin", kLoopOrigin}}, {{"Origin", kLoopOrigin}}, kLoopOrigin},
        {"Referer of another page of the site",
         {{"Referer", kLoopOrigin + "/upload?step=1"}},
         {{"Referer",
           "https://user:secret@www.loop.example/upload?step=2&iban=BG80BNBG96611020345678\x1b[2J"}},
         "https://www.loop.example"},
        {"no Origin nor Referer", {}, {}, ""},
    };
    for (const Route& route : routes) {
        for (const Requester& requester : requesters) {
            SCOPED_TRACE(std::string(route.path) + ", " + requester.name);
            ScriptedFilePicker files;
            ScriptedSenderPicker senders;
            ServerHarness harness(ServerHarness::Options{&senders, true, &files});
            harness.addSenders({"a"}, "a");
            LogCapture log;

            const std::string body = R"j({"startDir":"/tmp","filter":"XML (*.xml)"})j";
            EXPECT_EQ(harness.post(route.path, body, requester.first).json(), kNoPath);  // cancelled
            ASSERT_EQ(files.calls().size(), 1u);
            EXPECT_EQ(files.calls()[0].folder, route.folder);
            EXPECT_EQ(files.calls()[0].requester,
                      requester.first.empty() ? "" : requester.first.begin()->second);
            // Asked again at once: the dialog, cancelled again.
            EXPECT_EQ(harness.post(route.path, body, requester.again).json(), kNoPath);
            ASSERT_EQ(files.calls().size(), 2u);

            // Asked again at once (a file, a folder or a run): no dialog.
            files.choose("/home/u/d.xml");
            EXPECT_EQ(harness.post(route.path, body, requester.again).json(), kNoPath);
            EXPECT_EQ(harness.post("/api/pick-file", "{}", requester.again).json(), kNoPath);
            EXPECT_EQ(harness.post("/api/pick-folder", "{}", requester.again).json(), kNoPath);
            senders.choose("a");
            EXPECT_EQ(harness.post(kEchoPath, "{}", requester.again).json(), refusal(kHeld));
            EXPECT_EQ(files.calls().size(), 2u);
            EXPECT_TRUE(senders.calls().empty());

            // Another page gets its dialog, and the chosen path.
            if (!requester.first.empty()) {
                const Answer other = harness.post(route.path, body, {{"Origin", kAppOrigin}});
                EXPECT_EQ(other.json(), (json{{"path", "/home/u/d.xml"}}));
                ASSERT_EQ(files.calls().size(), 3u);
                EXPECT_EQ(files.calls()[2].requester, kAppOrigin);
                files.choose("/home/u/d.xml");
            }

            // Its hold over, the page is shown its dialog again.
            harness.steadyNs += kHoldNs - 1;
            EXPECT_EQ(harness.post(route.path, body, requester.again).json(), kNoPath);
            harness.steadyNs += 1;
            EXPECT_EQ(harness.post(route.path, body, requester.again).json(),
                      (json{{"path", "/home/u/d.xml"}}));
            // One line for the hold, naming the first request it refused by
            // its origin and the hold's length.
            EXPECT_EQ(heldLines(log, requester.logged), 1) << testing::PrintToString(log.stop());
            EXPECT_EQ(log.count("INFO",
                                "without a dialog: its last dialog was declined, cancelled or timed "
                                "out a moment ago; its site is held back for 5 s"),
                      1);
            EXPECT_EQ(log.count("INFO", "upload"), 0);
            EXPECT_EQ(log.count("INFO", "secret"), 0);
            EXPECT_EQ(log.malformedLines(), std::vector<std::string>());
        }
    }
}

// Runs each task at once, on a thread of its own, but lets go of it (and of
// all it holds) only when released: a busy machine may answer the page
// before the event loop drops the task that showed its dialog.
class LingeringTasks {
public:
    ~LingeringTasks() {
        release();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, task = std::move(task)]() mutable {
            task();
            std::unique_lock lock(mutex_);
            released_.wait(lock, [this] { return isReleased_; });
            task = nullptr;
        });
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            isReleased_ = true;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool isReleased_ = false;
    std::vector<std::thread> threads_;
};

// The page's next request, sent the moment its dialog's answer came, gets
// its own dialog, however late the GUI thread lets go of the last one.
TEST(FairFileDialogTest, TheNextRequestFindsTheScreenFreeOnceTheDialogHasClosed) {
    LingeringTasks gui;
    ScriptedFilePicker files([&](std::function<void()> task) { gui.post(std::move(task)); });
    ScriptedSenderPicker senders([&](std::function<void()> task) { gui.post(std::move(task)); });
    ServerHarness harness(ServerHarness::Options{&senders, true, &files});
    harness.addSenders({"a"}, "a");
    const httplib::Headers page = {{"Origin", kAppOrigin}};

    files.choose("/home/u/a.xml");
    EXPECT_EQ(harness.post("/api/pick-file", "{}", page).json(), (json{{"path", "/home/u/a.xml"}}));
    files.choose("/home/u/b");
    EXPECT_EQ(harness.post("/api/pick-folder", "{}", page).json(), (json{{"path", "/home/u/b"}}));
    EXPECT_EQ(harness.post("/api/pick-file", "{}", page).json(), kNoPath);  // cancelled
    EXPECT_EQ(files.calls().size(), 3u);

    senders.choose("a");
    EXPECT_TRUE(ran(harness.post(kEchoPath, "{}", page)));
    EXPECT_EQ(harness.post(kEchoPath, "{}", page).json(), refusal(kRunDeclined));  // cancelled
    files.choose("/home/u/c.xml");
    EXPECT_EQ(harness.post("/api/pick-file", "{}", page).json(), (json{{"path", "/home/u/c.xml"}}));
    EXPECT_EQ(senders.calls().size(), 2u);
    EXPECT_EQ(files.calls().size(), 4u);
}

// A page that asks again after each cancel for a long while meets ever
// longer holds, each told in one log line however often it asks; a chosen
// path forgives it.
TEST(FairFileDialogTest, APageCancelledAgainAndAgainIsHeldLongerEachTimeAndToldOnce) {
    ScriptedFilePicker files;
    ServerHarness harness(ServerHarness::Options{nullptr, true, &files});
    LogCapture log;
    const httplib::Headers loop = {{"Referer", kLoopOrigin + "/upload?id=7"}};
    const auto ask = [&] {
        const std::size_t before = files.calls().size();
        EXPECT_EQ(harness.post("/api/pick-file", "{}", loop).json(), kNoPath);
        return files.calls().size() > before;
    };

    // It asks every half second for thirteen minutes; every dialog it gets
    // is cancelled.
    constexpr std::int64_t kStepMs = 500;
    std::vector<std::int64_t> shownAtMs;
    for (std::int64_t at = 0; at < 13 * 60'000; at += kStepMs) {
        if (ask()) {
            shownAtMs.push_back(at);
        }
        harness.steadyNs += kStepMs * 1'000'000;
    }
    // No hold, then holds of 5, 10, 20, 40, 80, 160 and 300 s (the cap),
    // each from the cancel half a second after the hold before ended.
    EXPECT_EQ(shownAtMs,
              (std::vector<std::int64_t>{0, 500, 5'500, 15'500, 35'500, 75'500, 155'500, 315'500, 615'500}));

    // A path chosen: the page's cancels are forgiven.
    harness.steadyNs += 300'000'000'000;
    files.choose("/home/u/d.xml");
    EXPECT_EQ(harness.post("/api/pick-file", "{}", loop).json(), (json{{"path", "/home/u/d.xml"}}));
    EXPECT_TRUE(ask());
    EXPECT_TRUE(ask());
    EXPECT_FALSE(ask());

    // One line per hold, each naming the page by its origin.
    EXPECT_EQ(heldLines(log, kLoopOrigin), 9) << testing::PrintToString(log.stop());
    for (const auto& [seconds, holds] :
         std::vector<std::pair<int, int>>{{5, 2}, {10, 1}, {20, 1}, {40, 1}, {80, 1}, {160, 1}, {300, 2}}) {
        EXPECT_EQ(log.count("INFO", "its site is held back for " + std::to_string(seconds) + " s"), holds)
            << seconds;
    }
    EXPECT_EQ(log.count("INFO", "upload"), 0);
}

// A dialog the user leaves unanswered until its time is up counts as a
// cancelled one: the second holds its page back.
TEST(FairFileDialogTest, ADialogLeftUnansweredHoldsItsPageBack) {
    for (const char* route : {"/api/pick-file", "/api/pick-folder"}) {
        SCOPED_TRACE(route);
        // The GUI thread never gets to the dialogs: the user is away.
        std::vector<std::function<void()>> parked;
        std::mutex parkedMutex;
        ScriptedFilePicker files([&](std::function<void()> task) {
            std::lock_guard lock(parkedMutex);
            parked.push_back(std::move(task));
        });
        std::stop_source timeUp;
        ServerHarness harness(
            ServerHarness::Options{nullptr, true, &files, nullptr, {}, [&] { return timeUp.get_token(); }});

        Answer first;
        std::thread page([&] { first = harness.post(route, "{}", {{"Origin", kLoopOrigin}}); });
        ASSERT_TRUE(files.waitForPosts(1)) << "the dialog was never posted";
        timeUp.request_stop();
        page.join();
        EXPECT_EQ(first.json(), kNoPath);

        // The GUI thread gets to the abandoned dialog at last: it shows
        // nothing and gives up the screen.
        const auto parkedCount = [&] {
            std::lock_guard lock(parkedMutex);
            return parked.size();
        };
        const auto runParked = [&] {
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard lock(parkedMutex);
                tasks.swap(parked);
            }
            for (auto& task : tasks) {
                task();
            }
        };
        runParked();
        EXPECT_TRUE(files.calls().empty());

        // Every later dialog's time is up at once: only whether a request
        // reaches the GUI thread tells whether it was held back. One dialog
        // left unanswered holds nothing; the second does.
        EXPECT_EQ(harness.post(route, "{}", {{"Origin", "https://again.loop.example"}}).json(), kNoPath);
        EXPECT_GE(parkedCount(), 1u) << "the page was held back after its first dialog";
        runParked();
        EXPECT_EQ(harness.post(route, "{}", {{"Origin", "https://more.loop.example"}}).json(), kNoPath);
        EXPECT_EQ(parkedCount(), 0u) << "the held page's dialog was posted";
        EXPECT_EQ(harness.post(route, "{}", {{"Origin", kAppOrigin}}).json(), kNoPath);
        EXPECT_GE(parkedCount(), 1u) << "the other page's dialog was not posted";
        runParked();
    }
}

// A page with frames on many subdomains of its own site is one requester to
// the hold: once the user has declined two of them, none of them gets a
// dialog, while another site does.
TEST(FairFileDialogTest, APageOnManySubdomainsIsHeldBackAsOne) {
    ScriptedFilePicker files;
    ScriptedSenderPicker senders;
    ServerHarness harness(ServerHarness::Options{&senders, true, &files});
    harness.addSenders({"a"}, "a");

    senders.cancel();
    EXPECT_EQ(harness.post(kEchoPath, "{}", {{"Origin", "https://s0.loop.example"}}).json(),
              refusal(kRunDeclined));
    EXPECT_EQ(harness.post("/api/pick-file", "{}", {{"Referer", "https://s00.loop.example/page/0"}}).json(),
              kNoPath);
    ASSERT_EQ(senders.calls().size(), 1u);
    ASSERT_EQ(files.calls().size(), 1u);
    files.choose("/never");

    for (int i = 1; i < 20; ++i) {
        const std::string origin = "https://s" + std::to_string(i) + ".loop.example";
        SCOPED_TRACE(origin);
        senders.clearScript();
        senders.choose("a");
        EXPECT_EQ(harness.post(kEchoPath, "{}", {{"Origin", origin}}).json(), refusal(kHeld));
        EXPECT_EQ(
            harness.post("/api/pick-file", "{}", {{"Referer", origin + "/page/" + std::to_string(i)}}).json(),
            kNoPath);
    }
    EXPECT_EQ(senders.calls().size(), 1u);
    EXPECT_EQ(files.calls().size(), 1u);

    senders.clearScript();
    senders.choose("a");
    const Answer app = harness.post(kEchoPath, "{}", {{"Origin", kAppOrigin}});
    EXPECT_TRUE(ran(app)) << app.body;
}

}  // namespace
}  // namespace velk::test
