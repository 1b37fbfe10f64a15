// The built agent on an X display files VAT returns through the agency's
// Java client (the stand-in the fake agency serves, run by the real JDK)
// with a store file's key, after the person exported the file again with a
// new password: the PIN the agent keeps (4711) no longer opens it. The first
// return asks once, saying the kept PIN was not accepted; the new one typed
// there (9999, "remember" left ticked) signs the return, and nothing after
// it asks again: the return's own check of the results, a second return, an
// inquiry.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentOnDisplayFixture.h"
#include "e2e/PromptedRun.h"
#include "fakes/LoopbackHosts.h"
#include "fakes/agency/FakeAgency.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "support/CertStoreFolder.h"

namespace velk::test {
namespace {

using nlohmann::json;
using ::testing::IsEmpty;

using Answer = AgentOnDisplayFixture::Answer;

constexpr const char* kSenderId = "s-00000000vat1";
constexpr const char* kSenderName = "Фирма с ДДС ЕООД";
constexpr const char* kCommonName = "Петър Стоянов";
constexpr const char* kOrigin = "https://app.example.test";
constexpr const char* kEik = "123456789";
constexpr const char* kStoreName = "petar-stoyanov";
constexpr const char* kOldPin = "4711";
constexpr const char* kNewPin = "9999";

class VatPinOnDisplayTest : public AgentOnDisplayFixture {
protected:
    VatPinOnDisplayTest() : AgentOnDisplayFixture({kSenderId, kSenderName, kEik}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentOnDisplayFixture::SetUp());
        CertificateSpec person;
        person.commonName = kCommonName;
        identity_ = hosts_.pki().issue(person);
        // The person's export and its certificate beside it, as the README
        // tells.
        store_.addExported(kStoreName, identity_, kOldPin);
        ASSERT_EQ(store_.extractCompanion(kStoreName, kOldPin), 0);
        writeSettings(identity_.thumbprint());
        returnFolder_ = writeVatReturn();
    }

    void startAgent() {
        AgentOnDisplayFixture::startAgent({}, &hosts_, vatClientEnvironment());
        ASSERT_TRUE(waitUntilServing()) << diagnostics();
    }

    // A page's run, confirmed by the person, each PIN dialog answered with
    // the next of pins (cancelled when none is left).
    PromptedRun run(const std::string& typeId, const json& params, const std::vector<std::string>& pins,
                    const std::string& file = {}) {
        return answerRun(*driver_, postRun(typeId, kSenderId, kOrigin, params, file), kSenderName, pins,
                         [this] { return diagnostics(); });
    }

    PromptedRun fileReturn(const std::vector<std::string>& pins) {
        return run("vat", {{"eik", kEik}, {"year", 2025}, {"month", 3}}, pins, returnFolder_);
    }

    PromptedRun dueAmounts() { return run("due_amounts", {{"eik", kEik}, {"year", 2024}}, {}); }

    // The return went to the agency signed with the person's key, and the
    // results page confirmed it with a document of its own.
    void expectFiled(const Answer& answer, std::size_t filed) {
        expectReturnFiled(agency_, hosts_.pki(), answer, filed, identity_.der(),
                          [this] { return diagnostics(); });
    }

    static void expectDueAmounts(const Answer& answer) {
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(json::parse(answer.body).value("status", ""), "ok") << answer.body;
    }

    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
    TestIdentity identity_;
    const CertStoreFolder store_;
    std::string returnFolder_;
};

TEST_F(VatPinOnDisplayTest, AReturnAfterTheFileWasExportedWithANewPasswordAsksOnceAndNothingAfter) {
    startAgent();
    // The page keeps the file's PIN; an inquiry logs in with it, asking
    // nothing.
    const auto kept = client().Post("/api/certificates/" + identity_.thumbprint() + "/pin",
                                    json{{"pin", kOldPin}}.dump(), "application/json");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->status, 204);
    const PromptedRun before = dueAmounts();
    EXPECT_THAT(before.pinDialogs, IsEmpty()) << "asked for the PIN the page kept";
    expectDueAmounts(before.answer);

    // The same certificate exported again over the file, with a new
    // password; its companion stays as it was.
    store_.addExported(kStoreName, identity_, kNewPin);

    const PromptedRun first = fileReturn({kNewPin});
    ASSERT_EQ(first.pinDialogs.size(), 1u) << "the return did not ask exactly once" << diagnostics();
    EXPECT_TRUE(shows(first.pinDialogs[0], "label", kKeptPinRefusedNote)) << "the dialog did not say why";
    EXPECT_TRUE(shows(first.pinDialogs[0], "check box", kRemember));
    EXPECT_TRUE(showsText(first.pinDialogs[0], kCommonName)) << "the dialog did not name the certificate";
    expectFiled(first.answer, 1);
    EXPECT_EQ(signing::PinStore::get(identity_.thumbprint()), kNewPin) << "the new PIN was not kept";

    const PromptedRun second = fileReturn({});
    EXPECT_THAT(second.pinDialogs, IsEmpty()) << "the second return asked again";
    expectFiled(second.answer, 2);
    const PromptedRun after = dueAmounts();
    EXPECT_THAT(after.pinDialogs, IsEmpty()) << "the inquiry asked again";
    expectDueAmounts(after.answer);
}

}  // namespace
}  // namespace velk::test
