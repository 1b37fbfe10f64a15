// The built agent on an X display, while a page runs from 300 sites in turn
// and the person has declined it until every site not confirmed is held: the
// person's own application, on its first visit, is held with them. The person
// hears of it by name and lets it through, by a click on the tray's message
// or, on a desktop without a tray, by its button in the main window; the
// application then has its picker and its run, and the page has no dialog.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentClock.h"
#include "e2e/AgentOnDisplayFixture.h"
#include "e2e/DesktopShell.h"
#include "e2e/DisplayWindows.h"
#include "e2e/TrayHost.h"
#include "fakes/LoopbackHosts.h"
#include "fakes/agency/FakeAgency.h"
#include "support/CertStoreFolder.h"
#include "support/FileText.h"
#include "support/LoopingPage.h"
#include "support/MadeUpSites.h"
#include "support/PollUntil.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::StartsWith;

constexpr std::chrono::seconds kDeadline = AgentOnDisplayFixture::kDeadline;
constexpr const char* kSenderId = "s-00000000e2e4";
constexpr const char* kEik = "123456789";
constexpr const char* kRunPath = "/api/v1/operations/due_amounts";
// The application, never confirmed before; its site as the agent keys it.
constexpr const char* kApp = "https://app.example.test";
constexpr const char* kAppSite = "https://example.test";
// A page's requests take the agent's log a few milliseconds each: three
// hundred sites go round in seconds, more would only make the test slow.
constexpr int kPageSites = 300;

bool waitFor(const std::function<bool()>& done) {
    return pollUntil(done, [] { std::this_thread::sleep_for(10ms); });
}

class HeldSiteOnDisplayTest : public AgentOnDisplayFixture {
protected:
    HeldSiteOnDisplayTest() : AgentOnDisplayFixture({kSenderId, "Тестова фирма ЕООД", kEik}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentOnDisplayFixture::SetUp());
        const TestIdentity identity = hosts_.pki().issue();
        CertStoreFolder().addSoftware("e2e-sender", identity);
        writeSettings(identity.thumbprint());
    }

    std::shared_future<Answer> appRuns() {
        return post(kRunPath, {{"X-Velk-Sender-Id", kSenderId}, {"Origin", kApp}},
                    json{{"eik", kEik}, {"year", 2024}}.dump());
    }

    // Presses the button in the sender picker shown for requester; a picker
    // for someone else (one just closing) is looked at again.
    std::string pressInPicker(const std::function<std::string()>& requester, const std::string& button) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        std::string pressed;
        do {
            pressed = driver_->press(kSenderPickerTitle, button, {"Заявител: " + requester()}, kDeadline);
        } while (pressed.find("not shown in") != std::string::npos && std::chrono::steady_clock::now() < end);
        return pressed;
    }

    // The person declines the page's next dialog; when that holds the page,
    // it is refused at once.
    void declineThePage(bool thenHeld) {
        const int declinedBefore = page_->declined();
        ASSERT_EQ(pressInPicker([this] { return page_->origin(); }, "Отказ"), "") << diagnostics();
        ASSERT_TRUE(waitFor([&] { return page_->declined() > declinedBefore; })) << diagnostics();
        const int held = page_->held();
        if (thenHeld) {
            ASSERT_TRUE(waitFor([&] { return page_->held() > held; }))
                << "the page was not held back: " << page_->history() << diagnostics();
        }
    }

    // The page has gone round all its sites once more, refused at once
    // each time: it waits in no dialog.
    bool pageGoesRound() {
        const int held = page_->held();
        return waitFor([&] { return page_->held() >= held + pageSites_; });
    }

    // Starts the agent (on the desktop as it is, its tray host running) and
    // a page that asks from its origins in turn, and declines the page until
    // every site not confirmed is held (then runs whenHeld, if given) and the
    // page goes round held.
    void holdEverySiteWhileAPageAsks(AgentClock& clock, std::vector<std::string> origins,
                                     const std::function<void()>& whenHeld = {});

    // The application asks, on its first visit, and again: held.
    void theApplicationAsksTwiceHeld() {
        for (int ask = 0; ask < 2; ++ask) {
            const auto held = appRuns();
            ASSERT_EQ(held.wait_for(kDeadline), std::future_status::ready) << diagnostics();
            EXPECT_THAT(json::parse(held.get().body, nullptr, false).value("errorMessage", ""),
                        StartsWith("Заявката е отказана, защото преди малко бяха отказани заявки от няколко "
                                   "страници, които не сте потвърждавали."));
        }
    }

    // The application's next run shows its picker; chosen, it goes to the
    // agency.
    void theApplicationRunsWithItsPicker() {
        const auto run = appRuns();
        ASSERT_EQ(pressInPicker([] { return std::string(kApp); }, "Избери"), "") << diagnostics();
        ASSERT_EQ(run.wait_for(2 * kDeadline), std::future_status::ready) << diagnostics();
        EXPECT_EQ(run.get().status, 200) << run.get().body;
        EXPECT_EQ(json::parse(run.get().body, nullptr, false).value("status", ""), "ok") << run.get().body;
        EXPECT_EQ(agency_.portal().requestsTo("/api/base/debt-payments").size(), 1u);
    }

    bool theApplicationIsLetThrough() {
        return waitFor([&] {
            return countContaining(lines(log()), std::string("HttpServer: the user let \"") + kAppSite +
                                                     "\" through to its next dialog") == 1;
        });
    }

    void expectTheApplicationLetThroughWhileAPageRotatesItsSites(bool tray);

    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
    std::unique_ptr<LoopingPage> page_;
    int pageSites_ = 0;
};

