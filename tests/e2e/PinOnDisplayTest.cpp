// A person sets up the built agent on an X display as the README tells: a
// store file behind a PIN, its certificate beside it, the sender made in the
// main window with the PIN typed there and "remember" left ticked. The PIN
// given there is the one every run uses: a page's filing logs in and signs
// with the key without asking again, and so does the next start. A wrong PIN
// is told where it is typed; a kept one the key refuses is told by the run's
// prompt, which can keep the right one.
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
#include "e2e/PromptedRun.h"
#include "fakes/LoopbackHosts.h"
#include "fakes/agency/FakeAgency.h"
#include "infrastructure/signing/pins/PinStore.h"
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
    // PIN dialog said about the key goes to pinHint. With wrongFirst, that is
    // typed first: the dialog is to say so at once and stay open, with
    // nothing saved. The new sender's id.
    std::string makeSenderInTheWindow(const std::string& pin, std::string& pinHint,
                                      const std::string& wrongFirst = "") {
        EXPECT_EQ(driver_->fillAndPress(kMainTitle, kSenderName, "...", kDeadline), "") << diagnostics();
        EXPECT_EQ(driver_->press(kCertificatePickerTitle, "Добре", {}, kDeadline), "") << diagnostics();
        std::string problem;
        for (const ShownText& text : driver_->shownIn(kPinTitle, {}, kDeadline, problem)) {
            if (text.name.find("Въведете PIN") != std::string::npos) {
                pinHint = text.name;
            }
        }
        EXPECT_EQ(problem, "") << diagnostics();
        if (!wrongFirst.empty()) {
            EXPECT_EQ(driver_->fillAndPress(kPinTitle, wrongFirst, "Продължи", kDeadline), "")
                << diagnostics();
            driver_->shownIn(kPinTitle, {kWrongPinNote}, kDeadline, problem);
            EXPECT_EQ(problem, "") << "the wrong PIN was not told in the dialog" << diagnostics();
            EXPECT_TRUE(rememberedIds().empty()) << "the wrong PIN was saved";
        }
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

    // The user's export (options as for exportCertificate), the agent's first
    // start, and the sender made in the window with the right PIN: its id,
    // empty when that failed.
    std::string startWithASenderMadeInTheWindow(const std::vector<std::string>& exportOptions) {
        exportCertificate(exportOptions);
        startAgent();
        if (!waitUntilServing()) {
            ADD_FAILURE() << "the agent did not serve" << diagnostics();
            return {};
        }
        std::string hint;
        return makeSenderInTheWindow(kPin, hint);
    }

    // A page files the audit file for the sender and the person confirms it
    // in the picker, as fileWith does.
    Answer fileAudit(const std::string& senderId, const std::vector<std::string>& pins, int& asked) {
        return fileWith("odit", audit_, json{{"eik", kEik}, {"year", 2025}, {"month", 3}}, senderId, pins,
                        asked);
    }

    // A page files the file through the operation for the sender and the
    // person confirms it in the picker. Each PIN dialog that comes up
    // meanwhile is answered with the next of pins, or cancelled when none is
    // left; asked counts them, and what each showed goes to pinDialogs_.
    Answer fileWith(const std::string& typeId, const std::string& file, const json& params,
                    const std::string& senderId, const std::vector<std::string>& pins, int& asked) {
        PromptedRun met = answerRun(*driver_, postRun(typeId, senderId, kOrigin, params, file), kSenderName,
                                    pins, [this] { return diagnostics(); });
        asked = static_cast<int>(met.pinDialogs.size());
        pinDialogs_ = std::move(met.pinDialogs);
        return met.answer;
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

    // The page saves a mistyped PIN for the certificate through the local
    // API, over the right one the window kept.
    void keepMistypedPin() {
        const auto mistyped = client().Post("/api/certificates/" + identity_.thumbprint() + "/pin",
                                            json{{"pin", kWrongPin}}.dump(), "text/plain");
        ASSERT_TRUE(mistyped);
        ASSERT_EQ(mistyped->status, 204);
        ASSERT_EQ(signing::PinStore::get(identity_.thumbprint()), kWrongPin);
    }

    void restartAgent() {
        agent_->signal(SIGTERM);
        ASSERT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
        startAgent();
        ASSERT_TRUE(waitUntilServing()) << diagnostics();
    }

    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
    TestIdentity identity_;
    std::string audit_;
    std::vector<std::vector<ShownText>> pinDialogs_;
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
    expectPlsFiled(agency_, fileAudit(senderId, {}, asked), 1, kCommonName);
    EXPECT_EQ(asked, 0) << "the run asked again for the PIN typed in the window";

    agent_->signal(SIGTERM);
    ASSERT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    expectPlsFiled(agency_, fileAudit(senderId, {}, asked), 2, kCommonName);
    EXPECT_EQ(asked, 0) << "the remembered PIN was asked again after the restart";
    EXPECT_THAT(log(), HasSubstr("Restored cached PIN for active sender"));
    EXPECT_THAT(log(), Not(HasSubstr(kPin)));
}

// A wrong PIN typed in the window is told in the PIN dialog at once, which
// stays open, and is not saved; the right one typed then is, and the run asks
// nothing.
TEST_F(PinOnDisplayTest, AWrongPinTypedInTheWindowIsToldAtOnceAndNotSaved) {
    exportCertificate({});
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    std::string hint;
    const std::string senderId = makeSenderInTheWindow(kPin, hint, kWrongPin);
    ASSERT_FALSE(senderId.empty());
    EXPECT_EQ(rememberedIds(), std::vector<std::string>{identity_.thumbprint()});
    EXPECT_EQ(signing::PinStore::get(identity_.thumbprint()), kPin);

    int asked = 0;
    expectPlsFiled(agency_, fileAudit(senderId, {}, asked), 1, kCommonName);
    EXPECT_EQ(asked, 0) << "the run asked for the PIN typed in the window";
    EXPECT_THAT(log(), Not(HasSubstr(kPin)));
    EXPECT_THAT(log(), Not(HasSubstr(kWrongPin)));
}

// An older export (`-legacy`, as older Windows versions and browsers write
// it), its PIN kept wrong (the application saved a mistyped one through the
// local API): the first run that needs the key asks once, says the kept PIN
// was refused and offers "Запомни PIN". The PIN typed there, remembered, is
// the one the next runs use, also after a restart.
TEST_F(PinOnDisplayTest, AfterARefusedKeptPinTheRunsPromptSaysSoAndKeepsTheNewPin) {
    const std::string senderId = startWithASenderMadeInTheWindow({"-legacy"});
    ASSERT_FALSE(senderId.empty());
    ASSERT_NO_FATAL_FAILURE(keepMistypedPin());
    ASSERT_NO_FATAL_FAILURE(restartAgent());

    int asked = 0;
    expectPlsFiled(agency_, fileAudit(senderId, {kPin}, asked), 1, kCommonName);
    ASSERT_EQ(asked, 1);
    EXPECT_TRUE(shows(pinDialogs_[0], "label", kKeptPinRefusedNote)) << "the prompt did not say why it asked";
    EXPECT_TRUE(shows(pinDialogs_[0], "check box", kRemember)) << "the prompt did not offer to remember";
    EXPECT_EQ(signing::PinStore::get(identity_.thumbprint()), kPin) << "the new PIN was not kept";

    expectPlsFiled(agency_, fileAudit(senderId, {}, asked), 2, kCommonName);
    EXPECT_EQ(asked, 0) << "asked again for the PIN given at the first run";
    ASSERT_NO_FATAL_FAILURE(restartAgent());
    expectPlsFiled(agency_, fileAudit(senderId, {}, asked), 3, kCommonName);
    EXPECT_EQ(asked, 0) << "the kept PIN was asked again after the restart";
    EXPECT_THAT(log(), Not(HasSubstr(kPin)));
    EXPECT_THAT(log(), Not(HasSubstr(kWrongPin)));
}

// A filing through the agency's REST API logs in nowhere: the key first sees
// the kept PIN when the filing signs. Refused there, the run's prompt says so
// and offers "Запомни PIN"; the filing is signed with the PIN typed there,
// which the next filing uses without asking.
TEST_F(PinOnDisplayTest, ARestFilingsPromptSaysTheKeptPinWasRefusedAndSignsWithTheNewOne) {
    const std::string senderId = startWithASenderMadeInTheWindow({});
    ASSERT_FALSE(senderId.empty());
    ASSERT_NO_FATAL_FAILURE(keepMistypedPin());
    // The sender's API key, and its identifier, as typed into settings.json by
    // hand while the agent is stopped.
    agent_->signal(SIGTERM);
    ASSERT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
    json settings = json::parse(readFileText(agentFolder() + "/settings.json"));
    for (json& sender : settings["senders"]) {
        sender["apiKey"] = "api-key-1";
        sender["identifier"] = kEik;
        sender["identifierType"] = "BUS_BULSTAT";
    }
    writeFileText(agentFolder() + "/settings.json", settings.dump(2));
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    const std::string notice = home_.dir().sub("etz62.xml");
    std::ofstream(notice, std::ios::binary) << "<notice/>\n";
    int asked = 0;
    const Answer answer = fileWith("etz62", notice, json{{"eik", kEik}}, senderId, {kPin}, asked);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json::parse(answer.body).value("success", false), true) << answer.body << diagnostics();
    ASSERT_EQ(asked, 1);
    EXPECT_TRUE(shows(pinDialogs_[0], "label", kKeptPinRefusedNote)) << "the prompt did not say why it asked";
    EXPECT_TRUE(shows(pinDialogs_[0], "check box", kRemember)) << "the prompt did not offer to remember";
    EXPECT_EQ(agency_.restApi().documents().size(), 1u);
    EXPECT_TRUE(agency_.restApi().rejections().empty()) << agency_.restApi().rejections().front();
    EXPECT_EQ(signing::PinStore::get(identity_.thumbprint()), kPin) << "the new PIN was not kept";

    const Answer again = fileWith("etz62", notice, json{{"eik", kEik}}, senderId, {}, asked);
    EXPECT_EQ(json::parse(again.body, nullptr, false).value("success", false), true) << again.body;
    EXPECT_EQ(asked, 0) << "asked again for the PIN given at the first filing";
    EXPECT_EQ(agency_.restApi().documents().size(), 2u);
    EXPECT_THAT(log(), Not(HasSubstr(kPin)));
    EXPECT_THAT(log(), Not(HasSubstr(kWrongPin)));
}

