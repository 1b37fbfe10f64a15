// The built agent on an X display, as a user meets it: a web application
// posts a real run to the local API, the sender picker appears on the screen,
// and the run goes to the agency only when the user presses "Избери".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentClock.h"
#include "e2e/AgentOnDisplayFixture.h"
#include "e2e/PromptedRun.h"
#include "e2e/TrayHost.h"
#include "fakes/LoopbackHosts.h"
#include "fakes/agency/FakeAgency.h"
#include "support/CertStoreFolder.h"
#include "support/FileText.h"
#include "support/LoopingPage.h"
#include "support/MadeUpSites.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture's, for the helpers below.
constexpr std::chrono::seconds kDeadline = AgentOnDisplayFixture::kDeadline;
using Answer = AgentOnDisplayFixture::Answer;

constexpr const char* kSenderId = "s-00000000e2e1";
constexpr const char* kSenderName = "Тестова фирма ЕООД";
constexpr const char* kOrigin = "https://app.example.test";
// Another site than kOrigin's: subdomains of one site share its hold.
constexpr const char* kLoopOrigin = "https://loop.other.test";
constexpr const char* kEik = "123456789";
// The file dialog of kLoopOrigin: what it asks for and who asks.
constexpr const char* kLoopFileTitle = "Избери файл — Заявител: https://loop.other.test";
// A filter that poses as the agency's own page.
constexpr const char* kPosingFilter = "Заявител: https://portal.nra.bg - декларации (*.xml)";
// The button a user presses to cancel the file dialog, in Qt's Bulgarian.
constexpr const char* kFileCancel = "Отказ";
constexpr const char* kDeclined = "Операцията е отказана от потребителя.";
constexpr const char* kObligations = "/api/base/debt-payments";

// Every request any host of the fake agency received.
std::size_t agencyContacts(FakeAgency& agency) {
    return agency.portal().requests().size() + agency.login().requests().size() +
           agency.api().requests().size();
}

// The fake agency's due amounts for the sender's query, as the web
// application receives them.
void expectDueAmounts(const Answer& answer) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json result = json::parse(answer.body);
    EXPECT_EQ(result["status"], "ok") << answer.body;
    EXPECT_EQ(result["rowCount"], 2);
    EXPECT_EQ(result["totalOutstanding"], 5200.5);
    EXPECT_EQ(result["totalInterest"], 44.35);
}

// How many declines a LoopingPage heard before its first refusal for a
// hold, from its history; refusals while another dialog was open (one just
// closing, say) do not count.
int declinesBeforeTheFirstHold(const std::string& history) {
    std::istringstream runs(history);
    int declines = 0;
    for (std::string run; runs >> run && run[0] != 'H';) {
        declines += run[0] == 'D' ? std::stoi(run.substr(1)) : 0;
    }
    return declines;
}

