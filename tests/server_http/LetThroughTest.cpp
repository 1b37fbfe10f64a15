// The person breaks the tie between a page that makes up sites and their own
// application: the local API names the held sites to the desktop, and the one
// the person lets through shows its dialog; nothing a request sends does so.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonUtils.h"
#include "engine/TestOperations.h"
#include "server/gate/HeldSites.h"
#include "server/gate/HoldNotice.h"
#include "server_http/ScriptedSenderPicker.h"
#include "server_http/ServerHarness.h"
#include "support/LogCapture.h"
#include "support/MadeUpSites.h"

namespace velk::test {
namespace {

using core::json;
using namespace std::chrono_literals;

const std::string kEchoPath = std::string("/api/v1/operations/") + kEchoOp;
const std::string kAppOrigin = "https://app.example";

std::int64_t ns(std::chrono::nanoseconds length) {
    return length.count();
}

// What the desktop heard, from the server's worker threads.
class Desktop {
public:
    explicit Desktop(server::HttpServer& server) {
        server.setOnRequesterHeld([this](const server::HoldNotice& notice) {
            std::lock_guard lock(mutex_);
            told_.push_back(notice);
        });
    }
    std::vector<server::HoldNotice> told() const {
        std::lock_guard lock(mutex_);
        return told_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<server::HoldNotice> told_;
};

bool ran(const Answer& answer) {
    const json value = json::parse(answer.body, nullptr, false);
    return answer.status == 200 && value.is_object() && value.contains("metadata");
}

bool heldBack(const Answer& answer) {
    const json value = json::parse(answer.body, nullptr, false);
    return answer.status == 200 && value.is_object() && value.value("success", true) == false &&
           value.value("errorMessage", "").starts_with("Заявката е отказана, защото ");
}

// A page that makes up a site for each request has held every site not
// confirmed; the application, on its first visit, asks twice and is held
// with them. Ten seconds later the desktop hears of the application by
// name; the person lets it through, and its next run shows the picker while
// the page's sites stay held. Each held site named is logged, and so is the
// person's leave.
TEST(LetThroughTest, TheApplicationNamedToThePersonAndLetThroughShowsItsPicker) {
    ScriptedSenderPicker senders;
    ServerHarness harness(ServerHarness::Options{&senders, true});
    harness.addSenders({"a"}, "a");
    Desktop desktop(harness.server());
    LogCapture log;
    // Three of its sites declined: all the sites not confirmed are held
    // 10 s; one more once that is over: 20 s.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(ran(harness.post(kEchoPath, "{}", {{"Origin", pagesDevSite(i)}})));
    }
    int pageAsked = 3;
    const auto pageAsks = [&](int times) {
        for (int i = 0; i < times; ++i) {
            EXPECT_TRUE(heldBack(harness.post(kEchoPath, "{}", {{"Origin", pagesDevSite(pageAsked++)}})));
        }
    };
    pageAsks(5);
    harness.steadyNs += ns(10s);
    EXPECT_FALSE(ran(harness.post(kEchoPath, "{}", {{"Origin", pagesDevSite(pageAsked++)}})));
    pageAsks(5);
    const std::size_t pickersBefore = senders.calls().size();
    ASSERT_EQ(desktop.told().size(), 2u);  // each hold, told of the page's first site it refused

    EXPECT_TRUE(heldBack(harness.post(kEchoPath, "{}", {{"Origin", kAppOrigin}})));
    EXPECT_TRUE(heldBack(harness.post(kEchoPath, "{}", {{"Referer", kAppOrigin + "/filing?month=3"}})));
    pageAsks(5);
    ASSERT_EQ(desktop.told().size(), 2u) << "named sooner than a person reads";
    harness.steadyNs += ns(server::HeldSites::kNoticePace);
    pageAsks(1);
    ASSERT_EQ(desktop.told().size(), 3u);
    const server::HoldNotice app = desktop.told()[2];
    EXPECT_EQ(app.requester, kAppOrigin);
    EXPECT_EQ(app.hold, server::DialogGate::Hold::Crowd);
    EXPECT_EQ(app.timeLeft, 10s);

    harness.server().letThrough(app.site);
    pageAsks(20);
    EXPECT_EQ(senders.calls().size(), pickersBefore);
    senders.choose("a");
    EXPECT_TRUE(ran(harness.post(kEchoPath, "{}", {{"Origin", kAppOrigin}})));
    ASSERT_EQ(senders.calls().size(), pickersBefore + 1);
    EXPECT_EQ(senders.calls().back().requester, kAppOrigin);
    // Confirmed, it is no longer held with the others; they still are.
    senders.choose("a");
    EXPECT_TRUE(ran(harness.post(kEchoPath, "{}", {{"Origin", kAppOrigin}})));
    pageAsks(20);
    EXPECT_EQ(senders.calls().size(), pickersBefore + 2);

    log.stop();
    EXPECT_EQ(log.count("INFO",
                        "HttpServer: told the user of \"https://app.example\", refused without a "
                        "dialog for 10 s more"),
              1);
    EXPECT_EQ(
        log.count("INFO", "HttpServer: the user let \"https://app.example\" through to its next dialog"), 1);
    EXPECT_EQ(log.count("INFO",
                        "HttpServer: \"https://app.example\" shows its dialog: the user let it "
                        "through while it was held back"),
              1);
    EXPECT_EQ(log.malformedLines(), std::vector<std::string>());
}

// A page's origin that turns the direction of the text, or hides in it, is
// logged with those characters escaped, and named so to the person too: it
// never reads as the site it poses as.
TEST(LetThroughTest, APagesDirectionControlsAreEscapedInTheLogAndInTheMessageAlike) {
    struct Case {
        const char* name;
        std::string origin;
        std::string logged;  // and shown
    };
    const std::vector<Case> cases = {
        {"direction controls", "https://\u202Egro.arn.latrop\u2066\u200B.example",
         "https://\\u202Egro.arn.latrop\\u2066\\u200B.example"},
        {"letters that draw as a blank", "https://\u3164\u115F\u1160bank.example\uFFA0\u2800",
         "https://\\u3164\\u115F\\u1160bank.example\\uFFA0\\u2800"},
        {"default-ignorable marks", "https://bank\u034F\uFE0F\u17B4\u180B.example\uFFFC",
         "https://bank\\u034F\\uFE0F\\u17B4\\u180B.example\\uFFFC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSenderPicker senders;
        ServerHarness harness(ServerHarness::Options{&senders, true});
        harness.addSenders({"a"}, "a");
        Desktop desktop(harness.server());
        LogCapture log;
        for (int decline = 0; decline < 2; ++decline) {
            EXPECT_FALSE(ran(harness.post(kEchoPath, "{}", {{"Origin", c.origin}})));
        }
        EXPECT_TRUE(heldBack(harness.post(kEchoPath, "{}", {{"Origin", c.origin}})));
        ASSERT_EQ(desktop.told().size(), 1u);
        EXPECT_EQ(desktop.told()[0].message().substr(0, desktop.told()[0].message().find('\n')),
                  "Заявител: " + c.logged);

        log.stop();
        EXPECT_EQ(log.count("INFO", "HttpServer: refused \"" + c.logged + "\" without a dialog"), 1);
        EXPECT_EQ(log.malformedLines(), std::vector<std::string>());
    }
}

}  // namespace
}  // namespace velk::test
