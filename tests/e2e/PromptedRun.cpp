/*
 * Drives a page-asked run through its dialogs on the test display and checks what the fake agency
 * received. answerRun presses the sender picker's button, then polls the visible PIN windows and
 * answers each new one, with the next PIN or with "Отказ" once the PINs run out. It stops when the
 * run's future is ready or after three deadlines. Windows are remembered by id so each is answered
 * once. The remaining helpers search the recorded dialog texts or the agency's login requests, and
 * assert the run's answer and the documents or VAT receipts the agency holds.
 */
#include "e2e/PromptedRun.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/agency/FakeAgency.h"
#include "support/DetachedCms.h"
#include "support/TestPki.h"

namespace velk::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Fixture = AgentOnDisplayFixture;

// True while the window id is still among the windows titled as a PIN dialog, so the caller can
// tell whether it has closed.
bool visible(DialogDriver& driver, const std::string& window) {
    const std::vector<std::string> windows = driver.visibleWindows(Fixture::kPinTitle);
    return std::find(windows.begin(), windows.end(), window) != windows.end();
}

}  // namespace

PromptedRun answerRun(DialogDriver& driver, const std::shared_future<Fixture::Answer>& run,
                      const std::string& senderName, const std::vector<std::string>& pins,
                      const std::function<std::string()>& diagnostics) {
    PromptedRun met;
    // The driver's calls return an empty string on success and a problem text otherwise.
    EXPECT_EQ(driver.press(Fixture::kSenderPickerTitle, "Избери", {senderName}, Fixture::kDeadline), "")
        << diagnostics();
    std::set<std::string> answered;
    std::string lastProblem;
    // The sender picker already had one deadline; the PIN dialogs together get three more.
    const auto end = Clock::now() + 3 * Fixture::kDeadline;
    while (run.wait_for(0s) != std::future_status::ready && Clock::now() < end) {
        std::string window;
        // Takes the first PIN window not yet answered; a closing window that is still listed is
        // skipped by its id.
        for (const std::string& id : driver.visibleWindows(Fixture::kPinTitle)) {
            if (answered.count(id) == 0) {
                window = id;
                break;
            }
        }
        // No new dialog yet: polls again every 100 ms until the run ends or time runs out.
        if (window.empty()) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        std::vector<ShownText> shown =
            driver.shownIn(Fixture::kPinTitle, {"Продължи"}, Fixture::kDeadline, lastProblem);
        // A failed read leaves the dialog unanswered and unrecorded; lastProblem is overwritten by
        // the next read or press.
        if (!lastProblem.empty()) {
            continue;  // read again while it stays
        }
        // The number of dialogs answered so far indexes pins. With pins {"1234"}, the first dialog
        // gets "1234" and "Продължи", and a second gets "Отказ".
        const std::size_t next = met.pinDialogs.size();
        lastProblem = next < pins.size() ? driver.fillAndPress(Fixture::kPinTitle, pins[next], "Продължи",
                                                               Fixture::kDeadline)
                                         : driver.press(Fixture::kPinTitle, "Отказ", {}, Fixture::kDeadline);
        // A press the tool could not confirm counts once the dialog has gone.
        if (!lastProblem.empty() && visible(driver, window)) {
            // The press is retried on the next pass because the window is still open.
            continue;
        }
        answered.insert(window);
        met.pinDialogs.push_back(std::move(shown));
    }
    // Checked again because the loop may have ended on time instead of on the answer.
    const bool ready = run.wait_for(0s) == std::future_status::ready;
    EXPECT_TRUE(ready) << "the run was not answered; last problem with a PIN dialog: " << lastProblem
                       << diagnostics();
    if (ready) {
        // get is called only once ready, so a run that never answered leaves answer default-built
        // rather than blocking here.
        met.answer = run.get();
    }
    return met;
}

// Matches a substring of any text's name, whatever its role.
bool showsText(const std::vector<ShownText>& dialog, const std::string& part) {
    return std::any_of(dialog.begin(), dialog.end(),
                       [&](const ShownText& text) { return text.name.find(part) != std::string::npos; });
}

bool shows(const std::vector<ShownText>& dialog, const std::string& role, const std::string& name) {
    return std::any_of(dialog.begin(), dialog.end(),
                       [&](const ShownText& text) { return text.role == role && text.name == name; });
}

bool loginPresented(FakeAgency& agency, const std::string& subjectPart) {
    const auto requests = agency.login().requests();
    return std::any_of(requests.begin(), requests.end(), [&](const auto& request) {
        return request.clientCertSubject.find(subjectPart) != std::string::npos;
    });
}

void expectPlsFiled(FakeAgency& agency, const Fixture::Answer& answer, std::size_t filed,
                    const std::string& commonName) {
    // ASSERT stops here so a failed answer's body is never parsed as JSON.
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body).value("success", false), true) << answer.body;
    EXPECT_EQ(agency.pls().documents().size(), filed);
    // The streamed message is only evaluated when the check fails, that is when rejections is not
    // empty, so front() has an element.
    EXPECT_TRUE(agency.pls().rejections().empty()) << agency.pls().rejections().front();
    EXPECT_TRUE(loginPresented(agency, commonName));
}

void expectReturnFiled(FakeAgency& agency, const TestPki& pki, const Fixture::Answer& answer,
                       std::size_t filed, const std::vector<std::uint8_t>& signerCertificate,
                       const std::function<std::string()>& diagnostics) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    const nlohmann::json result = nlohmann::json::parse(answer.body);
    EXPECT_EQ(result.value("success", false), true) << answer.body << diagnostics();
    const std::vector<VatReceipt> receipts = agency.vat().receipts();
    // Asserted before back() is taken, so an empty receipt list ends the check here.
    ASSERT_EQ(receipts.size(), filed) << diagnostics();
    EXPECT_EQ(result.value("documentId", ""), receipts.back().docId) << answer.body;
    // at() throws if the receipt has no DEKLAR.TXT.
    const std::string& deklar = receipts.back().files.at("DEKLAR.TXT");
    const auto cms = DetachedCms::parse(receipts.back().signature);
    ASSERT_TRUE(cms);
    // The signature is detached: it is verified against the bytes of DEKLAR.TXT, which it does not
    // contain.
    EXPECT_TRUE(cms->verify(std::vector<std::uint8_t>(deklar.begin(), deklar.end()), pki.trustStore().get()));
    EXPECT_EQ(cms->firstCertificateDer(), signerCertificate);
}

}  // namespace velk::test