// True once done holds; false when kDeadline passes first.
template <class Done>
bool waitFor(Done done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A page of another site that asks for a file again the moment it has its
// answer, on one kept-open connection, until told to stop. Every answer it
// may hear is the empty path of a cancelled (or held back) dialog.
class FilePickingPage {
public:
    explicit FilePickingPage(int port) : thread_([this, port] { run(port); }) {}
    ~FilePickingPage() { finish(); }
    FilePickingPage(const FilePickingPage&) = delete;
    FilePickingPage& operator=(const FilePickingPage&) = delete;

    // Stops after the answer it waits for.
    void finish() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    int answers() const { return answers_; }
    // The last answer that was not the empty path, as "status body"; empty
    // when none.
    std::string unexpected() const {
        std::lock_guard lock(mutex_);
        return unexpected_;
    }

private:
    void run(int port) {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_connection_timeout(5);
        client.set_read_timeout(3 * kDeadline);
        const std::string body = json{{"filter", kPosingFilter}, {"startDir", "/tmp"}}.dump();
        // Bounded, should the test never tell it to stop.
        for (int sent = 0; sent < 1'000'000 && !stop_; ++sent) {
            const auto answer =
                client.Post("/api/pick-file", {{"Origin", kLoopOrigin}}, body, "application/json");
            const bool cancelled = answer && answer->status == 200 &&
                                   json::parse(answer->body, nullptr, false) == json{{"path", ""}};
            if (!cancelled) {
                std::lock_guard lock(mutex_);
                unexpected_ = answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
            }
            ++answers_;
            // Spares the machine while it is held back; a millisecond is
            // nothing to the hold.
            std::this_thread::sleep_for(1ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0};
    mutable std::mutex mutex_;
    std::string unexpected_;
    std::thread thread_;
};

class AgentOnDisplayTest : public AgentOnDisplayFixture {
protected:
    AgentOnDisplayTest() : AgentOnDisplayFixture({kSenderId, kSenderName, kEik}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentOnDisplayFixture::SetUp());
        // A certificate of the agency's test CA, with its key in the store
        // (no PIN), and the one sender that uses it.
        const TestIdentity identity = hosts_.pki().issue();
        CertStoreFolder().addSoftware("e2e-sender", identity);
        writeSettings(identity.thumbprint());
    }

    // The agent on the test's display, its seams pointed at the fake agency
    // (and its local API's clock at clock, when given).
    void startAgent(const AgentClock* clock = nullptr) {
        AgentOnDisplayFixture::startAgent(
            {}, &hosts_, clock != nullptr ? clock->environment() : std::map<std::string, std::string>{});
    }

    // Posts a real run (no test token) as the web application at kOrigin
    // (or another page at origin) does; the answer comes once the user has
    // answered the picker.
    std::shared_future<Answer> postRun(const std::string& typeId, const json& params,
                                       const std::string& origin = kOrigin) {
        return AgentOnDisplayFixture::postRun(typeId, kSenderId, origin, params);
    }

    // Asks for a file as a page at origin does; the answer comes once the
    // user has answered the file dialog.
    std::shared_future<Answer> postPickFile(const std::string& origin) {
        return post("/api/pick-file", {{"Origin", origin}},
                    json{{"filter", "XML (*.xml)"}, {"startDir", "/tmp"}}.dump());
    }

    static bool answered(const std::shared_future<Answer>& run, std::chrono::seconds deadline) {
        return run.wait_for(deadline) == std::future_status::ready;
    }

    // Presses the button in the picker shown for requester. A picker for
    // someone else (one just closing, say) is looked at again until giveUp
    // holds or the deadline passes.
    std::string pressFor(const std::string& requester, const std::string& button,
                         const std::function<bool()>& giveUp) {
        return pressFor([&] { return requester; }, button, giveUp);
    }
    // The same for a requester that changes: looked up again before each look.
    std::string pressFor(const std::function<std::string()>& requester, const std::string& button,
                         const std::function<bool()>& giveUp) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        std::string pressed;
        do {
            pressed = driver_->press(kSenderPickerTitle, button, {"Заявител: " + requester()}, kDeadline);
        } while (pressed.find("not shown in") != std::string::npos && !giveUp() &&
                 std::chrono::steady_clock::now() < end);
        return pressed;
    }

    // A page that asks to run again the moment it is answered, from origins
    // in turn.
    LoopingPage& startLoopingPage(const std::vector<std::string>& origins) {
        loopingPage_ =
            std::make_unique<LoopingPage>(port_,
                                          LoopingPage::Request{"/api/v1/operations/due_amounts",
                                                               {{"X-Velk-Sender-Id", kSenderId}},
                                                               json{{"eik", kEik}, {"year", 2024}}.dump(),
                                                               "application/json",
                                                               origins},
                                          3 * kDeadline);
        return *loopingPage_;
    }

    // Once the page has heard the decline that followed declinedBefore
    // ones, it is refused for its hold at least once more: the declined
    // dialog has gone, and the screen is free for another page's.
    static bool waitUntilHeldAfterDecline(const LoopingPage& page, int declinedBefore) {
        if (!waitFor([&] { return page.declined() > declinedBefore; })) {
            return false;
        }
        const int held = page.held();
        return waitFor([&] { return page.held() > held; });
    }

    // The application's page asks for a run while another page is held
    // back: shown is set when its picker came up (the user declines it);
    // otherwise the run was answered without one.
    void applicationAsksToRun(bool& shown) {
        const auto app = postRun("due_amounts", {{"eik", kEik}, {"year", 2024}});
        const std::string pressed = pressFor(kOrigin, "Отказ", [&] { return answered(app, 0s); });
        if (pressed.empty()) {
            shown = true;
            ASSERT_TRUE(answered(app, 2 * kDeadline)) << diagnostics();
            EXPECT_EQ(json::parse(app.get().body), (json{{"success", false}, {"errorMessage", kDeclined}}));
        } else {
            ASSERT_TRUE(answered(app, 0s)) << pressed << diagnostics();
        }
    }

    // What became of a minute of declining a page.
    struct Minute {
        int pageDialogs = 0;
        // The holds that began, each told by the page's first refusal in it.
        std::vector<std::string> heldTexts;
        int appAsked = 0;
        int appShown = 0;
    };

    enum class PageIs { InADialog, HeldBack, Neither };

    // Whether the page waits in a dialog or is refused at once for a hold,
    // with heldBefore refusals before a change that may have ended the hold.
    // A held page is refused again within milliseconds; a page that gets no
    // answer while a picker is shown waits in it.
    PageIs dialogOrHold(const LoopingPage& page, int heldBefore) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            // Two refusals: the second one was asked after the change.
            const auto held = [&] { return page.held() >= heldBefore + 2; };
            for (int poll = 0; poll < 30 && !held(); ++poll) {
                std::this_thread::sleep_for(10ms);
            }
            if (held()) {
                return PageIs::HeldBack;
            }
            const int answers = page.answers();
            if (driver_->waitForWindow(kSenderPickerTitle, 1s) && page.answers() == answers) {
                return PageIs::InADialog;
            }
        }
        return PageIs::Neither;
    }

    // A page asks to run again the moment it is answered, from origins in
    // turn, for a minute of the agent's clock, which moves a second at a
    // time; the user declines each of its dialogs at once. The application,
    // whose run the user confirmed before the page began, asks to run at the
    // start of each hold: the user chooses the sender, and its run goes to
    // the agency.
    void declineAPageForAMinute(AgentClock& clock, const std::vector<std::string>& origins, Minute& minute) {
        const auto never = [] { return false; };
        const auto appRuns = [&]() -> bool {
            const auto app = postRun("due_amounts", {{"eik", kEik}, {"year", 2024}});
            const std::string chosen = pressFor(kOrigin, "Избери", [&] { return answered(app, 0s); });
            EXPECT_EQ(chosen, "") << "no picker for the application" << diagnostics();
            EXPECT_TRUE(answered(app, 2 * kDeadline)) << diagnostics();
            if (answered(app, 0s)) {
                expectDueAmounts(app.get());
            }
            return chosen.empty();
        };
        {
            // The first picker of the agent comes up before the screen
            // reader's bus does, as the driver needs.
            const auto app = postRun("due_amounts", {{"eik", kEik}, {"year", 2024}});
            ASSERT_TRUE(driver_->waitForWindow(kSenderPickerTitle, kDeadline))
                << "no picker" << diagnostics();
            ASSERT_EQ(pressFor(kOrigin, "Избери", never), "") << diagnostics();
            ASSERT_TRUE(answered(app, 2 * kDeadline)) << diagnostics();
            expectDueAmounts(app.get());
        }

        LoopingPage& page = startLoopingPage(origins);
        bool declinedSinceHold = false;
        for (int second = 0; second < 60; ++second) {
            int heldBefore = page.held();
            while (true) {
                const PageIs state = dialogOrHold(page, heldBefore);
                ASSERT_NE(state, PageIs::Neither)
                    << "at second " << second << ": " << page.history() << diagnostics();
                if (state == PageIs::HeldBack) {
                    break;
                }
                const int declinedBefore = page.declined();
                ASSERT_EQ(pressFor([&page] { return page.origin(); }, "Отказ", never), "") << diagnostics();
                ++minute.pageDialogs;
                // Well past what any hold allows; a page never held back
                // would keep the test declining all day.
                ASSERT_LE(minute.pageDialogs, 12) << "at second " << second << ": " << page.history();
                ASSERT_TRUE(waitFor([&] { return page.declined() > declinedBefore; })) << diagnostics();
                declinedSinceHold = true;
                heldBefore = page.held();
            }
            if (declinedSinceHold) {
                // A hold begins: the agent's clock stands still, so the
                // page heard all of it.
                declinedSinceHold = false;
                minute.heldTexts.push_back(page.lastHeld());
                ++minute.appAsked;
                minute.appShown += appRuns() ? 1 : 0;
            }
            clock.advance(1s);
        }
        page.stop();
    }

    // A page that asks again the moment the user declines it, from each of
    // origins in turn, is shown its dialog again after the first decline (the
    // user may have pressed the wrong button), but after the second it cannot
    // keep the screen: the application's page gets the next dialog, and the
    // declined page is shown again after a while.
    void expectADeclinedPageLeavesTheNextDialogToAnother(const std::vector<std::string>& origins) {
        startAgent();
        ASSERT_TRUE(waitUntilServing()) << diagnostics();
        const auto never = [] { return false; };

        LoopingPage& page = startLoopingPage(origins);
        const auto shownOrigin = [&page] { return page.origin(); };
        const int perRound = static_cast<int>(origins.size());
        int declines = 0;
        // The screen reader's bus comes up once the agent shows its first
        // window, as the driver needs.
        ASSERT_TRUE(driver_->waitForWindow(kSenderPickerTitle, kDeadline))
            << "no picker for the page" << diagnostics();
        ASSERT_EQ(pressFor(shownOrigin, "Отказ", never), "") << diagnostics();
        ++declines;
        // The press returns before the click lands; the next press is meant
        // for the page's next dialog, not for this one while it closes.
        ASSERT_TRUE(waitFor([&] { return page.declined() >= 1; })) << page.history() << diagnostics();
        // Should a stalled machine let the declined page's hold run out before
        // the application asks, the round is tried again (with a longer hold).
        constexpr int kMaxDeclines = 4;
        bool appShown = false;
        while (!appShown && declines < kMaxDeclines) {
            const int declinedBefore = page.declined();
            ASSERT_EQ(pressFor(shownOrigin, "Отказ", never), "") << diagnostics();
            ++declines;
            // Asking again at once, from each of its origins, it is refused
            // at once for its declines.
            ASSERT_TRUE(waitUntilHeldAfterDecline(page, declinedBefore))
                << "the declined page was not held back: " << page.history() << " " << page.unexpected()
                << diagnostics();
            const int held = page.held();
            ASSERT_TRUE(waitFor([&] { return page.held() >= held + perRound; }))
                << "the declined page was not held back from each of its origins" << diagnostics();

            ASSERT_NO_FATAL_FAILURE(applicationAsksToRun(appShown));
        }
        EXPECT_TRUE(appShown) << "the application's page got no dialog in " << declines << " declines"
                              << diagnostics();

        // Its hold over, the declined page is shown again.
        ASSERT_EQ(pressFor(shownOrigin, "Отказ", never), "") << diagnostics();
        page.finish();
        EXPECT_EQ(page.unexpected(), "");
        EXPECT_EQ(page.declined(), declines + 1);
        // Its second request had its dialog, not a refusal.
        EXPECT_EQ(declinesBeforeTheFirstHold(page.history()), 2) << page.history();
        EXPECT_GE(page.held(), (declines - 1) * perRound);
        // One line for each hold, naming one of the page's origins, not one
        // for each request held back.
        const std::string agentLog = log();
        const std::vector<std::string> logLines = lines(agentLog);
        const int heldLines = countContaining(logLines, "\" without a dialog: its last dialog was declined");
        int namingAnOrigin = 0;
        for (const std::string& origin : origins) {
            namingAnOrigin +=
                countContaining(logLines, "HttpServer: refused \"" + origin + "\" without a dialog");
        }
        EXPECT_GE(heldLines, 1) << agentLog;
        EXPECT_LE(heldLines, declines) << agentLog;
        EXPECT_EQ(namingAnOrigin, heldLines) << agentLog;
        EXPECT_EQ(agencyContacts(agency_), 0u);
    }

    // The scenarios of the tests of the same names below.
    void expectRotatingSitesGetNoMoreDialogsThanOneThatLoops(int sites, bool tray);
    void expectAPersonRefusedWithoutADialogIsToldWhy(bool tray);

    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
    std::unique_ptr<LoopingPage> loopingPage_;
    std::unique_ptr<FilePickingPage> filePage_;
};

