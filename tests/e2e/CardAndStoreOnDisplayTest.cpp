// The built agent on an X display with a card (a SoftHSM2 token behind the
// stand-in module, which notes every C_Login's PIN) and a certificate store
// file (exported at test time with the openssl command line) serving side
// by side: two senders of one session, a person's card and a company's file.
// Each logs in, files through the portal and files a VAT return through the
// agency's Java client (the stand-in the fake agency serves, run by the real
// JDK). Each certificate is asked its PIN once, in words for its own kind,
// and nothing is asked after a restart.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentOnDisplayFixture.h"
#include "e2e/PromptedRun.h"
#include "fakes/LoopbackHosts.h"
#include "fakes/agency/FakeAgency.h"
#include "fakes/agency/VatTextFixtures.h"
#include "support/CertStoreFolder.h"
#include "support/DetachedCms.h"
#include "support/HeldToken.h"
#include "support/SoftHsmToken.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Answer = AgentOnDisplayFixture::Answer;

constexpr const char* kOrigin = "https://app.example.test";
constexpr const char* kEik = "123456789";
constexpr const char* kCardHint = "Въведете PIN за смарт карта / USB устройство.";
constexpr const char* kFileHint = "Въведете PIN за сертификата.";
// The file's password, of the same unlikely shape as the fixture's PINs.
constexpr const char* kFilePin = "Pin-Fj4-qsZ";
constexpr const char* kEncryptionCert = "MIIBstandInEncryptionCert";
const std::vector<std::uint8_t> kCkaId = {0x5C, 0x02};

class CardAndStoreOnDisplayTest : public AgentOnDisplayFixture {
protected:
    CardAndStoreOnDisplayTest() : AgentOnDisplayFixture(cardSender()) {}

    // A sender, the name its certificate bears, and the PIN of that certificate.
    struct Signer {
        Sender sender;
        std::string commonName;
        std::string pin;
        std::string hint;
        std::vector<std::uint8_t> certificate;  // DER
    };

    static Sender cardSender() { return {"s-0000000card2", "Фирма с карта ЕООД", "175074752"}; }
    static Sender fileSender() { return {"s-0000000file2", "Фирма с файл ООД", "123456789"}; }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentOnDisplayFixture::SetUp());
        ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        card_ = {cardSender(), "Калина Картова", kPin, kCardHint, {}};
        file_ = {fileSender(), "Стефан Файлов", kFilePin, kFileHint, {}};
        CertificateSpec onCard;
        onCard.commonName = card_.commonName;
        const TestIdentity person = hosts_.pki().issue(onCard);
        token_.addIdentity(person, kCkaId);
        card_.certificate = person.der();
        CertificateSpec inFile;
        inFile.commonName = file_.commonName;
        const TestIdentity company = hosts_.pki().issue(inFile);
        file_.certificate = company.der();
        store_.addExported("company", company, kFilePin);
        ASSERT_EQ(store_.extractCompanion("company", kFilePin), 0);
        writeSettings({{card_.sender, token_.certificateId(kCkaId)}, {file_.sender, company.thumbprint()}});

        audit_ = home_.dir().sub("audit.xml");
        std::ofstream(audit_, std::ios::binary) << "<AuditFile>\n  <Header/>\n</AuditFile>\n";
        returnFolder_ = home_.dir().sub("ДДС 2025-03");
        fs::create_directories(returnFolder_);
        const std::vector<std::pair<std::string, std::string>> files = {
            {"DEKLAR.TXT", deklarLine("BG123456789", "Тест ЕООД", "202503") + "\r\n"},
            {"POKUPKI.TXT", journalLine("BG123456789", "P-1", "Доставчик АД", "100.00") + "\r\n"},
            {"PRODAGBI.TXT", journalLine("BG123456789", "S-1", "Клиент ООД", "300.00") + "\r\n"},
        };
        for (const auto& [name, bytes] : files) {
            std::ofstream(returnFolder_ + "/" + name, std::ios::binary) << bytes;
        }
    }

    void startAgent() {
        std::map<std::string, std::string> environment = held_.environment();
        environment["JAVA_HOME"] = fs::canonical(VELK_TEST_JAVA).parent_path().parent_path().string();
        environment["VELK_TEST_NRA_ENCRYPTION_CERT"] = kEncryptionCert;
        AgentOnDisplayFixture::startAgent({}, &hosts_, environment);
        ASSERT_TRUE(waitUntilServing()) << diagnostics();
    }

    void restartAgent() {
        agent_->signal(SIGTERM);
        ASSERT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
        ASSERT_NO_FATAL_FAILURE(startAgent());
    }

    // A page's run for the signer's sender, confirmed by the person, each PIN
    // dialog answered with the next of pins (cancelled when none is left).
    PromptedRun run(const Signer& signer, const std::string& typeId, const json& params,
                    const std::vector<std::string>& pins, const std::string& file) {
        return answerRun(*driver_, postRun(typeId, signer.sender.id, kOrigin, params, file),
                         signer.sender.displayName, pins, [this] { return diagnostics(); });
    }

    // The audit file filed through the portal: a login and a signature.
    PromptedRun fileAudit(const Signer& signer, const std::vector<std::string>& pins) {
        return run(signer, "odit", {{"eik", kEik}, {"year", 2025}, {"month", 3}}, pins, audit_);
    }

    PromptedRun fileReturn(const Signer& signer) {
        return run(signer, "vat", {{"eik", kEik}, {"year", 2025}, {"month", 3}}, {}, returnFolder_);
    }

    // The return went to the agency signed with the signer's key.
    void expectReturnFiled(const Answer& answer, std::size_t filed, const Signer& signer) {
        ASSERT_EQ(answer.status, 200) << answer.body;
        const json result = json::parse(answer.body);
        EXPECT_EQ(result.value("success", false), true) << answer.body << diagnostics();
        const std::vector<VatReceipt> receipts = agency_.vat().receipts();
        ASSERT_EQ(receipts.size(), filed) << diagnostics();
        const std::string& deklar = receipts.back().files.at("DEKLAR.TXT");
        const auto cms = DetachedCms::parse(receipts.back().signature);
        ASSERT_TRUE(cms);
        EXPECT_TRUE(cms->verify(std::vector<std::uint8_t>(deklar.begin(), deklar.end()),
                                hosts_.pki().trustStore().get()));
        EXPECT_EQ(cms->firstCertificateDer(), signer.certificate);
    }

    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
    SoftHsmToken token_{"VELK CARD", kPin};
    // Passes every call on and notes each C_Login's PIN.
    HeldToken held_{SoftHsmToken::modulePath(), "C_Login"};
    const CertStoreFolder store_;
    Signer card_;
    Signer file_;
    std::string audit_;
    std::string returnFolder_;
};

