#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pins/KeyPinCheck.h"
#include "infrastructure/signing/pins/PinNeededException.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"
#include "support/DetachedCms.h"
#include "support/LogCapture.h"
#include "support/ScriptedPinPrompt.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::signing {
namespace {

using test::DetachedCms;
using test::IsolatedHome;
using test::LogCapture;
using test::SoftHsmToken;
using test::TestIdentity;
using test::TestPki;

class SignerPkcs11Test : public testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki();
        user_ = new TestIdentity(pki_->issue());
    }
    static void TearDownTestSuite() {
        delete user_;
        delete pki_;
    }

    void SetUp() override {
        CertificatePins::clear();
        ASSERT_FALSE(SoftHsmToken::modulePath().empty()) << "SoftHSM2 is required";
        token_ = std::make_unique<SoftHsmToken>();
        token_->addIdentity(*user_, kCkaId);
        id_ = token_->certificateId(kCkaId);
    }

    // A signer whose module's initialisation has returned (and written its
    // line), as the agent's has by the time anyone uses it: that runs on the
    // module's call thread, after the constructor.
    std::unique_ptr<SignerPkcs11> makeSigner() {
        auto signer = std::make_unique<SignerPkcs11>(SoftHsmToken::modulePath());
        signer->listCertificates();
        return signer;
    }

    bool verifies(const Bytes& cms) const {
        const auto parsed = DetachedCms::parse(cms);
        return parsed && parsed->verify(data_, pki_->trustStore().get());
    }

    const Bytes kCkaId{0xA1, 0x07};
    const Bytes data_{'g', 'z', 0x1F, 0x8B};
    IsolatedHome home_;
    std::unique_ptr<SoftHsmToken> token_;
    std::string id_;
    static TestPki* pki_;
    static TestIdentity* user_;
};

TestPki* SignerPkcs11Test::pki_ = nullptr;
TestIdentity* SignerPkcs11Test::user_ = nullptr;

TEST_F(SignerPkcs11Test, ListsTheTokensCertificateWithReadableNames) {
    LogCapture log;
    const auto signer = makeSigner();
    const auto list = signer->listCertificates();
    ASSERT_EQ(list.size(), 1u);
    const CertificateInfo& info = list[0];
    EXPECT_EQ(info.id, id_);
    EXPECT_EQ(info.subject, "CN=Иван Петров Иванов, O=Тест ЕООД, C=BG");
    EXPECT_EQ(info.issuer, "CN=Тестов удостоверяващ център, O=Тестова инфраструктура АД, C=BG");
    ASSERT_FALSE(info.serial.empty());
    EXPECT_NE(info.serial[0], '0');
    EXPECT_TRUE(info.hardware);
    EXPECT_EQ(info.provider, token_->label());
    EXPECT_EQ(info.storeFile, "");  // a token, no file
    EXPECT_EQ(info.notBefore.size(), 20u);
    EXPECT_EQ(log.count("INFO", "SignerPkcs11: module initialised (" + SoftHsmToken::modulePath() + ")"), 1);
    // SoftHSM's spare slot holds no initialised token: skipped, quietly.
    EXPECT_EQ(log.count("WARN"), 0);
    EXPECT_EQ(signer->getCertificateDer(id_), user_->der());
}

TEST_F(SignerPkcs11Test, WarmUpAcceptsTheRightPinAndRejectsAWrongOne) {
    const auto signer = makeSigner();
    LogCapture log;
    EXPECT_TRUE(signer->warmUp(id_, token_->userPin()));
    // An empty PIN does not log in and so cannot be wrong.
    EXPECT_TRUE(signer->warmUp(id_, ""));
    EXPECT_THROW(signer->warmUp(id_, "0000"), InvalidPinException);
    // The log names the certificate, not only its slot.
    EXPECT_EQ(log.count("WARN", "SignerPkcs11: the token refused the PIN of Иван Петров Иванов (" + id_ +
                                    "): wrong PIN"),
              1);
}