TEST_F(AgentOnDisplayTest, TheUserConfirmsOneRunInThePickerAndDeclinesTheNext) {
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    // The picker shows who asks; "Избери" sends the run to the agency.
    const auto confirmed = postRun("due_amounts", {{"eik", kEik}, {"year", 2024}});
    ASSERT_TRUE(driver_->waitForWindow(kSenderPickerTitle, kDeadline)) << "no sender picker" << diagnostics();
    EXPECT_FALSE(answered(confirmed, 0s)) << "answered before the user did";
    const std::string pressed = driver_->press(kSenderPickerTitle, "Избери",
                                               {kSenderName, std::string("Заявител: ") + kOrigin}, kDeadline);
    ASSERT_EQ(pressed, "") << diagnostics();
    ASSERT_TRUE(answered(confirmed, 2 * kDeadline)) << diagnostics();

    const Answer answer = confirmed.get();
    ASSERT_NO_FATAL_FAILURE(expectDueAmounts(answer));
    const json result = json::parse(answer.body);
    EXPECT_EQ(result["year"], 2024);
    ASSERT_EQ(result["items"].size(), 2u) << answer.body;
    EXPECT_EQ(result["items"][0]["debtTypeName"], "ДДФЛ");
    EXPECT_EQ(result["items"][1]["debtTypeName"], "ДДС");
    EXPECT_EQ(result["items"][1]["outstandingAmount"], 5000.0);

    // The agency saw the login with the sender's certificate and the query.
    EXPECT_EQ(agency_.sessionsOpened(), 1);
    const auto queries = agency_.portal().requestsTo(kObligations);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].query, "TYPE=0&YEAR=2024");
    bool certificateShown = false;
    for (const auto& request : agency_.login().requests()) {
        certificateShown = certificateShown || request.clientCertSubject.find("CN=") != std::string::npos;
    }
    EXPECT_TRUE(certificateShown);

    // The second run is declined: the refusal is the answer, and nobody at
    // the agency hears of it.
    const std::size_t contactsBefore = agencyContacts(agency_);
    const auto declined = postRun("due_amounts", {{"eik", kEik}, {"year", 2023}});
    ASSERT_TRUE(driver_->waitForWindow(kSenderPickerTitle, kDeadline)) << "no second picker" << diagnostics();
    ASSERT_EQ(driver_->press(kSenderPickerTitle, "Отказ", {}, kDeadline), "") << diagnostics();
    ASSERT_TRUE(answered(declined, 2 * kDeadline)) << diagnostics();
    const Answer refusal = declined.get();
    EXPECT_EQ(refusal.status, 200);
    EXPECT_EQ(json::parse(refusal.body),
              (json{{"success", false}, {"errorMessage", "Операцията е отказана от потребителя."}}));
    EXPECT_EQ(agencyContacts(agency_), contactsBefore);
    EXPECT_TRUE(agency_.portal().requestsTo(kObligations).size() == 1u);

    // The desktop ends the agent; it shuts down in order, with no dialog open.
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
    EXPECT_THAT(log(), EndsWith("[INFO ] VezoRodarC exiting\n"));
    EXPECT_THAT(log(), HasSubstr("POST /api/v1/operations/due_amounts -> 200"));
}

