// The file and folder dialogs share the one dialog at a time fairly: a page
// whose dialog the user cancelled, or left unanswered, is held back a while
// (with all of its site) so that another page gets the next dialog.
#include <chrono>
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
#include "server/DialogGate.h"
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
    "Опитайте отново след няколко секунди.";
const std::string kRunDeclined = "Операцията е отказана от потребителя.";
const std::string kLoopOrigin = "https://loop.example";
const std::string kAppOrigin = "https://app.example";
constexpr std::int64_t kHoldNs = std::chrono::nanoseconds(server::DialogGate::kDeclineHold).count();

json refusal(const std::string& message) {
    return {{"success", false}, {"errorMessage", message}};
}

const json kNoPath = {{"path", ""}};

bool ran(const Answer& answer) {
    const json value = json::parse(answer.body, nullptr, false);
    return answer.status == 200 && value.is_object() && value.contains("metadata");
}

// The INFO lines that tell of a held request of requester (as logged); ends
// the capture.
int heldLines(LogCapture& log, const std::string& loggedRequester) {
    return log.count("INFO", "HttpServer: refused \"" + loggedRequester + "\" without a dialog");
}

// A page asks for a file or folder again the moment the user has cancelled
// its dialog: it hears a cancelled dialog's answer at once, with no dialog,
// until its hold ends; another page meanwhile gets its dialog, and so does
// the held page's next run.
TEST(FairFileDialogTest, APageThatAsksAgainAfterACancelLeavesTheNextDialogToAnother) {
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
         {{"Referer", "https://www.loop.example/upload?step=2\x1b[2J"}},
         "https://www.loop.example/upload?step=2\\x1B[2J"},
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

            // Asked again at once (a file, a folder or a run): no dialog.
            files.choose("/home/u/d.xml");
            EXPECT_EQ(harness.post(route.path, body, requester.again).json(), kNoPath);
            EXPECT_EQ(harness.post("/api/pick-file", "{}", requester.again).json(), kNoPath);
            EXPECT_EQ(harness.post("/api/pick-folder", "{}", requester.again).json(), kNoPath);
            senders.choose("a");
            EXPECT_EQ(harness.post(kEchoPath, "{}", requester.again).json(), refusal(kHeld));
            EXPECT_EQ(files.calls().size(), 1u);
            EXPECT_TRUE(senders.calls().empty());

            // Another page gets its dialog, and the chosen path.
            if (!requester.first.empty()) {
                const Answer other = harness.post(route.path, body, {{"Origin", kAppOrigin}});
                EXPECT_EQ(other.json(), (json{{"path", "/home/u/d.xml"}}));
                ASSERT_EQ(files.calls().size(), 2u);
                EXPECT_EQ(files.calls()[1].requester, kAppOrigin);
                files.choose("/home/u/d.xml");
            }

            // Its hold over, the page is shown its dialog again.
            harness.steadyNs += kHoldNs - 1;
            EXPECT_EQ(harness.post(route.path, body, requester.again).json(), kNoPath);
            harness.steadyNs += 1;
            EXPECT_EQ(harness.post(route.path, body, requester.again).json(),
                      (json{{"path", "/home/u/d.xml"}}));
            // One line for each request held back.
            EXPECT_EQ(heldLines(log, requester.logged), 5);
            EXPECT_EQ(log.malformedLines(), std::vector<std::string>());
        }
    }
}

// A dialog the user leaves unanswered until its time is up holds its page
// back as a cancelled one does.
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
        // reaches the GUI thread tells whether it was held back.
        EXPECT_EQ(harness.post(route, "{}", {{"Origin", "https://again.loop.example"}}).json(), kNoPath);
        EXPECT_EQ(parkedCount(), 0u) << "the held page's dialog was posted";
        EXPECT_EQ(harness.post(route, "{}", {{"Origin", kAppOrigin}}).json(), kNoPath);
        EXPECT_GE(parkedCount(), 1u) << "the other page's dialog was not posted";
        runParked();
    }
}

// A page with frames on many subdomains of its own site is one requester to
// the hold: once the user has declined it, none of them gets a dialog, while
// another site does.
TEST(FairFileDialogTest, APageOnManySubdomainsIsHeldBackAsOne) {
    ScriptedFilePicker files;
    ScriptedSenderPicker senders;
    ServerHarness harness(ServerHarness::Options{&senders, true, &files});
    harness.addSenders({"a"}, "a");

    senders.cancel();
    EXPECT_EQ(harness.post(kEchoPath, "{}", {{"Origin", "https://s0.loop.example"}}).json(),
              refusal(kRunDeclined));
    ASSERT_EQ(senders.calls().size(), 1u);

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
    EXPECT_TRUE(files.calls().empty());

    senders.clearScript();
    senders.choose("a");
    const Answer app = harness.post(kEchoPath, "{}", {{"Origin", kAppOrigin}});
    EXPECT_TRUE(ran(app)) << app.body;
}

}  // namespace
}  // namespace velk::test
