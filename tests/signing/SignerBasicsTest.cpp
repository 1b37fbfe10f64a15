/*
 * Tests the signing layer's small pieces: hex text in both directions, the fixed messages of the
 * PIN and cancellation exceptions, the ISigner default for portal signatures, and the factory's
 * choice of signer. Each factory case runs under IsolatedHome with one software identity added to
 * the certificate store folder. It sets VELK_PKCS11_MODULE as the case says and checks which
 * signer comes back and that the stored identity is listed. It also checks what the log says about
 * the module. Every module path points nowhere, so a card signer's load fails with one ERROR while
 * the store still lists.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/signing/HexText.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/signers/ISigner.h"
#include "infrastructure/signing/signers/SignerCardAndStore.h"
#include "infrastructure/signing/signers/SignerFactory.h"
#include "infrastructure/signing/signers/SignerWin.h"
#include "infrastructure/signing/signers/SigningCancelledException.h"
#include "support/CertStoreFolder.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::signing {
namespace {

using test::IsolatedHome;
using test::LogCapture;
using test::ScopedEnv;

// An empty expected means the whole text is refused. "ABCDEFGH" yields nothing because of its G,
// while "ABCDE" keeps two pairs and drops only the odd fifth digit.
struct HexDecodeCase {
    std::string text;
    Bytes expected;
};

class HexDecodeTest : public testing::TestWithParam<HexDecodeCase> {};

TEST_P(HexDecodeTest, DecodesPairsOrNothing) {
    EXPECT_EQ(hexDecode(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexDecodeTest,
                         testing::Values(HexDecodeCase{"", {}}, HexDecodeCase{"00fF", {0x00, 0xFF}},
                                         HexDecodeCase{"aBcD", {0xAB, 0xCD}},
                                         HexDecodeCase{"ABCDE", {0xAB, 0xCD}},  // fifth digit ignored
                                         HexDecodeCase{"A", {}}, HexDecodeCase{"AB CD", {}},
                                         HexDecodeCase{"AB:CD", {}}, HexDecodeCase{"ABCG", {}},
                                         HexDecodeCase{"ABCDEFGH", {}}));

// Each byte becomes two upper-case digits, high half first: 0xA5 gives "A5". The round trip shows
// that lower-case input decodes while the encoding comes back upper-case.
TEST(HexEncodeTest, WritesUpperCaseDigitsHighHalfFirst) {
    EXPECT_EQ(hexEncode({}), "");
    EXPECT_EQ(hexEncode({0x00, 0x0F, 0xA5, 0xFF}), "000FA5FF");
    EXPECT_EQ(hexEncode(hexDecode("deadbeef")), "DEADBEEF");
}

// Both exceptions are caught through std::exception, so what() must give the fixed text through
// the standard base. STREQ compares it byte for byte.
TEST(SignerExceptionsTest, CarryTheirFixedMessageAsStandardExceptions) {
    try {
        throw InvalidPinException();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Грешен PIN код.");
    }
    try {
        throw SigningCancelledException();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Подписването беше отказано.");
    }
}

// A signer that keeps the interface's signDataForPortal.
class EchoSigner : public ISigner {
public:
    std::vector<CertificateInfo> listCertificates() override { return {}; }
    // Appends the id and the pin to the data, so a swapped or dropped argument in the default's
    // forwarding gives a different result. {1,2,3} with "id" and "pin" gives
    // 1,2,3,'i','d','p','i','n'.
    Bytes signData(const Bytes& data, const std::string& id, const std::string& pin) override {
        Bytes out = data;
        out.insert(out.end(), id.begin(), id.end());
        out.insert(out.end(), pin.begin(), pin.end());
        return out;
    }
    bool warmUp(const std::string&, const std::string&) override { return true; }
    Bytes getCertificateDer(const std::string&) override { return {}; }
};

TEST(ISignerTest, PortalSignatureDefaultsToSignData) {
    EchoSigner signer;
    const Bytes data{1, 2, 3};
    EXPECT_EQ(signer.signDataForPortal(data, "id", "pin"), signer.signData(data, "id", "pin"));
}

// expectCard picks SignerCardAndStore over SignerWin. expectedFactoryLines counts the INFO line
// naming the variable's module, which appears only when the kind reads the variable.
struct FactoryCase {
    const char* name;
    SignerKind kind;
    std::optional<std::string> env;
    bool expectCard;
    int expectedFactoryLines;
};

// Makes gtest name a failing case by its name rather than by its raw bytes.
void PrintTo(const FactoryCase& c, std::ostream* os) {
    *os << c.name;
}

class SignerFactoryTest : public testing::TestWithParam<FactoryCase> {
protected:
    IsolatedHome home_;
};

// The store's files serve in every case; a module (asked for, or named by the
// variable) adds the card beside them.
TEST_P(SignerFactoryTest, ChoosesTheSignerByKindAndEnvironment) {
    const FactoryCase& c = GetParam();
    // nullopt leaves the variable unset. An empty value counts as unset too, as AutoEmpty expects
    // no card.
    ScopedEnv env("VELK_PKCS11_MODULE", c.env);
    const test::TestPki pki;
    const test::TestIdentity inFile = pki.issue();
    test::CertStoreFolder().addSoftware("person", inFile);
    LogCapture log;
    const std::unique_ptr<ISigner> signer = SignerFactory::create(c.kind, "/nonexistent/given-module.so");
    // In each case exactly one of the two casts succeeds.
    EXPECT_EQ(dynamic_cast<SignerCardAndStore*>(signer.get()) != nullptr, c.expectCard);
    EXPECT_EQ(dynamic_cast<SignerWin*>(signer.get()) != nullptr, !c.expectCard);
    const std::vector<CertificateInfo> listed = signer->listCertificates();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, inFile.thumbprint());
    EXPECT_EQ(log.count("INFO",
                        "SignerFactory: VELK_PKCS11_MODULE set, using PKCS#11 signer "
                        "(/nonexistent/env-module.so)"),
              c.expectedFactoryLines);
    // The module actually tried is the given one for Pkcs11, the variable's otherwise.
    const std::string tried =
        c.kind == SignerKind::Pkcs11 ? "/nonexistent/given-module.so" : "/nonexistent/env-module.so";
    // Only a card signer tries a module. Pkcs11 tries the given path even with the variable set.
    EXPECT_EQ(log.count("ERROR", "SignerPkcs11: failed to load " + tried), c.expectCard ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignerFactoryTest,
    testing::Values(
        FactoryCase{"AutoUnset", SignerKind::Auto, std::nullopt, false, 0},
        FactoryCase{"AutoEmpty", SignerKind::Auto, "", false, 0},
        FactoryCase{"AutoSet", SignerKind::Auto, "/nonexistent/env-module.so", true, 1},
        FactoryCase{"Pkcs11IgnoresEnv", SignerKind::Pkcs11, "/nonexistent/env-module.so", true, 0},
        FactoryCase{"UnknownKindIsAuto", static_cast<SignerKind>(7), "/nonexistent/env-module.so", true, 1}),
    [](const testing::TestParamInfo<FactoryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::signing