TEST_F(AgentOnDisplayTest, EndingTheAgentWhileThePickerIsOpenRunsNothingAndDoesNotHang) {
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    const auto pending = postRun("due_amounts", {{"eik", kEik}, {"year", 2024}});
    ASSERT_TRUE(driver_->waitForWindow(kSenderPickerTitle, kDeadline)) << "no sender picker" << diagnostics();

    // The desktop session ends with the dialog still open.
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
    ASSERT_TRUE(answered(pending, kDeadline)) << diagnostics();
    // The waiting run is answered as declined before the server goes.
    const Answer answer = pending.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(json::parse(answer.body),
              (json{{"success", false}, {"errorMessage", "Операцията е отказана от потребителя."}}));
    EXPECT_EQ(agencyContacts(agency_), 0u);
    EXPECT_THAT(log(), EndsWith("[INFO ] VezoRodarC exiting\n"));
}

TEST_F(AgentOnDisplayTest, ACertificateExportedWithAPinAsksForItAfterThePicker) {
    // The sender's certificate as `openssl pkcs12 -export` makes it (key and
    // certificates encrypted with the PIN), its certificate beside it.
    CertificateSpec certSpec;
    certSpec.commonName = "Петър Стоянов";
    const TestIdentity identity = hosts_.pki().issue(certSpec);
    const CertStoreFolder store;
    store.addExported("e2e-exported", identity, kPin);
    store.addCompanion("e2e-exported", ".crt", identity, CertStoreFolder::Encoding::Pem);
    writeSettings(identity.thumbprint());
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    const auto run = postRun("due_amounts", {{"eik", kEik}, {"year", 2024}});
    ASSERT_TRUE(driver_->waitForWindow(kSenderPickerTitle, kDeadline)) << "no sender picker" << diagnostics();
    ASSERT_EQ(driver_->press(kSenderPickerTitle, "Избери", {kSenderName}, kDeadline), "") << diagnostics();
    // The handshake with the agency needs the key: its PIN is asked.
    ASSERT_TRUE(driver_->waitForWindow(kPinTitle, kDeadline)) << "no PIN prompt" << diagnostics();
    EXPECT_FALSE(answered(run, 0s)) << "answered before the PIN was typed";
    ASSERT_EQ(driver_->fillAndPress(kPinTitle, kPin, "Продължи", kDeadline), "") << diagnostics();
    ASSERT_TRUE(answered(run, 2 * kDeadline)) << diagnostics();

    expectDueAmounts(run.get());
    EXPECT_TRUE(loginPresented(agency_, "CN=Петър Стоянов"));
    EXPECT_THAT(log(), Not(HasSubstr(kPin)));
}