TEST_F(CardAndStoreOnDisplayTest, ACardAndAStoreFileServeTwoSendersEachAskedItsPinOnce) {
    startAgent();
    std::size_t filings = 0;
    std::size_t returns = 0;
    for (const Signer* signer : {&card_, &file_}) {
        SCOPED_TRACE(signer->sender.displayName);
        const PromptedRun filed = fileAudit(*signer, {signer->pin});
        ASSERT_EQ(filed.pinDialogs.size(), 1u) << "the filing did not ask exactly once" << diagnostics();
        EXPECT_TRUE(showsText(filed.pinDialogs[0], signer->commonName)) << "the dialog did not name it";
        EXPECT_TRUE(showsText(filed.pinDialogs[0], signer->hint)) << "the dialog spoke of another kind";
        EXPECT_TRUE(shows(filed.pinDialogs[0], "check box", kRemember));
        expectPlsFiled(agency_, filed.answer, ++filings, signer->commonName);

        const PromptedRun vat = fileReturn(*signer);
        EXPECT_THAT(vat.pinDialogs, IsEmpty()) << "the return asked again";
        expectReturnFiled(vat.answer, ++returns, *signer);
    }
    // The card was tried with its own PIN alone, once.
    EXPECT_THAT(held_.logins(), ElementsAre(kPin));

    ASSERT_NO_FATAL_FAILURE(restartAgent());
    for (const Signer* signer : {&card_, &file_}) {
        SCOPED_TRACE(signer->sender.displayName);
        const PromptedRun filed = fileAudit(*signer, {});
        EXPECT_THAT(filed.pinDialogs, IsEmpty()) << "asked again after the restart";
        expectPlsFiled(agency_, filed.answer, ++filings, signer->commonName);
    }
    const std::string written = log();
    EXPECT_THAT(written, HasSubstr("SignerFactory: VELK_PKCS11_MODULE set"));
    EXPECT_THAT(written, Not(HasSubstr("Empty signature")));
    EXPECT_THAT(written, Not(HasSubstr(kPin)));
    EXPECT_THAT(written, Not(HasSubstr(kFilePin)));
}

}  // namespace
}  // namespace velk::test