// A token's login lasts while any session of the process is open (here the
// test's own). The kept login serves the PIN it took; any other PIN given
// meanwhile goes to the card, which alone judges it. Once the card has
// refused a PIN nobody typed, no such PIN is presented to it again, the
// right one neither: only the person's typed PIN may spend its next try.
TEST_F(SignerPkcs11Test, WhileTheTokenIsLoggedInAnotherPinIsJudgedByTheCard) {
    const auto signer = makeSigner();
    const auto open = token_->openSession();
    ASSERT_TRUE(signer->warmUp(id_, token_->userPin()));
    EXPECT_TRUE(verifies(signer->signData(data_, id_, token_->userPin())));
    LogCapture log;
    EXPECT_THROW(signer->warmUp(id_, "0000"), InvalidPinException);
    EXPECT_TRUE(signer->signData(data_, id_, token_->userPin()).empty());
    EXPECT_EQ(checkKeyPin(*signer, id_, token_->userPin(), true), PinVerdict::Unknown);
    EXPECT_EQ(log.count("WARN", "SignerPkcs11: the token refused the PIN of Иван Петров Иванов (" + id_ +
                                    "): wrong PIN"),
              1);
    EXPECT_EQ(log.count("WARN", "SignerPkcs11: the PIN given for Иван Петров Иванов (" + id_ +
                                    ") is not presented: the card has refused a PIN since its last login"),
              2);
    EXPECT_EQ(log.count("WARN", "wrong PIN"), 1);
}

// Logged in by a login the signer did not see, the token answers for no
// PIN: none is taken as checked, none as refused, and the key signs.
TEST_F(SignerPkcs11Test, APinForATokenLoggedInElsewhereIsLeftUnchecked) {
    const auto signer = makeSigner();
    const auto open = token_->openSession(token_->userPin());
    LogCapture log;
    for (const std::string& pin : {std::string("0000"), token_->userPin()}) {
        EXPECT_FALSE(signer->warmUp(id_, pin));
        EXPECT_EQ(checkKeyPin(*signer, id_, pin, true), PinVerdict::Unknown);
    }
    EXPECT_TRUE(verifies(signer->signData(data_, id_, "0000")));
    EXPECT_EQ(log.count("INFO", "SignerPkcs11: the token of Иван Петров Иванов (" + id_ +
                                    ") is logged in already, by a login the agent did not see"),
              5);
    EXPECT_EQ(log.count("WARN"), 0);
}

// Without a PIN given, a signature uses the one held for the certificate;
// with none held and nobody to ask, it says that the PIN is needed.
TEST_F(SignerPkcs11Test, SignsWithThePinHeldForTheCertificateAfterWarmUp) {
    const auto signer = makeSigner();
    EXPECT_THROW(signer->signData(data_, id_, ""), PinNeededException) << "no PIN known yet";
    ASSERT_TRUE(signer->warmUp(id_, token_->userPin()));
    EXPECT_EQ(CertificatePins::pinFor(id_), token_->userPin());
    EXPECT_TRUE(verifies(signer->signData(data_, id_, "")));
    EXPECT_TRUE(verifies(signer->signDataForPortal(data_, id_, "")));
}

// A held PIN the token refuses is dropped and, with nobody to ask, told as
// wrong; the right PIN held again is not presented until the person's typed
// PIN has logged the card in.
TEST_F(SignerPkcs11Test, ARefusedPinIsNeverPresentedAgain) {
    const auto signer = makeSigner();
    ASSERT_TRUE(signer->warmUp(id_, token_->userPin()));
    EXPECT_TRUE(verifies(signer->signData(data_, id_, "")));

    CertificatePins::give(id_, "0000");
    EXPECT_THROW(signer->signData(data_, id_, ""), InvalidPinException);
    EXPECT_EQ(CertificatePins::pinFor(id_), std::nullopt);
    CertificatePins::give(id_, token_->userPin());
    EXPECT_THROW(signer->signData(data_, id_, ""), PinNeededException);
    {
        test::ScriptedPinPrompt person({{platform::kStatusOk, token_->userPin(), false}});
        EXPECT_TRUE(verifies(signer->signData(data_, id_, "")));
        ASSERT_EQ(person.asked(), 1);
        EXPECT_EQ(person.requests()[0].reason, platform::PinAsk::KeptPinWithheld);
    }
    // Taken back, the held PIN serves again.
    EXPECT_TRUE(verifies(signer->signData(data_, id_, "")));
}