void HeldSiteOnDisplayTest::holdEverySiteWhileAPageAsks(AgentClock& clock, std::vector<std::string> origins,
                                                        const std::function<void()>& whenHeld) {
    startAgent({}, &hosts_, clock.environment());
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    pageSites_ = static_cast<int>(origins.size());
    page_ = std::make_unique<LoopingPage>(port_,
                                          LoopingPage::Request{kRunPath,
                                                               {{"X-Velk-Sender-Id", kSenderId}},
                                                               json{{"eik", kEik}, {"year", 2024}}.dump(),
                                                               "application/json",
                                                               std::move(origins)},
                                          3 * kDeadline);
    // The first two declines hold nothing; the third holds every site not
    // confirmed 10 s, and, that over, a fourth 20 s. The agent's clock
    // stands still meanwhile.
    for (int declined = 1; declined <= 3; ++declined) {
        ASSERT_NO_FATAL_FAILURE(declineThePage(declined == 3));
    }
    clock.advance(10s);
    ASSERT_NO_FATAL_FAILURE(declineThePage(true));
    if (whenHeld) {
        ASSERT_NO_FATAL_FAILURE(whenHeld());
    }
    ASSERT_TRUE(pageGoesRound()) << page_->history() << diagnostics();
}

void HeldSiteOnDisplayTest::expectTheApplicationLetThroughWhileAPageRotatesItsSites(bool tray) {
    TrayHost trayHost(*desktop_, home_.dir().sub("tray"), tray);
    AgentClock clock(home_.dir().sub("clock"));
    std::vector<std::string> origins;
    for (int i = 0; i < kPageSites; ++i) {
        origins.push_back(i % 2 == 0 ? pagesDevSite(i) : ipv6Site(i));
    }
    ASSERT_NO_FATAL_FAILURE(holdEverySiteWhileAPageAsks(clock, std::move(origins)));

    // A second later, the application asks on its first visit, and again:
    // held with the page's sites, which all began asking before it.
    clock.advance(1s);
    ASSERT_NO_FATAL_FAILURE(theApplicationAsksTwiceHeld());

    // Ten seconds after the hold was told, the person hears of the
    // application by name, and lets it through.
    clock.advance(9s);
    const std::string named = std::string("Заявител: ") + kApp;
    if (tray) {
        const auto namesTheApp = [&] {
            const auto told = trayHost.messages();
            return !told.empty() && told.back().value("body", "").starts_with(named + "\n");
        };
        ASSERT_TRUE(waitFor(namesTheApp)) << testing::PrintToString(trayHost.messages()) << diagnostics();
        EXPECT_THAT(
            trayHost.messages().back().value("body", ""),
            ::testing::EndsWith("\nАко страницата е ваша, щракнете тук: следващата ѝ заявка ще покаже "
                                "диалога си."));
        trayHost.clickLast();
    } else {
        ASSERT_TRUE(driver_->waitForWindow(kMainTitle, kDeadline)) << "no main window" << diagnostics();
        ASSERT_EQ(driver_->press(kMainTitle, std::string("Пусни ") + kApp, {named}, kDeadline), "")
            << diagnostics();
    }
    ASSERT_TRUE(theApplicationIsLetThrough()) << diagnostics();
    if (tray) {
        ASSERT_TRUE(waitFor([&] {
            return trayHost.messages().back().value("summary", "") == "Страницата е пусната";
        })) << testing::PrintToString(trayHost.messages());
        EXPECT_EQ(trayHost.messages().back().value("body", ""),
                  named + "\nСледващата ѝ заявка ще покаже диалога си.");
    }

    // The application's next run shows its picker; chosen, it goes to the
    // agency.
    const int pageDeclined = page_->declined();
    ASSERT_NO_FATAL_FAILURE(theApplicationRunsWithItsPicker());

    // The page gained nothing: still held, it goes round its sites without a
    // dialog, which would have kept it waiting.
    EXPECT_TRUE(pageGoesRound()) << page_->history();
    page_->finish();
    EXPECT_EQ(page_->declined(), pageDeclined);
    EXPECT_EQ(page_->declined(), 4) << page_->history();
    EXPECT_EQ(page_->unexpected(), "");
    const std::vector<std::string> logLines = lines(log());
    EXPECT_EQ(countContaining(logLines, std::string("HttpServer: told the user of \"") + kApp +
                                            "\", refused without a dialog for 10 s more"),
              1);
    EXPECT_EQ(
        countContaining(logLines, std::string("HttpServer: \"") + kApp +
                                      "\" shows its dialog: the user let it through while it was held back"),
        1);
}