TEST_F(AgentOnDisplayTest, AnOlderExportLogsInWithThePinAskedOnce) {
    // As older Windows versions and browsers export (`openssl pkcs12 -export
    // -legacy`), its certificate beside it made as the README says.
    CertificateSpec certSpec;
    certSpec.commonName = "Петър Стоянов";
    const TestIdentity identity = hosts_.pki().issue(certSpec);
    const CertStoreFolder store;
    store.addExported("e2e-older", identity, kPin, {"-legacy"});
    ASSERT_EQ(store.extractCompanion("e2e-older", kPin, {"-legacy"}), 0);
    writeSettings(identity.thumbprint());
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    // Each run: the picker, then each PIN dialog answered with the next of
    // pins, cancelled once none is left.
    const auto runWith = [&](const std::vector<std::string>& pins) {
        return answerRun(*driver_, postRun("due_amounts", {{"eik", kEik}, {"year", 2024}}), kSenderName, pins,
                         [this] { return diagnostics(); });
    };

    // A wrong PIN is told and asked again; the person gives up.
    const PromptedRun wrong = runWith({kWrongPin});
    ASSERT_EQ(wrong.pinDialogs.size(), 2u) << diagnostics();
    EXPECT_FALSE(showsText(wrong.pinDialogs[0], kWrongPinNote));
    EXPECT_TRUE(shows(wrong.pinDialogs[1], "label", kWrongPinNote)) << "the wrong PIN was not told";
    EXPECT_EQ(wrong.answer.status, 200);
    EXPECT_THAT(wrong.answer.body, HasSubstr("Входът в портала на НАП беше отказан.")) << wrong.answer.body;
    EXPECT_EQ(agency_.sessionsOpened(), 0);

    const PromptedRun right = runWith({kPin});
    EXPECT_EQ(right.pinDialogs.size(), 1u) << "the run did not ask exactly once";
    expectDueAmounts(right.answer);
    ASSERT_EQ(agency_.sessionsOpened(), 1);
    agency_.expireSessions();
    // The next login takes the PIN the key accepted.
    const PromptedRun next = runWith({});
    EXPECT_TRUE(next.pinDialogs.empty()) << "asked for the PIN the key accepted";
    expectDueAmounts(next.answer);
    EXPECT_EQ(agency_.sessionsOpened(), 2);

    EXPECT_TRUE(loginPresented(agency_, "CN=Петър Стоянов"));
    EXPECT_THAT(log(), Not(HasSubstr(kPin)));
    EXPECT_THAT(log(), Not(HasSubstr("could not parse PKCS12")));
}

TEST_F(AgentOnDisplayTest, APageThatAsksAgainAtOnceLeavesTheNextDialogToAnother) {
    expectADeclinedPageLeavesTheNextDialogToAnother({kLoopOrigin});
}

// Frames of one page on many subdomains of its site are one requester: none
// of them gets a dialog while the page is held back.
TEST_F(AgentOnDisplayTest, APageAskingFromManySubdomainsIsHeldBackAsOne) {
    std::vector<std::string> origins = {kLoopOrigin};
    for (int i = 1; i < 20; ++i) {
        origins.push_back("https://f" + std::to_string(i) + ".loop.other.test");
    }
    expectADeclinedPageLeavesTheNextDialogToAnother(origins);
}