TEST_F(SignerPkcs11Test, ExplicitPinWinsOverTheRememberedOne) {
    const auto signer = makeSigner();
    ASSERT_TRUE(signer->warmUp(id_, token_->userPin()));
    CertificatePins::give(id_, "0000");
    EXPECT_TRUE(verifies(signer->signData(data_, id_, token_->userPin())));
    // ...and is held in turn.
    EXPECT_EQ(CertificatePins::pinFor(id_), token_->userPin());
    EXPECT_TRUE(verifies(signer->signData(data_, id_, "")));
}

TEST_F(SignerPkcs11Test, TwoThreadsSignAtOnce) {
    const auto signer = makeSigner();
    ASSERT_TRUE(signer->warmUp(id_, token_->userPin()));
    constexpr int kRounds = 4;
    Bytes results[2][kRounds];
    std::thread a([&] {
        for (auto& r : results[0]) {
            r = signer->signData(data_, id_, token_->userPin());
        }
    });
    std::thread b([&] {
        for (auto& r : results[1]) {
            r = signer->signData(data_, id_, "");
        }
    });
    std::thread c([&] { signer->listCertificates(); });
    a.join();
    b.join();
    c.join();
    for (const auto& thread : results) {
        for (const auto& cms : thread) {
            EXPECT_TRUE(verifies(cms));
        }
    }
}

class InvalidPkcs11IdTest : public SignerPkcs11Test, public testing::WithParamInterface<std::string> {};

