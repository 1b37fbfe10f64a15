// The agent's signatures as a Java server with Bouncy Castle verifies them:
// CMSSignedData over the detached content with JcaSimpleSignerInfoVerifierBuilder,
// which, unlike OpenSSL, refuses a signing time outside the signer
// certificate's validity. The holders' certificates are as tight as real ones
// get at the ends of their lives (issued two minutes ago, expiring within the
// hour), and the signers run in Sofia's time zone, so a signing time that is
// off by a time-zone offset is refused. Every signature is written into one
// folder and checked by a single JVM run (java/BouncyCastleCmsCheck.java).
#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <openssl/cms.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/HexText.h"
#include "infrastructure/signing/signers/SignerPkcs11.h"
#include "infrastructure/signing/signers/SignerWin.h"
#include "support/CertStoreFolder.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "support/ToolRun.h"

namespace velk::signing {
namespace {

using test::TestIdentity;

// The store signer's plain signature has no signed attributes; the other
// three go through the CMS builder with signingCertificateV2.
enum class Route { StorePortal, StorePlain, TokenPortal, TokenPlain };
enum class Holder { IssuedMinutesAgo, ExpiresWithinTheHour, NotYetValid };
enum class Change { None, ContentByte, SignatureByte };
enum class Verdict { Accepted, DigestMismatch, SignatureMismatch, NotValidAtSigningTime };

struct SignatureCase {
    Route route;
    Holder holder;
    Change change;
    Verdict verdict;
};

std::string caseName(const SignatureCase& c) {
    static const char* const routes[] = {"StoreSignDataForPortal", "StoreSignData", "Pkcs11SignDataForPortal",
                                         "Pkcs11SignData"};
    static const char* const holders[] = {"IssuedMinutesAgo", "ExpiresWithinTheHour", "NotYetValid"};
    static const char* const changes[] = {"", "_ContentChanged", "_SignatureByteFlipped"};
    return std::string(routes[static_cast<int>(c.route)]) + "_" + holders[static_cast<int>(c.holder)] +
           changes[static_cast<int>(c.change)];
}

void PrintTo(const SignatureCase& c, std::ostream* os) {
    *os << caseName(c);
}

using R = Route;
using H = Holder;
using C = Change;
using V = Verdict;
const SignatureCase kCases[] = {
    {R::StorePortal, H::IssuedMinutesAgo, C::None, V::Accepted},
    {R::StorePortal, H::ExpiresWithinTheHour, C::None, V::Accepted},
    {R::StorePortal, H::IssuedMinutesAgo, C::ContentByte, V::DigestMismatch},
    {R::StorePortal, H::IssuedMinutesAgo, C::SignatureByte, V::SignatureMismatch},
    {R::StorePlain, H::IssuedMinutesAgo, C::None, V::Accepted},
    {R::StorePlain, H::ExpiresWithinTheHour, C::None, V::Accepted},
    {R::StorePlain, H::IssuedMinutesAgo, C::ContentByte, V::SignatureMismatch},
    {R::StorePlain, H::IssuedMinutesAgo, C::SignatureByte, V::SignatureMismatch},
    {R::TokenPortal, H::IssuedMinutesAgo, C::None, V::Accepted},
    {R::TokenPortal, H::ExpiresWithinTheHour, C::None, V::Accepted},
    {R::TokenPortal, H::IssuedMinutesAgo, C::ContentByte, V::DigestMismatch},
    {R::TokenPortal, H::IssuedMinutesAgo, C::SignatureByte, V::SignatureMismatch},
    {R::TokenPlain, H::IssuedMinutesAgo, C::None, V::Accepted},
    {R::TokenPlain, H::ExpiresWithinTheHour, C::None, V::Accepted},
    {R::TokenPlain, H::IssuedMinutesAgo, C::ContentByte, V::DigestMismatch},
    {R::TokenPlain, H::IssuedMinutesAgo, C::SignatureByte, V::SignatureMismatch},
    // The checker enforces the validity at the signing time: a certificate
    // that begins tomorrow does not sign today.
    {R::StorePortal, H::NotYetValid, C::None, V::NotValidAtSigningTime},
    {R::TokenPlain, H::NotYetValid, C::None, V::NotValidAtSigningTime},
};

// What the checker says when it refuses, per verdict.
std::string refusalText(Verdict verdict) {
    switch (verdict) {
        case Verdict::DigestMismatch:
            return "CMSSignerDigestMismatchException";
        case Verdict::SignatureMismatch:
            return "signature does not verify";
        case Verdict::NotValidAtSigningTime:
            return "CMSVerifierCertificateNotValidException";
        case Verdict::Accepted:
            break;
    }
    return {};
}

// A declaration as the portal gets it: Cyrillic in windows-1251, CRLF, a NUL.
Bytes declarationBytes() {
    Bytes data;
    const std::string line = "EMPL2021|\xC8\xE2\xE0\xED \xCF\xE5\xF2\xF0\xEE\xE2|1234.56\r\n";
    for (int i = 0; i < 40; ++i) {
        data.insert(data.end(), line.begin(), line.end());
    }
    data.push_back(0x00);
    return data;
}

Bytes sha256(const Bytes& bytes) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// The same signature with one byte in the middle of its RSA signature value
// flipped; empty when the value cannot be found.
Bytes withSignatureByteFlipped(const Bytes& der) {
    const unsigned char* p = der.data();
    platform::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    STACK_OF(CMS_SignerInfo)* infos = cms ? CMS_get0_SignerInfos(cms.get()) : nullptr;
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) < 1) {
        return {};
    }
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(sk_CMS_SignerInfo_value(infos, 0));
    const unsigned char* begin = ASN1_STRING_get0_data(value);
    const int length = ASN1_STRING_length(value);
    const auto at = std::search(der.begin(), der.end(), begin, begin + length);
    if (length == 0 || at == der.end()) {
        return {};
    }
    Bytes changed = der;
    changed[static_cast<std::size_t>(at - der.begin() + length / 2)] ^= 0x01;
    return changed;
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What the test knows of one signature, and what the checker said of it.
struct Outcome {
    std::string signerCertSha256;  // of the certificate that signed
    std::time_t signedFrom = 0;    // the clock just before and just after the signer ran
    std::time_t signedUntil = 0;
    std::map<std::string, std::string> fields;  // the checker's verdict
    std::string line;                           // the same as the checker wrote it
};

// Signs every case with the agent's real signers, then runs the checker once.
class SignatureRun {
public:
    SignatureRun() {
        {
            // The accountant's clock is in Sofia; the signing time is UTC all the same.
            const test::ScopedEnv timeZone("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4");
            tzset();
            sign();
        }
        tzset();
        signing::CertificatePins::clear();
        check();
    }