TEST_F(AgentOnDisplayTest, APageAskingForAFileAgainAfterEachCancelLeavesTheNextDialogToTheApplication) {
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    filePage_ = std::make_unique<FilePickingPage>(port_);
    FilePickingPage& page = *filePage_;

    // The first cancel holds nothing: asking again at once, the page is
    // shown its file dialog again, and waits in it. The file dialog's title
    // names the page that asks, whatever its filter says.
    ASSERT_TRUE(driver_->waitForWindow(kLoopFileTitle, kDeadline)) << "no file dialog" << diagnostics();
    ASSERT_EQ(driver_->press(kLoopFileTitle, kFileCancel, {}, kDeadline), "") << diagnostics();
    ASSERT_TRUE(waitFor([&] { return page.answers() >= 1; })) << diagnostics();
    ASSERT_TRUE(driver_->waitForWindow(kLoopFileTitle, kDeadline))
        << "no second file dialog" << diagnostics();
    // Refused only while the cancelled dialog was closing, if at all; a hold
    // would have refused it hundreds of times by now.
    EXPECT_LT(page.answers(), 20) << "the page was held back after one cancel";
    int cancels = 1;

    // Should a stalled machine let the page's hold run out before the
    // application asks, the round is tried again (with a longer hold).
    constexpr int kMaxCancels = 4;
    bool appShown = false;
    while (!appShown && cancels < kMaxCancels) {
        const int before = page.answers();
        ASSERT_EQ(driver_->press(kLoopFileTitle, kFileCancel, {}, kDeadline), "") << diagnostics();
        ++cancels;
        // Asking again at once, it is refused at once.
        ASSERT_TRUE(waitFor([&] { return page.answers() >= before + 2; }))
            << "the page was not refused at once after the cancel: it got another dialog" << diagnostics();

        ASSERT_NO_FATAL_FAILURE(applicationAsksToRun(appShown));
    }
    EXPECT_TRUE(appShown) << "the application got no dialog in " << cancels << " cancels" << diagnostics();

    // Its hold over, the page is shown its file dialog again.
    ASSERT_EQ(driver_->press(kLoopFileTitle, kFileCancel, {}, kDeadline), "") << diagnostics();
    page.finish();
    EXPECT_EQ(page.unexpected(), "");
    // One line for each hold, however often the page asked in it.
    const int heldLines =
        countContaining(lines(log()), "HttpServer: refused \"https://loop.other.test\" without a dialog");
    EXPECT_GE(heldLines, 1) << log();
    EXPECT_LE(heldLines, cancels) << log();
}

// A user cancels a page's dialog, then asks from the page again a second
// later, as a person who pressed the wrong button does: the dialog shows,
// for a file as for a run.
TEST_F(AgentOnDisplayTest, APageAskingAgainASecondAfterACancelIsShownItsDialog) {
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    // The file dialog, cancelled twice.
    const json noPath = {{"path", ""}};
    for (int ask = 1; ask <= 2; ++ask) {
        SCOPED_TRACE("file dialog " + std::to_string(ask));
        const auto file = postPickFile(kLoopOrigin);
        ASSERT_TRUE(driver_->waitForWindow(kLoopFileTitle, kDeadline)) << "no file dialog" << diagnostics();
        ASSERT_EQ(driver_->press(kLoopFileTitle, kFileCancel, {}, kDeadline), "") << diagnostics();
        ASSERT_TRUE(answered(file, 2 * kDeadline)) << diagnostics();
        EXPECT_EQ(json::parse(file.get().body, nullptr, false), noPath) << file.get().body;
        std::this_thread::sleep_for(1s);
    }

    // The sender picker of a run: declined, then chosen a second later.
    const std::string page = "https://forms.another.test";
    const auto declined = postRun("due_amounts", {{"eik", kEik}, {"year", 2024}}, page);
    ASSERT_EQ(pressFor(page, "Отказ", [&] { return answered(declined, 0s); }), "") << diagnostics();
    ASSERT_TRUE(answered(declined, 2 * kDeadline)) << diagnostics();
    EXPECT_EQ(json::parse(declined.get().body), (json{{"success", false}, {"errorMessage", kDeclined}}));
    std::this_thread::sleep_for(1s);
    const auto chosen = postRun("due_amounts", {{"eik", kEik}, {"year", 2024}}, page);
    ASSERT_EQ(pressFor(page, "Избери", [&] { return answered(chosen, 0s); }), "")
        << "no picker for the run asked again" << diagnostics();
    ASSERT_TRUE(answered(chosen, 2 * kDeadline)) << diagnostics();
    expectDueAmounts(chosen.get());
    EXPECT_THAT(log(), Not(HasSubstr("without a dialog")));
}

// The refusal a run held back by its page's declines hears, with the time
// left; and the one held back with the other sites the user has not
// confirmed.
std::string heldBySite(const std::string& timeLeft) {
    return "Заявката е отказана, защото предишната заявка от тази страница беше отказана преди малко. "
           "Опитайте отново след " +
           timeLeft + ".";
}

std::string heldWithOthers(const std::string& timeLeft) {
    return "Заявката е отказана, защото преди малко бяха отказани заявки от няколко страници, които не сте "
           "потвърждавали. Опитайте отново след " +
           timeLeft + ".";
}