TEST_P(InvalidPkcs11IdTest, SignsNothingSilentlyAndWarmUpSaysSo) {
    const auto signer = makeSigner();
    LogCapture log;
    EXPECT_TRUE(signer->signData(data_, GetParam(), token_->userPin()).empty());
    EXPECT_TRUE(signer->getCertificateDer(GetParam()).empty());
    EXPECT_FALSE(signer->warmUp(GetParam(), token_->userPin()));
    EXPECT_EQ(log.count("WARN", "SignerPkcs11: invalid certificateId: " + GetParam()), 1);
    EXPECT_EQ(log.stop().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ids, InvalidPkcs11IdTest,
                         testing::Values("", "1", "1:", ":A107", "x:A107", " :A107", "-1:A107", "1:A",
                                         "1:A1 07", "99999999999999999999999:A107"));

TEST_F(SignerPkcs11Test, UnknownCkaIdFindsNothing) {
    const auto signer = makeSigner();
    const std::string unknown = token_->certificateId({0x42});
    LogCapture log;
    EXPECT_TRUE(signer->signData(data_, unknown, token_->userPin()).empty());
    EXPECT_TRUE(signer->getCertificateDer(unknown).empty());
    EXPECT_EQ(log.count("WARN", "SignerPkcs11: certificate not found on token"), 1);
}

class CertificateBatchTest : public SignerPkcs11Test, public testing::WithParamInterface<int> {};

TEST_P(CertificateBatchTest, ListsEveryObjectAcrossBatches) {
    std::vector<SoftHsmToken::CertificateObject> objects;
    for (int i = 0; i < GetParam(); ++i) {
        objects.push_back({user_->der(), {0x10, static_cast<std::uint8_t>(i)}});
    }
    token_->addCertificateObjects(objects);
    EXPECT_EQ(makeSigner()->listCertificates().size(), static_cast<std::size_t>(GetParam()) + 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, CertificateBatchTest, testing::Values(31, 32, 33));

// A module that yields more certificate objects than any token holds is not
// read on past 64.
TEST_F(SignerPkcs11Test, ListsNoMoreThanTheBoundOfCertificates) {
    constexpr std::size_t kBound = 64;
    std::vector<SoftHsmToken::CertificateObject> objects;
    for (std::size_t i = 0; i < kBound + 6; ++i) {
        objects.push_back({user_->der(), {0x20, static_cast<std::uint8_t>(i)}});
    }
    token_->addCertificateObjects(objects);
    EXPECT_EQ(makeSigner()->listCertificates().size(), kBound);
}

TEST_F(SignerPkcs11Test, ObjectThatIsNoCertificateIsListedBare) {
    token_->addCertificateObjects({{{0x01, 0x02, 0x03}, {0x55}}});
    const auto list = makeSigner()->listCertificates();
    ASSERT_EQ(list.size(), 2u);
    const auto bare = std::find_if(list.begin(), list.end(), [&](const CertificateInfo& c) {
        return c.id == token_->certificateId({0x55});
    });
    ASSERT_NE(bare, list.end());
    EXPECT_TRUE(bare->subject.empty());
    EXPECT_TRUE(bare->serial.empty());
    EXPECT_TRUE(bare->hardware);
    EXPECT_EQ(bare->provider, token_->label());
}

// A token's certificate tells the kind of its key: one the agent cannot sign
// with (not RSA) is listed as such.
TEST_F(SignerPkcs11Test, ListsTheKindOfAKeyThatIsNotRsa) {
    test::CertificateSpec ec;
    ec.keyKind = test::KeyKind::Ec;
    token_->addCertificateObjects({{pki_->issue(ec).der(), {0x66}}});
    const auto list = makeSigner()->listCertificates();
    ASSERT_EQ(list.size(), 2u);
    for (const CertificateInfo& info : list) {
        EXPECT_EQ(info.keyTypeUnlessRsa, info.id == token_->certificateId({0x66}) ? "EC" : "") << info.id;
    }
}

TEST_F(SignerPkcs11Test, SecondSignerOnTheSameModuleDoesNotFinaliseTheFirst) {
    const auto first = makeSigner();
    {
        LogCapture log;
        const auto second = makeSigner();  // C_Initialize answers "already initialised"
        EXPECT_EQ(log.count("INFO", "SignerPkcs11: module initialised"), 1);
        EXPECT_EQ(second->listCertificates().size(), 1u);
    }
    EXPECT_EQ(first->listCertificates().size(), 1u);
    EXPECT_TRUE(verifies(first->signData(data_, id_, token_->userPin())));
}

// The module is finalised by its last holder only, whichever of two signers
// initialised it.
TEST_F(SignerPkcs11Test, EitherSignerGoingLeavesTheOtherSigning) {
    for (const bool initialiserGoes : {true, false}) {
        auto first = makeSigner();
        auto second = makeSigner();
        (initialiserGoes ? first : second).reset();
        SignerPkcs11& remaining = initialiserGoes ? *second : *first;
        EXPECT_TRUE(verifies(remaining.signData(data_, id_, token_->userPin()))) << initialiserGoes;
        EXPECT_EQ(remaining.listCertificates().size(), 1u) << initialiserGoes;
    }
}

TEST_F(SignerPkcs11Test, TokenWithBlankLabelIsNamedPkcs11) {
    token_.reset();
    token_ = std::make_unique<SoftHsmToken>("   ");
    token_->addIdentity(*user_, kCkaId);
    const auto list = makeSigner()->listCertificates();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].provider, "PKCS#11");
}

struct UnusableCase {
    const char* name;
    std::string path;
    const char* level;
    std::string line;
};

void PrintTo(const UnusableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnusableModuleTest : public testing::TestWithParam<UnusableCase> {
protected:
    IsolatedHome home_;
};

TEST_P(UnusableModuleTest, SignerAnswersEmpty) {
    LogCapture log;
    SignerPkcs11 signer(GetParam().path);
    EXPECT_EQ(log.count(GetParam().level, GetParam().line), 1);
    EXPECT_TRUE(signer.listCertificates().empty());
    EXPECT_TRUE(signer.signData({1}, "1:01", "1234").empty());
    EXPECT_FALSE(signer.warmUp("1:01", "1234"));
    EXPECT_TRUE(signer.getCertificateDer("1:01").empty());
    EXPECT_EQ(log.stop().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, UnusableModuleTest,
    testing::Values(UnusableCase{"NoPath", "", "WARN", "SignerPkcs11: no module path configured"},
                    UnusableCase{"Missing", "/nonexistent/module.so", "ERROR",
                                 "SignerPkcs11: failed to load /nonexistent/module.so"},
                    UnusableCase{"NotPkcs11", "libz.so.1", "ERROR",
                                 "SignerPkcs11: C_GetFunctionList not found in module"}),
    [](const testing::TestParamInfo<UnusableCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::signing
