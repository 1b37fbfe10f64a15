/*
 * Exercises SignerWin against a certificate store folder under an isolated home: PKCS#12 files,
 * optional JSON sidecars beside them, and companion certificate files for exports whose
 * certificates are encrypted. The fixture's signer_ lists, looks up, warms up and signs through
 * that folder. CertificatePins holds the PIN each certificate id accepted and, through a
 * ScriptedPinPrompt or a lambda, answers when a PIN is needed. One TestPki and one identity are
 * issued for the whole suite and shared. Each test starts and ends with no held PIN and no prompt,
 * and signatures are checked by parsing the detached CMS and verifying it against the test PKI's
 * trust store.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pins/PinNeededException.h"
#include "infrastructure/signing/signers/SignerWin.h"
#include "infrastructure/signing/signers/SigningCancelledException.h"
#include "infrastructure/signing/signers/UnusableKeyException.h"
#include "platform/certstore/PinPrompt.h"
#include "support/CertStoreFolder.h"
#include "support/ChildProcess.h"
#include "support/DetachedCms.h"
#include "support/LogCapture.h"
#include "support/ScriptedPinPrompt.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "support/UnusualFiles.h"

namespace velk::signing {
namespace {

using platform::PinAnswer;
using test::CertStoreFolder;
using test::DetachedCms;
using test::IsolatedHome;
using test::LogCapture;
using test::TestIdentity;
using test::TestPki;

class SignerWinTest : public testing::Test {
protected:
    // pki_ and user_ are made once for the suite and shared by every test; TearDownTestSuite
    // deletes user_ before the pki_ that issued it.
    static void SetUpTestSuite() {
        pki_ = new TestPki();
        test::CertificateSpec certSpec;
        certSpec.serial = {0x80, 0x01};  // encoded with a leading zero byte
        user_ = new TestIdentity(pki_->issue(certSpec));
    }
    static void TearDownTestSuite() {
        delete user_;
        delete pki_;
    }

    // Held PINs and the prompt live in CertificatePins for the whole process, so each test starts
    // with neither; with no prompt set, a needed PIN cannot be asked for and is told as
    // PinNeededException.
    void SetUp() override {
        signing::CertificatePins::clear();
        signing::CertificatePins::setPrompt(nullptr);
    }
    // Resetting the prompt also drops the lambda PinPromptTest installs, which captures that
    // test's locals by reference and must not be called once they are gone.
    void TearDown() override {
        signing::CertificatePins::clear();
        // PinPromptTest installs a prompt of its own.
        signing::CertificatePins::setPrompt(nullptr);
    }

    // A PIN-protected entry and the prompt counting its calls.
    void usePinProtected(const std::string& keyApi = "ncrypt") {
        // The entry names the smart-card provider, so it lists as hardware and needs kPin; keyApi
        // picks "ncrypt" or "capi" for its key, which decides the log line of a wrong PIN and
        // whether the portal signature can be made.
        store_.addPinProtected("card", *user_, kPin, "Microsoft Smart Card Key Storage Provider", keyApi);
    }
    // The same answer to every prompt.
    void scriptPrompt(PinAnswer answer) { scriptPrompts({}, std::move(answer)); }
    // The answers in turn, then whenOut: a wrong PIN is asked again. The
    // prompts are counted on across a change of script.
    void scriptPrompts(std::vector<PinAnswer> answers, PinAnswer whenOut = {}) {
        // Rescripting the existing prompt keeps its call count, so a test that wants to count from
        // zero resets prompt_ first.
        if (prompt_) {
            prompt_->script(std::move(answers), std::move(whenOut));
        } else {
            prompt_.emplace(std::move(answers), std::move(whenOut));
        }
    }
    // Zero when nothing was scripted, since then no prompt of prompt_ could have been asked.
    int promptCalls() const { return prompt_ ? prompt_->asked() : 0; }

    static constexpr const char* kPin = "4321";
    // Declared before store_ and signer_, so the isolated home exists before they are built and is
    // destroyed after them.
    IsolatedHome home_;
    CertStoreFolder store_;
    SignerWin signer_;
    const Bytes data_{'x', 'm', 'l'};
    // Empty until first scripted; emplacing it is what lets the signer's PIN requests reach the
    // script and be counted.
    std::optional<test::ScriptedPinPrompt> prompt_;
    static TestPki* pki_;
    static TestIdentity* user_;
};

TestPki* SignerWinTest::pki_ = nullptr;
TestIdentity* SignerWinTest::user_ = nullptr;

TEST_F(SignerWinTest, ListsCertificatesWithKeysInFileOrder) {
    test::CertificateSpec other;
    other.commonName = "Мария Георгиева";
    const TestIdentity card = pki_->issue(other);
    store_.addSoftware("a-soft", *user_);
    store_.addPinProtected("b-card", card, kPin);
    // A file holding only a certificate gives no entry: the listing below has two, not three.
    store_.add("c-nokey", TestPki::pkcs12WithoutKey(card));

    // Entries come in file-name order, a-soft before b-card.
    const auto list = signer_.listCertificates();
    ASSERT_EQ(list.size(), 2u);
    const CertificateInfo& soft = list[0];
    EXPECT_EQ(soft.id, user_->thumbprint());
    EXPECT_EQ(soft.subject, "CN=Иван Петров Иванов, O=Тест ЕООД, C=BG");
    EXPECT_EQ(soft.issuer, "CN=Тестов удостоверяващ център, O=Тестова инфраструктура АД, C=BG");
    // 0x80 has its top bit set, so DER puts a 0x00 before it to keep the integer positive; the
    // listing gives the encoded bytes in hex, 00 80 01, hence "008001" with the leading zeros
    // kept.
    EXPECT_EQ(soft.serial, "008001");
    EXPECT_EQ(soft.provider, "Microsoft Software Key Storage Provider");
    EXPECT_EQ(soft.storeFile, "a-soft.p12");
    EXPECT_FALSE(soft.hardware);
    // notBefore has the form YYYY-MM-DDTHH:MM:SSZ: 20 characters with 'T' at index 10 and 'Z'
    // last, so comparing the two strings orders them as times.
    ASSERT_EQ(soft.notBefore.size(), 20u);
    EXPECT_EQ(soft.notBefore[10], 'T');
    EXPECT_EQ(soft.notAfter.back(), 'Z');
    EXPECT_LT(soft.notBefore, soft.notAfter);

    EXPECT_EQ(list[1].id, card.thumbprint());
    EXPECT_EQ(list[1].subject, "CN=Мария Георгиева, O=Тест ЕООД, C=BG");
    EXPECT_EQ(list[1].provider, "Microsoft Smart Card Key Storage Provider");
    EXPECT_EQ(list[1].storeFile, "b-card.p12");
    // Hardware because the entry's provider is the smart-card one.
    EXPECT_TRUE(list[1].hardware);
}

// The agent signs with RSA keys only: the listing says what any other key is,
// so that the picker can mark it.
TEST_F(SignerWinTest, ListsTheKindOfAKeyThatIsNotRsa) {
    test::CertificateSpec ec;
    ec.commonName = "Мария Георгиева";
    ec.keyKind = test::KeyKind::Ec;
    const TestIdentity ecIdentity = pki_->issue(ec);
    store_.addSoftware("a-rsa", *user_);
    store_.addSoftware("b-ec", ecIdentity);

    const auto list = signer_.listCertificates();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, user_->thumbprint());
    EXPECT_EQ(list[0].keyTypeUnlessRsa, "");
    EXPECT_EQ(list[1].id, ecIdentity.thumbprint());
    // The RSA key lists an empty kind; only a key of another kind is named.
    EXPECT_EQ(list[1].keyTypeUnlessRsa, "EC");
}

struct ProviderCase {
    std::string provider;
    bool hardware;
};

class HardwareProviderTest : public SignerWinTest, public testing::WithParamInterface<ProviderCase> {};

// Hardware is judged from the provider name alone, and the name is listed exactly as the sidecar
// gives it.
TEST_P(HardwareProviderTest, HardwareFlagFollowsTheProviderName) {
    store_.add("entry", TestPki::pkcs12(*user_, "", false), {{"provider", GetParam().provider}});
    const auto list = signer_.listCertificates();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].hardware, GetParam().hardware);
    EXPECT_EQ(list[0].provider, GetParam().provider);
}

// These fix which names count as hardware: a smart-card name with a suffix, a lowercase vendor
// name and two other vendors do; the software provider and an empty name do not.
INSTANTIATE_TEST_SUITE_P(Names, HardwareProviderTest,
                         testing::Values(ProviderCase{"Microsoft Smart Card Key Storage Provider v2", true},
                                         ProviderCase{"safenet key storage", true},
                                         ProviderCase{"Gemalto IDPrime MD", true},
                                         ProviderCase{"OpenSC CSP", true},
                                         ProviderCase{"Microsoft Software Key Storage Provider", false},
                                         ProviderCase{"", false}));

// A sidecar the store cannot use leaves the entry a plain software key.
class UnusableSidecarTest : public SignerWinTest, public testing::WithParamInterface<std::string> {};

// Each malformed text, down to brackets nested 100000 deep, gives the defaults and exactly one
// WARN rather than a failed listing.
TEST_P(UnusableSidecarTest, GivesTheDefaultsWithOneWarning) {
    store_.addSoftware("entry", *user_);
    std::ofstream(store_.path() + "/entry.json") << GetParam();
    LogCapture log;
    const auto list = signer_.listCertificates();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].provider, "Microsoft Software Key Storage Provider");
    EXPECT_FALSE(list[0].hardware);
    EXPECT_EQ(log.count("WARN", "CertStore: ignoring malformed "), 1);
}

std::string sidecarCaseName(const testing::TestParamInfo<std::string>& info) {
    // The names follow the order of the values in the instantiation below, by index; a value added
    // there needs its name here too.
    constexpr const char* kNames[] = {"Cut", "NotAnObject", "ProviderNumber", "TooDeep"};
    return kNames[info.index];
}

// Cut ends after the key, NotAnObject is an array, ProviderNumber has a number where a string is
// read, and TooDeep opens 100000 arrays after a valid provider.
INSTANTIATE_TEST_SUITE_P(Texts, UnusableSidecarTest,
                         testing::Values(std::string(R"({"provider":)"), std::string(R"(["provider"])"),
                                         std::string(R"({"provider":7})"),
                                         std::string(R"({"provider":"Gemalto","x":)") +
                                             std::string(100000, '[') + std::string(100000, ']') + "}"),
                         sidecarCaseName);

TEST_F(SignerWinTest, PinProtectedFileWithEncryptedCertificateIsLeftOut) {
    // The sidecar marks the file PIN-protected, its certificates are encrypted with kPin and there
    // is no companion, so the listing finds no certificate to show and leaves the entry out
    // without asking for a PIN.
    store_.add("locked", TestPki::pkcs12(*user_, kPin, false), {{"pinProtected", true}});
    LogCapture log;
    EXPECT_TRUE(signer_.listCertificates().empty());
    EXPECT_EQ(
        log.count("WARN", "CertStore: the certificates in " + store_.path() + "/locked.p12 are encrypted"),
        1);
}

// Files as `openssl pkcs12 -export` makes them, with nothing beside them but
// what a user adds: certificates and key encrypted with the PIN, no sidecar.
class ExportedFileTest : public SignerWinTest {
protected:
    // Removes the folder's entries so each case of a loop starts from an empty store.
    void emptyTheStore() const {
        for (const auto& entry : std::filesystem::directory_iterator(store_.path())) {
            std::filesystem::remove(entry.path());
        }
    }
    // Besides verifying over data_, the first certificate must be the expected identity's, so a
    // signature by another key of the store fails.
    void expectSignedBy(const Bytes& cms, const TestIdentity& identity) const {
        const auto parsed = DetachedCms::parse(cms);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(parsed->verify(data_, pki_->trustStore().get()));
        EXPECT_EQ(parsed->firstCertificateDer(), identity.der());
    }
};

TEST_F(ExportedFileTest, IsListedFromItsCompanionCertificateWithoutAskingForThePin) {
    struct Case {
        const char* extension;
        CertStoreFolder::Encoding encoding;
    };
    // Each companion extension is tried with the encoding the case gives it: PEM for .crt and
    // .pem, DER for .cer.
    for (const Case& c :
         {Case{".crt", CertStoreFolder::Encoding::Pem}, Case{".cer", CertStoreFolder::Encoding::Der},
          Case{".pem", CertStoreFolder::Encoding::Pem}}) {
        SCOPED_TRACE(c.extension);
        // Each case starts with an empty folder, no held PIN and no prompt, so the prompt counts
        // below are this case's alone.
        emptyTheStore();
        signing::CertificatePins::clear();
        prompt_.reset();
        store_.addExported("user", *user_, kPin);
        store_.addCompanion("user", c.extension, *user_, c.encoding);
        // The prompt could answer kPin, but listing must not ask: the certificate comes from the
        // companion, so promptCalls stays 0 until signing.
        scriptPrompt(PinAnswer{platform::kStatusOk, kPin});
        LogCapture log;

        const auto list = signer_.listCertificates();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].id, user_->thumbprint());
        EXPECT_EQ(list[0].subject, "CN=Иван Петров Иванов, O=Тест ЕООД, C=BG");
        EXPECT_EQ(list[0].serial, "008001");
        EXPECT_EQ(list[0].provider, "Microsoft Software Key Storage Provider");
        EXPECT_FALSE(list[0].hardware);
        EXPECT_EQ(signer_.getCertificateDer(user_->thumbprint()), user_->der());
        EXPECT_EQ(promptCalls(), 0);

        // The PIN opens the file and the key belongs to the certificate.
        expectSignedBy(signer_.signData(data_, user_->thumbprint(), ""), *user_);
        // Signing opens the file with the PIN, asked once because none was held.
        EXPECT_EQ(promptCalls(), 1);
        EXPECT_EQ(log.count("WARN"), 0);
    }
}

TEST_F(ExportedFileTest, WithoutCompanionItIsLeftOutWithOneWarningThatSaysWhatToDo) {
    store_.addExported("user", *user_, kPin);
    scriptPrompt(PinAnswer{platform::kStatusOk, kPin});
    LogCapture log;
    EXPECT_TRUE(signer_.listCertificates().empty());
    // Listed twice, yet one line is logged: a file's warning is given once, not at each listing.
    EXPECT_TRUE(signer_.listCertificates().empty());
    EXPECT_EQ(promptCalls(), 0);
    const std::string file = store_.path() + "/user.p12";
    const std::string companion = store_.path() + "/user.crt";
    const auto lines = log.stop();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARN ] CertStore: the certificates in " + file + " are encrypted"),
              std::string::npos)
        << lines[0];
    // The warning gives the command that writes user.crt, the companion the listing looks for
    // beside user.p12.
    EXPECT_NE(lines[0].find("openssl pkcs12 -in " + file + " -clcerts -nokeys -out " + companion),
              std::string::npos)
        << lines[0];
}

TEST_F(ExportedFileTest, CompanionThatIsNoCertificateLeavesTheFileOut) {
    store_.addExported("user", *user_, kPin);
    // A PEM header over a body that is not base64 holds no certificate; the command suggested here
    // has no -clcerts, so it writes every certificate of the file.
    std::ofstream(store_.path() + "/user.crt") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
    LogCapture log;
    EXPECT_TRUE(signer_.listCertificates().empty());
    const std::string p12 = store_.path() + "/user.p12";
    const std::string companion = store_.path() + "/user.crt";
    EXPECT_EQ(
        log.count("WARN", "CertStore: " + companion + " holds no certificate for the private key in " + p12 +
                              ", and a key without its certificate is not listed; write all its "
                              "certificates there: openssl pkcs12 -in " +
                              p12 + " -nokeys -out " + companion),
        1);
}

TEST_F(ExportedFileTest, WithoutSidecarTheFileTellsWhetherItIsPinProtected) {
    // How the certificate beside the file came about.
    enum class Companion { None, Written, Extracted, ExtractedLegacy };
    struct Case {
        const char* name;
        std::string password;
        std::vector<std::string> options;
        Companion companion;
        bool pinProtected;
        // nullptr means no sidecar is written for the case.
        nlohmann::json sidecar = nullptr;
    };
    // With kPin as password the file needs a PIN whatever is left in clear; only the empty
    // password opens it without one, and a sidecar saying no PIN does not change that. Cases with
    // no companion rely on certificates readable from the file itself.
    const std::vector<Case> cases = {
        {"default", kPin, {}, Companion::Written, true},
        {"certificates in clear", kPin, {"-certpbe", "NONE"}, Companion::None, true},
        {"nothing encrypted, MAC with the password",
         kPin,
         {"-keypbe", "NONE", "-certpbe", "NONE"},
         Companion::None,
         true},
        {"empty password", "", {}, Companion::None, false},
        {"default, companion by the openssl command", kPin, {}, Companion::Extracted, true},
        // RC2-40 certificates, 3DES key, SHA-1 MAC, as older Windows and browsers export.
        {"older export", kPin, {"-legacy"}, Companion::ExtractedLegacy, true},
        // A sidecar cannot take the PIN off a file that needs one.
        {"sidecar says no PIN", kPin, {}, Companion::Written, true, {{"pinProtected", false}}},
        {"older export, sidecar says no PIN",
         kPin,
         {"-legacy"},
         Companion::ExtractedLegacy,
         true,
         {{"pinProtected", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emptyTheStore();
        signing::CertificatePins::clear();
        prompt_.reset();
        store_.addExported("user", *user_, c.password, c.options);
        switch (c.companion) {
            case Companion::None:
                break;
            case Companion::Written:
                store_.addCompanion("user", ".crt", *user_, CertStoreFolder::Encoding::Pem);
                break;
            case Companion::Extracted:
                // Extraction with the password has to succeed; the legacy export needs -legacy
                // passed on, as extraction without it fails elsewhere in this file.
                ASSERT_EQ(store_.extractCompanion("user", c.password), 0);
                break;
            case Companion::ExtractedLegacy:
                ASSERT_EQ(store_.extractCompanion("user", c.password, {"-legacy"}), 0);
                break;
        }
        if (!c.sidecar.is_null()) {
            std::ofstream(store_.path() + "/user.json") << c.sidecar.dump();
        }
        LogCapture log;
        const auto list = signer_.listCertificates();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].id, user_->thumbprint());
        EXPECT_EQ(signer_.getCertificateDer(user_->thumbprint()), user_->der());

        // Whether a PIN is needed is read from the file, whatever the sidecar says.
        EXPECT_EQ(list[0].pinProtected, c.pinProtected);

        // A wrong PIN typed is told and asked again; here the person gives up.
        scriptPrompts({PinAnswer{platform::kStatusOk, "0000"}});
        // Trace: signing with no PIN asks, gets 0000, is refused and asks again; the script is
        // out, so the empty answer cancels: 2 prompts. 0000 given outright is refused without a
        // prompt, still 2. With kPin scripted one more prompt makes 3, and the PIN is held, so the
        // last signature asks nothing.
        if (c.pinProtected) {
            EXPECT_THROW(signer_.signData(data_, user_->thumbprint(), ""), SigningCancelledException);
            EXPECT_THROW(signer_.signData(data_, user_->thumbprint(), "0000"), InvalidPinException);
            EXPECT_EQ(promptCalls(), 2);
            scriptPrompt(PinAnswer{platform::kStatusOk, kPin});
            expectSignedBy(signer_.signDataForPortal(data_, user_->thumbprint(), ""), *user_);
            EXPECT_EQ(promptCalls(), 3);
            EXPECT_EQ(signing::CertificatePins::pinFor(user_->thumbprint()), kPin);
            // Once accepted, the PIN is not asked again.
            expectSignedBy(signer_.signData(data_, user_->thumbprint(), ""), *user_);
            EXPECT_EQ(promptCalls(), 3);
        } else {
            // The file with an empty password signs with any PIN given and asks nothing.
            expectSignedBy(signer_.signData(data_, user_->thumbprint(), "0000"), *user_);
            EXPECT_EQ(promptCalls(), 0);
        }
        // No CertStore warning in any case: every file and companion was read without complaint.
        EXPECT_EQ(log.count("WARN", "CertStore"), 0);
    }
}

// What a failed `openssl pkcs12 ... -out NAME.crt` leaves, or a file that is
// no regular one, holds no certificate: the file is left out with the one
// WARN that says so, naming that file, and gives the command that writes
// every certificate there.
TEST_F(ExportedFileTest, EmptyOrUnreadableCompanionCountsAsMissing) {
    struct Case {
        const char* name;  // also the file's name: the WARN is told once per file
        std::vector<std::string> exportOptions;
        std::function<void(const std::string& p12)> arrange;
        std::string companionExtension;  // of the file the WARN names
        std::string command;             // the command it suggests, up to -in
    };
    const std::string dir = store_.path();
    // legacy-without-option extracts a legacy export without -legacy, which fails and leaves an
    // unusable companion, so the suggested command carries -legacy; empty is a zero-byte .crt;
    // fifo is a .cer that is no regular file; large is a 2 MiB sparse .crt that starts like PEM.
    const std::vector<Case> cases = {
        {"legacy-without-option",
         {"-legacy"},
         [&](const std::string& name) { ASSERT_NE(store_.extractCompanion(name, kPin), 0); },
         ".crt",
         "openssl pkcs12 -legacy -in "},
        {"empty",
         {},
         [&](const std::string& name) { std::ofstream(dir + "/" + name + ".crt").flush(); },
         ".crt",
         "openssl pkcs12 -in "},
        {"fifo",
         {},
         [&](const std::string& name) { test::makeFifo(dir + "/" + name + ".cer"); },
         ".cer",
         "openssl pkcs12 -in "},
        {"large",
         {},
         [&](const std::string& name) {
             test::writeSparseFile(dir + "/" + name + ".crt", "-----BEGIN CERTIFICATE-----\n",
                                   2 * 1024 * 1024);
         },
         ".crt",
         "openssl pkcs12 -in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emptyTheStore();
        const std::string p12 = dir + "/" + c.name + ".p12";
        // The case name is the file name, and a file's warning is told once, so distinct names
        // keep each case's WARN from being silenced by an earlier one.
        store_.addExported(c.name, *user_, kPin, c.exportOptions);
        c.arrange(c.name);
        LogCapture log;
        EXPECT_TRUE(signer_.listCertificates().empty());
        const auto lines = log.stop();
        ASSERT_EQ(lines.size(), 1u);
        const std::string companion = dir + "/" + c.name + c.companionExtension;
        EXPECT_NE(lines[0].find("[WARN ] CertStore: " + companion +
                                " holds no certificate for the private key in " + p12),
                  std::string::npos)
            << lines[0];
        // The command writes to the same companion the warning names, so running it replaces the
        // unusable file.
        EXPECT_NE(lines[0].find(c.command + p12 + " -nokeys -out " + companion), std::string::npos)
            << lines[0];

        // A good companion under the next name is used.
        store_.addCompanion(c.name, ".pem", *user_, CertStoreFolder::Encoding::Pem);
        // The .pem companion is read past the unusable one, so a bad companion does not keep a
        // good one from being used.
        ASSERT_EQ(signer_.listCertificates().size(), 1u);
    }
}

TEST_F(ExportedFileTest, CompanionOfAnotherKeyIsRefusedOnceThePinOpensTheFile) {
    test::CertificateSpec otherSpec;
    otherSpec.commonName = "Мария Георгиева";
    const TestIdentity other = pki_->issue(otherSpec);
    store_.addExported("user", *user_, kPin);
    store_.addCompanion("user", ".crt", other, CertStoreFolder::Encoding::Pem);
    // The listing takes the companion's certificate and lists the file under the other identity's
    // id; only opening the file with the PIN shows that the key does not match.
    ASSERT_EQ(signer_.listCertificates().size(), 1u);
    LogCapture log;
    // The PIN is right, but no PIN makes this file sign: told in words.
    EXPECT_THROW(signer_.signData(data_, other.thumbprint(), kPin), UnusableKeyException);
    EXPECT_EQ(
        log.count("WARN", "CertStore: " + store_.path() + "/user.crt is not the certificate of the key in " +
                              store_.path() + "/user.p12"),
        1);
}

// Entries that are no regular files, or far too large to be certificates,
// are left out with their (escaped) path; a FIFO never holds the listing.
TEST_F(SignerWinTest, UnusableStoreFilesAreLeftOutWithTheirPath) {
    const std::string dir = store_.path();
    store_.addSoftware("soft", *user_);
    // A FIFO as sidecar: the entry still lists with the default provider, and the sidecar is
    // reported unreadable.
    test::makeFifo(dir + "/soft.json");
    // The newline in the name is logged escaped as \x0A, so one file still makes one log line.
    test::makeFifo(dir + "/fi\nfo.p12");
    // 5 MiB, past the 4 MiB bound, so the file is not read at all.
    test::writeSparseFile(dir + "/large.p12", std::string(1, '\x30'), 5 * 1024 * 1024);

    // In a child: a listing that waits on a FIFO is killed at the deadline.
    const test::ChildOutput out = test::runInChildForText([&] {
        LogCapture log;
        std::string text;
        for (const CertificateInfo& info : signer_.listCertificates()) {
            text += "id " + info.id + " " + info.provider + "\n";
        }
        for (const std::string& line : log.stop()) {
            text += line + "\n";
        }
        return text;
    });
    ASSERT_EQ(out.end, 0) << out.text;
    const std::string& text = out.text;
    EXPECT_NE(text.find("id " + user_->thumbprint() + " Microsoft Software Key Storage Provider\n"),
              std::string::npos)
        << text;
    for (const std::string& warning :
         {"[WARN ] CertStore: cannot read " + dir + "/soft.json\n",
          "[WARN ] CertStore: cannot read " + dir + "/fi\\x0Afo.p12\n",
          "[WARN ] CertStore: larger than 4 MiB, not read: " + dir + "/large.p12\n"}) {
        EXPECT_NE(text.find(warning), std::string::npos) << warning << "\n" << text;
    }
    // One id line and the three warnings make 4 lines, so nothing else was listed or logged.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

TEST_F(SignerWinTest, StoreThatCannotBeReadIsAnErrorMissingOneIsEmpty) {
    {
        // A store folder that does not exist is simply empty: no entries and no log line.
        test::ScopedEnv dir("VELK_CERT_STORE_DIR", home_.dir().sub("absent"));
        LogCapture log;
        EXPECT_TRUE(signer_.listCertificates().empty());
        EXPECT_TRUE(log.stop().empty());
    }
    const std::string file = home_.dir().sub("not-a-folder");
    std::ofstream(file) << "x";
    // A path naming a file cannot be opened as a store and is logged as an ERROR.
    test::ScopedEnv dir("VELK_CERT_STORE_DIR", file);
    LogCapture log;
    EXPECT_TRUE(signer_.listCertificates().empty());
    EXPECT_EQ(log.count("ERROR", "CertOpenSystemStoreW(MY) failed: 20"), 1);
}

struct IdCase {
    const char* name;
    // A plain function pointer: the captureless lambdas below convert to it.
    std::string (*make)(const std::string& thumbprint);
    bool found;
};

// Names the case in gtest output instead of dumping its bytes.
void PrintTo(const IdCase& c, std::ostream* os) {
    *os << c.name;
}

class CertificateIdTest : public SignerWinTest, public testing::WithParamInterface<IdCase> {};

TEST_P(CertificateIdTest, ThumbprintIsReadAsTwentyHexBytes) {
    store_.addSoftware("soft", *user_);
    const std::string id = GetParam().make(user_->thumbprint());
    LogCapture log;
    // Found ids sign through both paths; each id not found logs one ERROR per signing path, 2 in
    // all, and getCertificateDer comes after the count.
    EXPECT_EQ(signer_.signData(data_, id, "").empty(), !GetParam().found);
    EXPECT_EQ(signer_.signDataForPortal(data_, id, "").empty(), !GetParam().found);
    EXPECT_EQ(log.count("ERROR", "Certificate not found: " + id), GetParam().found ? 0 : 2);
    EXPECT_EQ(signer_.getCertificateDer(id).empty(), !GetParam().found);
}

// A thumbprint is 40 hex digits: lower case matches and a character after the 40th is ignored;
// WithColon keeps 40 characters but puts ':' in place of the third digit, WithBlank a blank in
// place of the first, TooShort keeps 38, and Unknown names no certificate.
INSTANTIATE_TEST_SUITE_P(
    Ids, CertificateIdTest,
    testing::Values(IdCase{"UpperCase", [](const std::string& t) { return t; }, true},
                    IdCase{"LowerCase",
                           [](const std::string& t) {
                               std::string s = t;
                               for (char& c : s) {
                                   c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                               }
                               return s;
                           },
                           true},
                    IdCase{"OneCharacterMore", [](const std::string& t) { return t + "Z"; }, true},
                    IdCase{"WithColon",
                           [](const std::string& t) { return t.substr(0, 2) + ":" + t.substr(3); }, false},
                    IdCase{"WithBlank", [](const std::string& t) { return " " + t.substr(1); }, false},
                    IdCase{"TooShort", [](const std::string& t) { return t.substr(0, 38); }, false},
                    IdCase{"Unknown", [](const std::string&) { return std::string(40, 'A'); }, false}),
    [](const testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

TEST_F(SignerWinTest, GivenPinUnlocksAndIsCachedForLaterUse) {
    usePinProtected();
    // The prompt would cancel, so a signature made shows the given PIN was used; it is then held
    // and serves the portal signature without asking.
    scriptPrompt(PinAnswer{platform::kScardWCancelledByUser, ""});
    EXPECT_FALSE(signer_.signData(data_, user_->thumbprint(), kPin).empty());
    EXPECT_EQ(signing::CertificatePins::pinFor(user_->thumbprint()), kPin);
    EXPECT_FALSE(signer_.signDataForPortal(data_, user_->thumbprint(), "").empty());
    EXPECT_EQ(promptCalls(), 0);
}

TEST_F(SignerWinTest, WrongPinRaisesInvalidPinWithTheProvidersLine) {
    usePinProtected();
    LogCapture log;
    EXPECT_THROW(signer_.signData(data_, user_->thumbprint(), "0000"), InvalidPinException);
    EXPECT_THROW(signer_.signDataForPortal(data_, user_->thumbprint(), "0000"), InvalidPinException);
    // Each of the two calls logs the provider's line once.
    EXPECT_EQ(log.count("WARN", "NCryptSetProperty(NCRYPT_PIN_PROPERTY) -> 0x8010006B"), 2);
    // A refused PIN is not held.
    EXPECT_EQ(signing::CertificatePins::pinFor(user_->thumbprint()), std::nullopt);
}

TEST_F(SignerWinTest, WrongPinOnLegacyKeyLogsTheCryptoApiLine) {
    usePinProtected("capi");
    LogCapture log;
    EXPECT_THROW(signer_.signData(data_, user_->thumbprint(), "0000"), InvalidPinException);
    // 2148532331 is 0x8010006B written in decimal: the CryptoAPI path logs the same status as the
    // NCrypt one, in another notation.
    EXPECT_EQ(log.count("WARN", "CryptSetProvParam(PP_SIGNATURE_PIN) -> 2148532331"), 1);
}

TEST_F(SignerWinTest, SoftwareKeyIgnoresAGivenPin) {
    store_.addSoftware("soft", *user_);
    // A software key needs no PIN, so the one given is passed over and the signature is made.
    EXPECT_FALSE(signer_.signData(data_, user_->thumbprint(), "anything").empty());
}

struct PromptCase {
    const char* name;
    // The answers to the prompts of one signature, in turn.
    std::vector<PinAnswer> answers;
    int outcome;  // 0 signed, 1 InvalidPinException, 2 SigningCancelledException
    int asked;    // prompts in all, for two signatures
};

void PrintTo(const PromptCase& c, std::ostream* os) {
    *os << c.name;
}

class PinPromptTest : public SignerWinTest, public testing::WithParamInterface<PromptCase> {};

// A key behind a PIN with none held asks the person; a wrong typed PIN is
// told and asked again; the PIN the key takes is held for the next use.
TEST_P(PinPromptTest, EmptyPinWithNothingHeldAsksThePerson) {
    usePinProtected();
    std::vector<platform::PinAsk> reasons;
    const std::vector<PinAnswer> answers = GetParam().answers;
    // Installed directly, not through prompt_, to record each request's reason; TearDown removes
    // it before its captured locals go.
    signing::CertificatePins::setPrompt([&](const platform::PinRequest& request) {
        EXPECT_EQ(request.certificateId, user_->thumbprint());
        reasons.push_back(request.reason);
        // Each signature's round starts with a question for no PIN.
        static std::size_t next = 0;
        if (request.reason == platform::PinAsk::NoPin) {
            next = 0;
        }
        // Past the case's answers the empty PinAnswer is returned, which in TypedWrongPin ends the
        // round as cancelled.
        return next < answers.size() ? answers[next++] : PinAnswer{};
    });
    LogCapture log;
    for (const bool portal : {false, true}) {
        const auto sign = [&] {
            return portal ? signer_.signDataForPortal(data_, user_->thumbprint(), "")
                          : signer_.signData(data_, user_->thumbprint(), "");
        };
        switch (GetParam().outcome) {
            case 0:
                EXPECT_FALSE(sign().empty());
                break;
            case 1:
                EXPECT_THROW(sign(), InvalidPinException);
                break;
            default:
                EXPECT_THROW(sign(), SigningCancelledException);
                break;
        }
    }
    EXPECT_EQ(static_cast<int>(reasons.size()), GetParam().asked);
    if (GetParam().name == std::string("TypedWrongPin")) {
        EXPECT_EQ(reasons, (std::vector<platform::PinAsk>{
                               platform::PinAsk::NoPin, platform::PinAsk::TypedPinRefused,
                               platform::PinAsk::NoPin, platform::PinAsk::TypedPinRefused}));
    }
    // The smart-card statuses are reported by exception, not logged.
    EXPECT_EQ(log.count("ERROR"), 0);
}

// RightPin asks once and the second signature uses the held PIN; TypedWrongPin asks NoPin then
// TypedPinRefused per signature, 4 in all; WrongThenRight asks twice, then 4321 is held; a
// WRONG_CHV, CHV_BLOCKED or cancel status ends each signature after one question, 2 in all.
INSTANTIATE_TEST_SUITE_P(
    Answers, PinPromptTest,
    testing::Values(
        PromptCase{"RightPin", {{platform::kStatusOk, "4321"}}, 0, 1},
        PromptCase{"TypedWrongPin", {{platform::kStatusOk, "0000"}}, 2, 4},
        PromptCase{"WrongThenRight", {{platform::kStatusOk, "0000"}, {platform::kStatusOk, "4321"}}, 0, 2},
        PromptCase{"WrongChv", {{platform::kScardWWrongChv, ""}}, 1, 2},
        PromptCase{"ChvBlocked", {{platform::kScardWChvBlocked, ""}}, 1, 2},
        PromptCase{"Cancelled", {{platform::kScardWCancelledByUser, ""}}, 2, 2}),
    [](const testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

TEST_F(SignerWinTest, WithNobodyToAskAMissingPinIsToldAsNeeded) {
    usePinProtected();
    // No prompt installed, no PIN held and none given: nobody can be asked.
    EXPECT_THROW(signer_.signData(data_, user_->thumbprint(), ""), PinNeededException);
}

TEST_F(SignerWinTest, WarmUpTellsRightFromWrongAndPassesCancellationOn) {
    usePinProtected();
    LogCapture log;
    // A wrong PIN given to warmUp returns false rather than throwing.
    EXPECT_FALSE(signer_.warmUp(user_->thumbprint(), "0000"));
    EXPECT_THROW(signer_.warmUp(user_->thumbprint(), ""), PinNeededException);
    scriptPrompt(PinAnswer{platform::kScardWCancelledByUser, ""});
    EXPECT_THROW(signer_.warmUp(user_->thumbprint(), ""), SigningCancelledException);
    EXPECT_TRUE(signer_.warmUp(user_->thumbprint(), kPin));
    // Held now: a later use without PIN (the TLS handshake, say) does not ask.
    EXPECT_EQ(signing::CertificatePins::pinFor(user_->thumbprint()), kPin);
    const int asked = promptCalls();
    EXPECT_TRUE(signer_.warmUp(user_->thumbprint(), ""));
    EXPECT_EQ(promptCalls(), asked);
    // An id of no certificate returns false.
    EXPECT_FALSE(signer_.warmUp(std::string(40, 'A'), kPin));
}

// A held PIN the key refuses is dropped: the person is asked, told why, and
// a cancel leaves nothing held, so the next use asks for a PIN afresh.
TEST_F(SignerWinTest, AHeldPinTheKeyNoLongerTakesIsDropped) {
    usePinProtected();
    signing::CertificatePins::give(user_->thumbprint(), "9999");
    scriptPrompt(PinAnswer{platform::kScardWCancelledByUser, ""});
    EXPECT_THROW(signer_.signData(data_, user_->thumbprint(), ""), SigningCancelledException);
    EXPECT_EQ(signing::CertificatePins::pinFor(user_->thumbprint()), std::nullopt);
    EXPECT_THROW(signer_.signData(data_, user_->thumbprint(), ""), SigningCancelledException);
    // First the held PIN is refused and the person is told so; after the cancel nothing is held,
    // so the second signature asks as for no PIN.
    EXPECT_EQ(prompt_->reasons(),
              (std::vector<platform::PinAsk>{platform::PinAsk::KeptPinRefused, platform::PinAsk::NoPin}));
}

TEST_F(SignerWinTest, LegacyKeySignsButCannotMakeThePortalSignature) {
    usePinProtected("capi");
    LogCapture log;
    EXPECT_FALSE(signer_.signData(data_, user_->thumbprint(), kPin).empty());
    // The CAPI key makes signData's CMS, but the portal path has no raw signing for it: it logs
    // its own ERROR and the failed CMS finalisation, and returns empty.
    EXPECT_TRUE(signer_.signDataForPortal(data_, user_->thumbprint(), kPin).empty());
    EXPECT_EQ(
        log.count(
            "ERROR",
            "signDataForPortal: legacy CAPI raw-sign is not implemented; this cert must use CNG/NCrypt."),
        1);
    EXPECT_EQ(log.count("ERROR", "CmsBuilder: CMS_final failed"), 1);
}

TEST_F(SignerWinTest, CertificateWithoutKeyCannotSign) {
    store_.add("nokey", TestPki::pkcs12WithoutKey(*user_));
    LogCapture log;
    // Left out of listings yet found by id: signing fails with one ERROR while getCertificateDer
    // still returns the certificate.
    EXPECT_TRUE(signer_.signData(data_, user_->thumbprint(), "").empty());
    EXPECT_EQ(log.count("ERROR", "SignerWin: no private key for certificate " + user_->thumbprint() +
                                     ": the store holds no key it can sign with for the certificate"),
              1);
    EXPECT_EQ(signer_.getCertificateDer(user_->thumbprint()), user_->der());
}

// A PIN-protected file whose companion holds another file's certificate
// (its own key beside it) is not listed with it: one id is one entry, the
// file that holds the key, whichever name comes first. One WARN names the
// companion and says how to write the right one, and the store's later
// reads do not repeat it.
TEST_F(SignerWinTest, ACompanionHoldingAnotherFilesCertificateIsNotListedForItsFile) {
    struct Case {
        const char* own;
        const char* withCompanion;
    };
    // Both name orders, own file first or companion first, must give the same single entry.
    const std::vector<Case> cases = {{"a-own", "b-companion"}, {"b-own", "a-companion"}};
    test::CertificateSpec otherSpec;
    otherSpec.commonName = "Друг Човек";
    const TestIdentity other = pki_->issue(otherSpec);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own);
        // A fresh home and folder per case; the fixture's signer_ lists this folder, so the store
        // is found anew at each listing.
        const IsolatedHome home;
        const CertStoreFolder folder;
        folder.addSoftware(c.own, *user_);
        folder.addExported(c.withCompanion, other, kPin);
        folder.addCompanion(c.withCompanion, ".crt", *user_, CertStoreFolder::Encoding::Pem);
        const std::string companionFile = folder.path() + "/" + c.withCompanion;

        LogCapture log;
        // Two reads give the same entry each time, and the warning is given only once.
        for (int read = 0; read < 2; ++read) {
            const auto list = signer_.listCertificates();
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0].id, user_->thumbprint());
            EXPECT_EQ(list[0].storeFile, std::string(c.own) + ".p12");
        }
        // It signs with the key of its own file, asking for no PIN.
        scriptPrompt(PinAnswer{platform::kScardWCancelledByUser, ""});
        const Bytes signature = signer_.signData(data_, user_->thumbprint(), "");
        EXPECT_FALSE(signature.empty());
        EXPECT_EQ(promptCalls(), 0);
        EXPECT_EQ(log.count("WARN", "CertStore: " + companionFile + ".crt holds the certificate " +
                                        user_->thumbprint() + " of " + folder.path() + "/" + c.own +
                                        ".p12, another file of the store, so it is not listed for " +
                                        companionFile +
                                        ".p12; write its own certificates there: openssl "
                                        "pkcs12 -in " +
                                        companionFile + ".p12 -nokeys -out " + companionFile + ".crt"),
                  1);
        // The only warning of both reads.
        EXPECT_EQ(log.count("WARN"), 1);
    }
}

// A file that holds the certificate without its key, named before or after
// the export that holds the key behind its PIN: the certificate is offered
// with the export's key, and signs with its PIN.
TEST_F(SignerWinTest, ACertificateWithoutItsKeyElsewhereLeavesTheKeysFileServing) {
    // The keyless file named before and after m-export.
    for (const char* keyless : {"a-nokey", "z-nokey"}) {
        SCOPED_TRACE(keyless);
        const IsolatedHome home;
        const CertStoreFolder folder;
        folder.addExported("m-export", *user_, kPin);
        folder.addCompanion("m-export", ".crt", *user_, CertStoreFolder::Encoding::Pem);
        folder.add(keyless, TestPki::pkcs12WithoutKey(*user_));

        const auto list = signer_.listCertificates();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].id, user_->thumbprint());
        EXPECT_EQ(list[0].storeFile, "m-export.p12");
        // The signature needs kPin, so the key came from the export, not from the keyless file.
        const auto parsed = DetachedCms::parse(signer_.signData(data_, user_->thumbprint(), kPin));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(parsed->verify(data_, pki_->trustStore().get()));
    }
}

}  // namespace
}  // namespace velk::signing