// A page that asks to run again the moment the user declines it, for a
// whole minute of the agent's clock: each decline after the first holds it
// twice as long as the last (5, 10, 20, 40 s), so it gets five dialogs, not
// one every few seconds, each hold told by its refusal's text and in one
// log line. The application's page, asking at the start of each hold, gets
// its picker each time and its run goes to the agency.
TEST_F(AgentOnDisplayTest, APageAskingAgainAfterEveryCancelForAMinuteGetsAboutFiveDialogs) {
    AgentClock clock(home_.dir().sub("clock"));
    startAgent(&clock);
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    Minute minute;
    ASSERT_NO_FATAL_FAILURE(declineAPageForAMinute(clock, {kLoopOrigin}, minute));
    LoopingPage& page = *loopingPage_;
    page.finish();

    EXPECT_EQ(minute.pageDialogs, 5) << page.history();
    EXPECT_EQ(declinesBeforeTheFirstHold(page.history()), 2) << page.history();
    EXPECT_EQ(page.unexpected(), "");
    EXPECT_EQ(minute.heldTexts,
              (std::vector<std::string>{heldBySite("5 секунди"), heldBySite("10 секунди"),
                                        heldBySite("20 секунди"), heldBySite("40 секунди")}));
    EXPECT_EQ(minute.appAsked, 4);
    EXPECT_EQ(minute.appShown, minute.appAsked);
    EXPECT_EQ(agency_.portal().requestsTo(kObligations).size(),
              static_cast<std::size_t>(minute.appAsked + 1));

    // One log line for each hold, its length growing; not one for each of
    // the thousands of requests refused.
    const std::vector<std::string> logLines = lines(log());
    EXPECT_EQ(countContaining(logLines, "HttpServer: refused \"https://loop.other.test\" without a dialog"),
              4)
        << page.history();
    for (const char* hold :
         {"held back for 5 s", "held back for 10 s", "held back for 20 s", "held back for 40 s"}) {
        EXPECT_EQ(countContaining(logLines, hold), 1) << hold;
    }
    EXPECT_GT(page.held(), 10 * minute.pageDialogs);
}

// Pages that make up a site for each request (subdomains of a free private
// suffix, IPv6 addresses), twenty in turn or eleven hundred, get no more
// dialogs in a minute than one page that loops: after the third site the
// user declines, all the sites not confirmed are held together. The
// application, confirmed before, gets its picker whenever it asks. The
// person is told of each hold, and of the held sites at a person's pace, by
// the tray where there is one; the log says so either way.
void AgentOnDisplayTest::expectRotatingSitesGetNoMoreDialogsThanOneThatLoops(int sites, bool tray) {
    std::vector<std::string> origins;
    for (int i = 0; i < sites; ++i) {
        origins.push_back(i % 2 == 0 ? pagesDevSite(i) : ipv6Site(i));
    }
    const TrayHost trayHost(*desktop_, home_.dir().sub("tray"), tray);
    AgentClock clock(home_.dir().sub("clock"));
    startAgent(&clock);
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    Minute minute;
    ASSERT_NO_FATAL_FAILURE(declineAPageForAMinute(clock, origins, minute));
    loopingPage_->finish();
    const std::string history = loopingPage_->history();

    EXPECT_EQ(minute.pageDialogs, 5) << history;
    EXPECT_EQ(declinesBeforeTheFirstHold(history), 3) << history;
    EXPECT_EQ(loopingPage_->unexpected(), "");
    EXPECT_EQ(minute.heldTexts,
              (std::vector<std::string>{heldWithOthers("10 секунди"), heldWithOthers("20 секунди"),
                                        heldWithOthers("40 секунди")}));
    EXPECT_EQ(minute.appAsked, 3);
    EXPECT_EQ(minute.appShown, minute.appAsked);

    // One line and, with a tray, one message for each hold, naming one of
    // the page's sites.
    const std::vector<std::string> logLines = lines(log());
    int named = 0;
    for (const std::string& line : logLines) {
        for (const std::string& origin : origins) {
            named += line.find("HttpServer: refused \"" + origin +
                               "\" without a dialog: dialogs of several "
                               "sites not confirmed before were declined") != std::string::npos;
        }
    }
    EXPECT_EQ(named, 3);
    for (const char* hold : {"such sites are held back for 10 s", "such sites are held back for 20 s",
                             "such sites are held back for 40 s"}) {
        EXPECT_EQ(countContaining(logLines, hold), 1) << hold;
    }
    // Each hold is told as it begins, in order; besides them, one held site
    // is named in ten seconds at most of the agent's minute.
    const std::string held =
        "\nПреди малко бяха отказани диалози на няколко страници, които не сте потвърждавали, затова "
        "заявките им се отказват без диалог още ";
    const std::string click =
        ".\nАко страницата е ваша, щракнете тук: следващата ѝ заявка ще покаже "
        "диалога си.";
    const std::vector<std::string> waits = {"10 секунди", "20 секунди", "40 секунди"};
    const auto holdsTold = [&](const std::vector<json>& messages) {
        std::size_t count = 0;
        for (const json& message : messages) {
            if (count < waits.size() &&
                message.value("body", "").find(held + waits[count] + click) != std::string::npos) {
                ++count;
            }
        }
        return count;
    };
    if (tray) {
        // Each told before the application's next picker came up; the
        // desktop's notification server hears it a moment later.
        EXPECT_TRUE(waitFor([&] { return holdsTold(trayHost.messages()) == waits.size(); })) << diagnostics();
    }
    const std::vector<json> told = trayHost.messages();
    if (!tray) {
        EXPECT_TRUE(told.empty()) << testing::PrintToString(told);
        return;
    }
    EXPECT_EQ(holdsTold(told), waits.size()) << testing::PrintToString(told);
    EXPECT_LE(told.size(), waits.size() + 60 / 10) << testing::PrintToString(told);
    for (const json& message : told) {
        EXPECT_EQ(message.value("summary", ""), "Заявка, отказана без диалог");
        const std::string body = message.value("body", "");
        bool namesAPageSite = false;
        for (const std::string& origin : origins) {
            namesAPageSite = namesAPageSite || body.starts_with("Заявител: " + origin + "\n");
        }
        EXPECT_TRUE(namesAPageSite) << body;
        EXPECT_THAT(body, HasSubstr(held)) << body;
        EXPECT_THAT(body, EndsWith(click)) << body;
    }
}