// A person exported their certificate again with a new PIN and kept the old
// export: a.p12 (PIN 4711) and b.p12 (PIN 5822), each with its companion
// made as the README says. The window lists the certificate once and takes
// either file's own PIN, each in a home of its own; the run and the run
// after a restart ask none; the log names both files once, at INFO, and
// gives no advice about a companion.
class TwoExportsOnDisplayTest : public PinOnDisplayTest, public testing::WithParamInterface<const char*> {};

TEST_P(TwoExportsOnDisplayTest, EitherFilesPinTypedInTheWindowServesEveryRun) {
    const CertStoreFolder store;
    for (const auto& [name, pin] : {std::pair{"a", "4711"}, std::pair{"b", "5822"}}) {
        store.addExported(name, identity_, pin);
        ASSERT_EQ(store.extractCompanion(name, pin), 0) << name;
    }
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    std::string hint;
    const std::string senderId = makeSenderInTheWindow(GetParam(), hint);
    ASSERT_FALSE(senderId.empty());
    EXPECT_EQ(rememberedIds(), std::vector<std::string>{identity_.thumbprint()});

    int asked = 0;
    expectPlsFiled(agency_, fileAudit(senderId, {}, asked), 1, kCommonName);
    EXPECT_EQ(asked, 0) << "the run asked for the PIN typed in the window";
    ASSERT_NO_FATAL_FAILURE(restartAgent());
    expectPlsFiled(agency_, fileAudit(senderId, {}, asked), 2, kCommonName);
    EXPECT_EQ(asked, 0) << "the kept PIN was asked again after the restart";

    const std::string written = log();
    EXPECT_THAT(written, HasSubstr("[INFO ] CertStore: the same certificate " + identity_.thumbprint() +
                                   " is in " + store.path() + "/a.p12 and " + store.path() + "/b.p12"));
    for (const char* companion : {"/a.crt", "/b.crt"}) {
        EXPECT_THAT(written, Not(HasSubstr(companion))) << "advice about a companion";
    }
    EXPECT_THAT(written, Not(HasSubstr("another file")));
}

INSTANTIATE_TEST_SUITE_P(Pins, TwoExportsOnDisplayTest, testing::Values("5822", "4711"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == '5' ? "NewExportsPin" : "OldExportsPin");
                         });

}  // namespace
}  // namespace velk::test