    std::map<std::string, Outcome> outcomes;
    std::string failure;  // why the run itself went wrong, if it did

private:
    void sign() {
        const test::IsolatedHome home;
        const test::TestPki pki;
        constexpr long kDay = 24L * 3600;
        const auto validity = [&pki](long notBefore, long notAfter) {
            test::CertificateSpec spec;
            spec.notBeforeSecondsFromNow = notBefore;
            spec.notAfterSecondsFromNow = notAfter;
            return pki.issue(spec);
        };
        const std::map<Holder, TestIdentity> holders = {
            {Holder::IssuedMinutesAgo, validity(-120, 2 * 365 * kDay)},
            {Holder::ExpiresWithinTheHour, validity(-2 * 365 * kDay, 3600)},
            {Holder::NotYetValid, validity(kDay, 2 * 365 * kDay)}};
        const auto ckaId = [](Holder holder) { return Bytes{static_cast<std::uint8_t>(1 + int(holder))}; };

        const std::string pin = "2468";
        const test::CertStoreFolder store;
        test::SoftHsmToken token("VELK BC", pin);
        for (const auto& [holder, identity] : holders) {
            store.addPinProtected("holder" + std::to_string(int(holder)), identity, pin);
            token.addIdentity(identity, ckaId(holder));
        }
        SignerWin storeSigner;
        SignerPkcs11 tokenSigner(test::SoftHsmToken::modulePath());

        const Bytes data = declarationBytes();
        for (const SignatureCase& c : kCases) {
            const TestIdentity& identity = holders.at(c.holder);
            const std::string tokenId = token.certificateId(ckaId(c.holder));
            Outcome outcome;
            outcome.signerCertSha256 = hexEncode(sha256(identity.der()));
            outcome.signedFrom = std::time(nullptr);
            Bytes cms;
            switch (c.route) {
                case Route::StorePortal:
                    cms = storeSigner.signDataForPortal(data, identity.thumbprint(), pin);
                    break;
                case Route::StorePlain:
                    cms = storeSigner.signData(data, identity.thumbprint(), pin);
                    break;
                case Route::TokenPortal:
                    cms = tokenSigner.signDataForPortal(data, tokenId, pin);
                    break;
                case Route::TokenPlain:
                    cms = tokenSigner.signData(data, tokenId, pin);
                    break;
            }
            outcome.signedUntil = std::time(nullptr);
            if (cms.empty()) {
                failure += caseName(c) + ": the signer made no signature; ";
                continue;
            }
            Bytes content = data;
            if (c.change == Change::ContentByte) {
                content[content.size() / 2] ^= 0x01;
            } else if (c.change == Change::SignatureByte) {
                cms = withSignatureByteFlipped(cms);
                if (cms.empty()) {
                    failure += caseName(c) + ": no signature value to flip; ";
                    continue;
                }
            }
            writeFile(folder_.sub(caseName(c) + ".p7s"), cms);
            writeFile(folder_.sub(caseName(c) + ".bin"), content);
            outcomes[caseName(c)] = std::move(outcome);
        }
    }

