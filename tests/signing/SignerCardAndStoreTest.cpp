// A card (SoftHSM2) and the certificate store (a file exported with the
// openssl command line) serving one person side by side, as the factory
// makes the process's signer once a module is set: both listed, the card
// first; each certificate signs and is asked its PIN through its own source.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/signers/SignerCardAndStore.h"
#include "infrastructure/signing/signers/SignerFactory.h"
#include "support/CertStoreFolder.h"
#include "support/DetachedCms.h"
#include "support/LogCapture.h"
#include "support/ScriptedPinPrompt.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::signing {
namespace {

using platform::PinAnswer;
using test::CertificateSpec;
using test::CertStoreFolder;
using test::DetachedCms;
using test::IsolatedHome;
using test::LogCapture;
using test::ScriptedPinPrompt;
using test::SoftHsmToken;
using test::TestIdentity;
using test::TestPki;

constexpr const char* kFilePin = "file-Pin-7";

class SignerCardAndStoreTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        CertificatePins::clear();
        CertificateSpec person;
        person.commonName = "Мария Картова";
        const TestIdentity onCard = pki_.issue(person);
        CertificateSpec company;
        company.commonName = "Фирма Файлова ООД";
        inFile_ = pki_.issue(company);
        token_.addIdentity(onCard, kCkaId);
        cardId_ = token_.certificateId(kCkaId);
        store_.addExported("company", inFile_, kFilePin);
        ASSERT_EQ(store_.extractCompanion("company", kFilePin), 0);
        signer_ = SignerFactory::create(SignerKind::Pkcs11, SoftHsmToken::modulePath());
    }

    void TearDown() override { CertificatePins::clear(); }

    bool verifies(const Bytes& cms) const {
        const auto parsed = DetachedCms::parse(cms);
        return parsed && parsed->verify(data_, pki_.trustStore().get());
    }

    const Bytes kCkaId{0x0C, 0x01};
    const Bytes data_{'d', 'a', 't', 'a'};
    IsolatedHome home_;
    TestPki pki_;
    TestIdentity inFile_;
    SoftHsmToken token_{"VELK CARD", "4321"};
    const CertStoreFolder store_;
    std::string cardId_;
    std::unique_ptr<ISigner> signer_;
};

TEST_F(SignerCardAndStoreTest, ListsTheCardsCertificatesFirstThenTheStoresFiles) {
    const std::vector<CertificateInfo> listed = signer_->listCertificates();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, cardId_);
    EXPECT_TRUE(listed[0].hardware);
    EXPECT_EQ(listed[0].storeFile, "");
    EXPECT_EQ(listed[1].id, inFile_.thumbprint());
    EXPECT_FALSE(listed[1].hardware);
    EXPECT_EQ(listed[1].storeFile, "company.p12");
    EXPECT_TRUE(listed[1].pinProtected);
    EXPECT_EQ(signer_->listCertificatesIfFree().size(), 2u);
    EXPECT_EQ(signer_->getCertificateDer(inFile_.thumbprint()), inFile_.der());

    // A card pulled out: the store alone lists, and a listing for whom the
    // list is optional gives nothing, as a busy reader does, rather than the
    // store's certificates as if they were all.
    token_.unplug();
    const std::vector<CertificateInfo> withoutCard = signer_->listCertificates();
    ASSERT_EQ(withoutCard.size(), 1u);
    EXPECT_EQ(withoutCard[0].id, inFile_.thumbprint());
    EXPECT_TRUE(signer_->listCertificatesIfFree().empty());
}

// With no PIN held, each signature asks once, for its own certificate, and
// takes the PIN of its own source; a PIN given that its source refuses is
// told as a wrong PIN, and the other source is never tried with it.
TEST_F(SignerCardAndStoreTest, EachCertificateSignsAndAsksItsPinThroughItsOwnSource) {
    struct Case {
        const char* name;
        std::string id;
        std::string pin;
    };
    const std::vector<Case> cases = {{"card", cardId_, token_.userPin()},
                                     {"store file", inFile_.thumbprint(), kFilePin}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptedPinPrompt prompt({PinAnswer{platform::kStatusOk, c.pin, false}});
        EXPECT_TRUE(verifies(signer_->signData(data_, c.id, "")));
        EXPECT_TRUE(verifies(signer_->signDataForPortal(data_, c.id, "")));
        ASSERT_EQ(prompt.asked(), 1);
        EXPECT_EQ(prompt.requests()[0].certificateId, c.id);
        EXPECT_TRUE(signer_->warmUp(c.id, c.pin));
        EXPECT_THROW(signer_->signData(data_, c.id, "wrong-0"), InvalidPinException);
    }
    // Each PIN is its own source's only: the other one makes no signature.
    const auto refused = [this](const std::string& id, const std::string& pin) {
        try {
            return signer_->signData(data_, id, pin).empty();
        } catch (const InvalidPinException&) {
            return true;
        }
    };
    EXPECT_TRUE(refused(inFile_.thumbprint(), token_.userPin()));
    EXPECT_TRUE(refused(cardId_, kFilePin));
}

// An id of neither form is sought in the store, which says in the log that
// it holds no such certificate; the card is not asked.
TEST_F(SignerCardAndStoreTest, AnIdOfNeitherFormIsSoughtInTheStoreWhichSaysSo) {
    signer_->listCertificates();  // the module's start-up line written first
    const ScriptedPinPrompt prompt;
    for (const std::string id : {"A1B2", "x:0C01", "0:0C0"}) {
        SCOPED_TRACE(id);
        LogCapture log;
        EXPECT_TRUE(signer_->signData(data_, id, "").empty());
        EXPECT_EQ(log.count("ERROR", "Certificate not found: " + id), 1);
        for (const std::string& line : log.stop()) {
            EXPECT_EQ(line.find("SignerPkcs11"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(prompt.asked(), 0);
}

}  // namespace
}  // namespace velk::signing
