// A person sets up the built agent on an X display as the README tells: a
// store file behind a PIN, its certificate beside it, the sender made in the
// main window with the PIN typed there and "remember" left ticked. The PIN
// given there is the one every run uses: a page's filing logs in and signs
// with the key without asking again, and so does the next start.
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentOnDisplayFixture.h"
#include "fakes/LoopbackHosts.h"
#include "fakes/agency/FakeAgency.h"
#include "support/CertStoreFolder.h"
#include "support/FileText.h"
#include "support/PollUntil.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds kDeadline = AgentOnDisplayFixture::kDeadline;
using Answer = AgentOnDisplayFixture::Answer;

constexpr const char* kSenderName = "Фирма с PIN ЕООД";
constexpr const char* kOrigin = "https://app.example.test";
constexpr const char* kEik = "123456789";
constexpr const char* kCommonName = "Петър Стоянов";

class PinOnDisplayTest : public AgentOnDisplayFixture {
protected:
    // The settings are made in the window, not written by the test.
    PinOnDisplayTest() : AgentOnDisplayFixture({"", "", ""}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentOnDisplayFixture::SetUp());
        CertificateSpec certSpec;
        certSpec.commonName = kCommonName;
        identity_ = hosts_.pki().issue(certSpec);
        audit_ = home_.dir().sub("audit.xml");
        std::ofstream(audit_, std::ios::binary) << "<AuditFile>\n  <Header/>\n</AuditFile>\n";
    }

    // The user's export with its PIN, and its certificate beside it made with
    // the README's command; options go to both `openssl pkcs12` commands.
    void exportCertificate(const std::vector<std::string>& options) {
        const CertStoreFolder store;
        store.addExported("petar-stoyanov", identity_, kPin, options);
        ASSERT_EQ(store.extractCompanion("petar-stoyanov", kPin, options), 0);
    }

    void startAgent() { AgentOnDisplayFixture::startAgent({}, &hosts_); }

    // The first start shows the window: the person names the sender, chooses
    // the certificate, types pin (remember stays ticked) and saves. What the
    // PIN dialog said about the key goes to pinHint. The new sender's id.
    std::string makeSenderInTheWindow(const std::string& pin, std::string& pinHint) {
        EXPECT_EQ(driver_->fillAndPress(kMainTitle, kSenderName, "...", kDeadline), "") << diagnostics();
        EXPECT_EQ(driver_->press(kCertificatePickerTitle, "Добре", {}, kDeadline), "") << diagnostics();
        std::string problem;
        for (const ShownText& text : driver_->shownIn(kPinTitle, {}, kDeadline, problem)) {
            if (text.name.find("Въведете PIN") != std::string::npos) {
                pinHint = text.name;
            }
        }
        EXPECT_EQ(problem, "") << diagnostics();
        EXPECT_EQ(driver_->fillAndPress(kPinTitle, pin, "Продължи", kDeadline), "") << diagnostics();
        EXPECT_EQ(driver_->press(kMainTitle, "Запази", {}, kDeadline), "") << diagnostics();
        std::string id;
        const bool saved = pollUntil(
            [&] {
                const json settings =
                    json::parse(readFileText(agentFolder() + "/settings.json"), nullptr, false);
                if (settings.is_object() && settings.value("activeSenderId", "") != "") {
                    id = settings["activeSenderId"];
                }
                return !id.empty();
            },
            [] { std::this_thread::sleep_for(50ms); });
        EXPECT_TRUE(saved) << "the sender was not saved" << diagnostics();
        return id;
    }

    // A page files the audit file for the sender and the person confirms it
    // in the picker. Each PIN dialog that comes up meanwhile is answered with
    // the next of pins, or cancelled when none is left; asked counts them.
    Answer fileAudit(const std::string& senderId, const std::vector<std::string>& pins, int& asked) {
        asked = 0;
        const auto run =
            post("/api/v1/operations/odit",
                 {{"X-Velk-Sender-Id", senderId}, {"X-Velk-File-Path", audit_}, {"Origin", kOrigin}},
                 json{{"eik", kEik}, {"year", 2025}, {"month", 3}}.dump());
        EXPECT_EQ(driver_->press(kSenderPickerTitle, "Избери", {kSenderName}, kDeadline), "")
            << diagnostics();
        const auto end = std::chrono::steady_clock::now() + 3 * kDeadline;
        while (run.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
            if (!driver_->waitForWindow(kPinTitle, 1s)) {
                continue;
            }
            const std::string answered =
                static_cast<std::size_t>(asked) < pins.size()
                    ? driver_->fillAndPress(kPinTitle, pins[static_cast<std::size_t>(asked)], "Продължи", 5s)
                    : driver_->press(kPinTitle, "Отказ", {}, 5s);
            if (answered.empty()) {
                ++asked;
                // Not counted twice while it closes.
                const auto closing = std::chrono::steady_clock::now() + kDeadline;
                while (driver_->waitForWindow(kPinTitle, 1s) && std::chrono::steady_clock::now() < closing) {
                }
            }
        }
        EXPECT_EQ(run.wait_for(0s), std::future_status::ready) << "the run was not answered" << diagnostics();
        return run.wait_for(0s) == std::future_status::ready ? run.get() : Answer{};
    }

    // The agency took the filing: it logged the key's certificate in and
    // found the signature made with it (PlsRoutes checks both).
    void expectFiledWithTheKey(const Answer& answer, std::size_t filed) {
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(json::parse(answer.body).value("success", false), true) << answer.body;
        EXPECT_EQ(agency_.pls().documents().size(), filed);
        EXPECT_TRUE(agency_.pls().rejections().empty()) << agency_.pls().rejections().front();
        bool presented = false;
        for (const auto& request : agency_.login().requests()) {
            presented = presented || request.clientCertSubject.find(kCommonName) != std::string::npos;
        }
        EXPECT_TRUE(presented);
    }

    // The certificate ids that pins.dat remembers a PIN for.
    std::vector<std::string> rememberedIds() const {
        std::vector<std::string> ids;
        const json pins = json::parse(readFileText(agentFolder() + "/pins.dat"), nullptr, false);
        if (pins.is_object()) {
            for (const auto& [id, blob] : pins.items()) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
    TestIdentity identity_;
    std::string audit_;
};

// A current export (`openssl pkcs12 -export`): the window, a run, a restart
// and another run.
TEST_F(PinOnDisplayTest, ThePinTypedInTheWindowIsUsedByEveryRunAndAfterARestart) {
    exportCertificate({});
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    std::string hint;
    const std::string senderId = makeSenderInTheWindow(kPin, hint);
    ASSERT_FALSE(senderId.empty());
    // A file in the store is no smart card.
    EXPECT_THAT(hint, HasSubstr("Въведете PIN за сертификата."));
    EXPECT_THAT(hint, Not(HasSubstr("смарт карта")));
    EXPECT_EQ(rememberedIds(), std::vector<std::string>{identity_.thumbprint()});

    int asked = 0;
    expectFiledWithTheKey(fileAudit(senderId, {}, asked), 1);
    EXPECT_EQ(asked, 0) << "the run asked again for the PIN typed in the window";

    agent_->signal(SIGTERM);
    ASSERT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    expectFiledWithTheKey(fileAudit(senderId, {}, asked), 2);
    EXPECT_EQ(asked, 0) << "the remembered PIN was asked again after the restart";
    EXPECT_THAT(log(), HasSubstr("Restored cached PIN for active sender"));
    EXPECT_THAT(log(), Not(HasSubstr(kPin)));
}

// An older export (`-legacy`, as older Windows versions and browsers write
// it), its PIN typed wrong in the window and remembered: asked for once at the
// first run that needs the key, and forgotten. The run goes on with the PIN
// typed then, and so does the next.
TEST_F(PinOnDisplayTest, AWrongRememberedPinIsAskedForOnceAndForgotten) {
    exportCertificate({"-legacy"});
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    std::string hint;
    const std::string senderId = makeSenderInTheWindow(kWrongPin, hint);
    ASSERT_FALSE(senderId.empty());
    ASSERT_EQ(rememberedIds(), std::vector<std::string>{identity_.thumbprint()});

    int asked = 0;
    expectFiledWithTheKey(fileAudit(senderId, {kPin}, asked), 1);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(rememberedIds().empty()) << "the refused PIN is still remembered";

    expectFiledWithTheKey(fileAudit(senderId, {}, asked), 2);
    EXPECT_EQ(asked, 0) << "asked again for the PIN given at the first run";
    EXPECT_THAT(log(), Not(HasSubstr(kPin)));
    EXPECT_THAT(log(), Not(HasSubstr(kWrongPin)));
}

}  // namespace
}  // namespace velk::test