// On a desktop with a tray too, a second start by hand brings up the
// running agent's window, which it started without.
TEST_F(HeldSiteOnDisplayTest, ASecondStartByHandBringsUpTheWindowAlsoWithATray) {
    TrayHost trayHost(*desktop_, home_.dir().sub("tray"), true);
    startAgent({}, &hosts_);
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    ASSERT_TRUE(waitFor([this] { return log().find("started silently (tray only)") != std::string::npos; }))
        << diagnostics();
    EXPECT_EQ(startAgainByHand(), 0) << diagnostics();
    EXPECT_TRUE(driver_->waitForWindow(kMainTitle, kDeadline)) << "no main window" << diagnostics();
    EXPECT_TRUE(waitFor([this] {
        return log().find("VezoRodarC: a second start asked for the window") != std::string::npos;
    })) << diagnostics();
}

TEST_F(HeldSiteOnDisplayTest, TheApplicationHeldWithARotatingPageIsLetThroughByAClickOnTheTraysMessage) {
    expectTheApplicationLetThroughWhileAPageRotatesItsSites(true);
}

TEST_F(HeldSiteOnDisplayTest, WithoutATrayTheApplicationIsLetThroughByItsButtonInTheMainWindow) {
    expectTheApplicationLetThroughWhileAPageRotatesItsSites(false);
}

// On a desktop whose panel has an XEmbed tray, and no notification server,
// the agent's tray messages are Qt's own, beside its icon. A click on the
// icon while one is up is the person asking for the window: it comes up,
// and the message's site stays held. A click on the message itself lets its
// site through.
TEST_F(HeldSiteOnDisplayTest,
       OnAnXembedTrayAClickOnTheIconOpensTheWindowAndOnlyAClickOnTheMessageLetsASiteThrough) {
    DisplayWindows windows(*desktop_, home_.dir().sub("display"));
    std::unique_ptr<DesktopShell> shell;
    try {
        shell = std::make_unique<DesktopShell>(*desktop_, windows, home_.dir().sub("shell"));
    } catch (const std::exception& e) {
        FAIL() << e.what() << diagnostics();
    }
    AgentClock clock(home_.dir().sub("clock"));
    std::vector<std::string> origins;
    for (int i = 0; i < kPageSites; ++i) {
        origins.push_back(pagesDevSite(i));
    }
    // The hold is told by a message beside the icon; while it is up, the
    // person clicks the icon. The window comes up, the message goes, and no
    // site is let through: the page goes round held, which it would not if
    // one of its sites showed a dialog.
    const auto clickTheIconWhileTheMessageIsUp = [&] {
        ASSERT_TRUE(waitFor([&] { return !shell->icons().empty(); }))
            << "no icon in the tray" << shell->diagnostics();
        const ScreenRect icon = shell->icons().front();
        ASSERT_TRUE(waitFor([&] { return windows.trayMessage().has_value(); }))
            << "no tray message" << diagnostics() << shell->diagnostics();
        ASSERT_EQ(windows.click(icon.centreX(), icon.centreY()), "");
        ASSERT_TRUE(waitFor([&] {
            const auto main = windows.find(kMainTitle);
            return main && windows.state(*main).viewable;
        })) << "the window did not come up"
            << diagnostics();
        EXPECT_TRUE(waitFor([&] { return !windows.trayMessage(); })) << "the message stayed up";
    };
    ASSERT_NO_FATAL_FAILURE(
        holdEverySiteWhileAPageAsks(clock, std::move(origins), clickTheIconWhileTheMessageIsUp));
    EXPECT_EQ(countContaining(lines(log()), "HttpServer: the user let \""), 0) << diagnostics();

    // The application asks, and is named by the next message; the person
    // clicks the message, and the application's next run has its picker.
    clock.advance(1s);
    ASSERT_NO_FATAL_FAILURE(theApplicationAsksTwiceHeld());
    clock.advance(9s);
    ASSERT_TRUE(waitFor([&] {
        return countContaining(lines(log()), std::string("HttpServer: told the user of \"") + kApp) == 1;
    })) << diagnostics();
    std::optional<ScreenRect> message;
    ASSERT_TRUE(waitFor([&] { return (message = windows.trayMessage()).has_value(); }))
        << "no tray message naming the application" << diagnostics();
    ASSERT_EQ(windows.click(message->centreX(), message->centreY()), "");
    ASSERT_TRUE(theApplicationIsLetThrough()) << diagnostics();

    const int pageDeclined = page_->declined();
    ASSERT_NO_FATAL_FAILURE(theApplicationRunsWithItsPicker());
    EXPECT_TRUE(pageGoesRound()) << page_->history();
    page_->finish();
    EXPECT_EQ(page_->declined(), pageDeclined);
    EXPECT_EQ(page_->unexpected(), "");
    EXPECT_EQ(countContaining(lines(log()), "HttpServer: the user let \""), 1) << diagnostics();
}