TEST_F(AgentOnDisplayTest, TwentySitesInTurnGetNoMoreDialogsInAMinuteThanOnePageAndTheTrayTellsEachHold) {
    expectRotatingSitesGetNoMoreDialogsThanOneThatLoops(20, true);
}

TEST_F(AgentOnDisplayTest, ElevenHundredSitesInTurnGetNoMoreDialogsInAMinuteThanOnePage) {
    expectRotatingSitesGetNoMoreDialogsThanOneThatLoops(1100, false);
}

// A person on the application's own page cancels the file dialog and clicks
// again every seven seconds: the fourth click falls into the hold of the
// cancels before, and opens nothing. The person is told so where they look:
// by the tray, naming the page and the seconds left, once; without a tray
// the log says it.
void AgentOnDisplayTest::expectAPersonRefusedWithoutADialogIsToldWhy(bool tray) {
    const TrayHost trayHost(*desktop_, home_.dir().sub("tray"), tray);
    AgentClock clock(home_.dir().sub("clock"));
    startAgent(&clock);
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    const std::string fileTitle = std::string("Избери файл — Заявител: ") + kOrigin;
    const json noPath = {{"path", ""}};
    for (int click = 1; click <= 3; ++click) {
        SCOPED_TRACE("click " + std::to_string(click));
        const auto file = postPickFile(kOrigin);
        ASSERT_TRUE(driver_->waitForWindow(fileTitle, kDeadline)) << "no file dialog" << diagnostics();
        ASSERT_EQ(driver_->press(fileTitle, kFileCancel, {}, kDeadline), "") << diagnostics();
        ASSERT_TRUE(answered(file, 2 * kDeadline)) << diagnostics();
        EXPECT_EQ(json::parse(file.get().body, nullptr, false), noPath);
        clock.advance(7s);
    }
    // Held 10 s from the third cancel, 7 s ago.
    for (int click = 4; click <= 6; ++click) {
        const auto file = postPickFile(kOrigin);
        ASSERT_TRUE(answered(file, 2 * kDeadline)) << diagnostics();
        EXPECT_EQ(json::parse(file.get().body, nullptr, false), noPath);
    }
    // Its hold over, the page has its dialog again: by then the GUI thread
    // has done all that the refusals queued for it.
    clock.advance(3s);
    const auto seventh = postPickFile(kOrigin);
    ASSERT_TRUE(driver_->waitForWindow(fileTitle, kDeadline))
        << "no file dialog after the hold" << diagnostics();
    ASSERT_EQ(driver_->press(fileTitle, kFileCancel, {}, kDeadline), "") << diagnostics();
    ASSERT_TRUE(answered(seventh, 2 * kDeadline)) << diagnostics();
    if (tray) {
        // The desktop's notification server hears it a moment later.
        EXPECT_TRUE(waitFor([&] { return !trayHost.messages().empty(); })) << diagnostics();
    }
    const std::vector<json> told = trayHost.messages();
    if (tray) {
        ASSERT_EQ(told.size(), 1u) << testing::PrintToString(told);
        EXPECT_EQ(told[0].value("summary", ""), "Заявка, отказана без диалог");
        EXPECT_EQ(told[0].value("body", ""),
                  std::string("Заявител: ") + kOrigin +
                      "\nДиалозите на тази страница бяха отказани преди малко, затова заявките ѝ се "
                      "отказват без диалог още 3 секунди.\nАко страницата е ваша, щракнете тук: следващата "
                      "ѝ заявка ще покаже диалога си.");
    } else {
        EXPECT_TRUE(told.empty()) << testing::PrintToString(told);
    }
    EXPECT_EQ(countContaining(lines(log()), std::string("HttpServer: refused \"") + kOrigin +
                                                "\" without a dialog: its last dialog was declined, "
                                                "cancelled or timed out a moment ago; its site is held "
                                                "back for 10 s"),
              1)
        << log();
}

TEST_F(AgentOnDisplayTest, APersonRefusedWithoutADialogIsToldWhyByTheTray) {
    expectAPersonRefusedWithoutADialogIsToldWhy(true);
}

TEST_F(AgentOnDisplayTest, APersonRefusedWithoutADialogOnADesktopWithoutATrayFindsItInTheLog) {
    expectAPersonRefusedWithoutADialogIsToldWhy(false);
}

}  // namespace
}  // namespace velk::test