    void check() {
        // Tiered compilation stopped early and no performance-data file: a
        // short run starts faster.
        const test::ToolRun run =
            test::runTool({VELK_TEST_JAVA, "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-XX:-UsePerfData",
                           "-cp", VELK_BC_CHECK_CLASSPATH, "BouncyCastleCmsCheck", folder_.str()},
                          {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, std::chrono::seconds(240));
        if (!run.succeeded()) {
            failure += "the Bouncy Castle checker failed: " + run.describe();
            return;
        }
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string name;
            std::getline(fields, name, '\t');
            const auto it = outcomes.find(name);
            if (it == outcomes.end()) {
                continue;
            }
            for (std::string field; std::getline(fields, field, '\t');) {
                const auto eq = field.find('=');
                it->second.fields[field.substr(0, eq)] = eq == std::string::npos ? "" : field.substr(eq + 1);
            }
            it->second.line = line;
        }
    }

    test::TempDir folder_;
};

class BouncyCastleVerificationTest : public testing::TestWithParam<SignatureCase> {
protected:
    // One run for the whole program: a JVM start costs more than all the
    // signatures together.
    static const SignatureRun& run() {
        static const SignatureRun instance;
        return instance;
    }

    // Null when the case has no verdict (the reason is reported).
    static const Outcome* outcome() {
        const SignatureRun& all = run();
        EXPECT_EQ(all.failure, "");
        const auto it = all.outcomes.find(caseName(GetParam()));
        if (it == all.outcomes.end() || it->second.fields.empty()) {
            ADD_FAILURE() << "the checker said nothing of this signature";
            return nullptr;
        }
        return &it->second;
    }

    static std::string field(const Outcome& outcome, const std::string& key) {
        const auto it = outcome.fields.find(key);
        return it != outcome.fields.end() ? it->second : "<missing>";
    }
};

TEST_P(BouncyCastleVerificationTest, VerdictIsTheExpectedOne) {
    const SignatureCase& c = GetParam();
    const Outcome* o = outcome();
    ASSERT_TRUE(o);
    SCOPED_TRACE("Bouncy Castle: " + o->line);
    if (c.verdict != Verdict::Accepted) {
        EXPECT_EQ(field(*o, "verified"), "false");
        EXPECT_NE(field(*o, "error").find(refusalText(c.verdict)), std::string::npos);
        return;
    }
    EXPECT_EQ(field(*o, "verified"), "true");
    EXPECT_EQ(field(*o, "signers"), "1");
    EXPECT_EQ(field(*o, "certificates"), "1");
    EXPECT_EQ(field(*o, "detached"), "true");
    EXPECT_EQ(field(*o, "signerCertSha256"), o->signerCertSha256);
    if (c.route == Route::StorePlain) {
        EXPECT_EQ(field(*o, "signedAttributes"), "0");
        EXPECT_EQ(field(*o, "signingCertificateV2"), "absent");
        return;
    }
    // content type, signing time, message digest, signingCertificateV2
    EXPECT_EQ(field(*o, "signedAttributes"), "4");
    EXPECT_EQ(field(*o, "signingCertificateV2"), "matches");
    const std::string text = field(*o, "signingTime");
    long long signingTime = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), signingTime);
    ASSERT_TRUE(error == std::errc() && end == text.data() + text.size()) << text;
    EXPECT_GE(signingTime, o->signedFrom) << "the signing time is before the signing";
    EXPECT_LE(signingTime, o->signedUntil) << "the signing time is after the signing";
}

INSTANTIATE_TEST_SUITE_P(AgentSignatures, BouncyCastleVerificationTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SignatureCase>& info) {
                             return caseName(info.param);
                         });

}  // namespace
}  // namespace velk::signing