// A page keeps more sites asking than a window shows at once, all begun
// before the application, and adds new sites that ask after it: the tray's
// rounds would name the application only after many messages. The main
// window lists every site asking; the person finds the application by the
// search field and lets it through, and it has its picker; the page's sites
// gain nothing.
TEST_F(HeldSiteOnDisplayTest, ThePersonFindsTheApplicationInTheMainWindowAmongAPagesManySitesAsking) {
    TrayHost trayHost(*desktop_, home_.dir().sub("tray"), false);
    AgentClock clock(home_.dir().sub("clock"));
    constexpr int kOldSites = 80;
    std::vector<std::string> origins;
    for (int i = 0; i < kOldSites; ++i) {
        origins.push_back(pagesDevSite(i));
    }
    ASSERT_NO_FATAL_FAILURE(holdEverySiteWhileAPageAsks(clock, std::move(origins)));

    clock.advance(1s);
    ASSERT_NO_FATAL_FAILURE(theApplicationAsksTwiceHeld());
    // The page's new sites, each asking twice as it comes, and then again.
    constexpr int kNewSites = 120;
    std::vector<std::string> newOrigins;
    for (int i = 0; i < kNewSites; ++i) {
        newOrigins.insert(newOrigins.end(), 2, pagesDevSite(1000 + i));
    }
    LoopingPage newSites(port_,
                         LoopingPage::Request{kRunPath,
                                              {{"X-Velk-Sender-Id", kSenderId}},
                                              json{{"eik", kEik}, {"year", 2024}}.dump(),
                                              "application/json",
                                              newOrigins},
                         3 * kDeadline);
    ASSERT_TRUE(waitFor([&] { return newSites.held() >= 2 * kNewSites; })) << newSites.history();

    // Ten seconds after the hold was told, a site is named, and with no
    // tray the window comes up; it is not the application.
    clock.advance(9s);
    ASSERT_TRUE(driver_->waitForWindow(kMainTitle, kDeadline)) << "no main window" << diagnostics();
    ASSERT_EQ(driver_->fillAndPress(kMainTitle, "app.example", std::string("Пусни ") + kApp, kDeadline,
                                    "Търси сайт"),
              "")
        << diagnostics();
    ASSERT_TRUE(theApplicationIsLetThrough()) << diagnostics();
    EXPECT_EQ(countContaining(lines(log()), std::string("HttpServer: told the user of \"") + kApp), 0);

    const int pageDeclined = page_->declined();
    ASSERT_NO_FATAL_FAILURE(theApplicationRunsWithItsPicker());

    // The page gained nothing: its sites old and new still go round held,
    // without a dialog.
    EXPECT_TRUE(pageGoesRound()) << page_->history();
    const int newHeld = newSites.held();
    EXPECT_TRUE(waitFor([&] { return newSites.held() >= newHeld + 2 * kNewSites; })) << newSites.history();
    page_->finish();
    newSites.finish();
    EXPECT_EQ(page_->declined(), pageDeclined);
    EXPECT_EQ(page_->unexpected(), "");
    EXPECT_EQ(newSites.declined(), 0) << newSites.history();
    EXPECT_EQ(newSites.unexpected(), "");
}

}  // namespace
}  // namespace velk::test
