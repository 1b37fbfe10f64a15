// A person exports their certificate again with a new password and keeps the
// old file: a.p12 and b.p12 hold one certificate's key, each behind its own
// PIN, each with its companion made by the README's command. The store lists
// the certificate once and says once, at INFO, that both files hold it;
// either PIN signs and logs in with it, in a fresh home each; once a file
// took the PIN, the next start with the PIN kept asks for none; a PIN
// neither file takes is told as wrong. The files are written at test time
// by openssl and by Java's keytool.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "fakes/LoopbackHosts.h"
#include "infrastructure/http/HttpClient.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/signers/SignerWin.h"
#include "platform/OpenSslPtr.h"
#include "support/CertStoreFolder.h"
#include "support/DetachedCms.h"
#include "support/LogCapture.h"
#include "support/ScriptedPinPrompt.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "support/ToolRun.h"

namespace velk::signing {
namespace {

using test::CertStoreFolder;
using test::LogCapture;
using test::TestIdentity;

constexpr const char* kKeytool = "/usr/lib/jvm/default-java/bin/keytool";
constexpr const char* kLoginUrl = "https://login.nra.bg/auth/login/qes";

// How the two exports were written.
enum class Writer { Openssl, Keytool, Certtool };

struct ReExportCase {
    const char* name;
    Writer writer;
    std::string oldPin;  // a.p12's
    std::string newPin;  // b.p12's
};

void PrintTo(const ReExportCase& c, std::ostream* os) {
    *os << c.name;
}

class StoreReExportTest : public testing::TestWithParam<ReExportCase> {
protected:
    void SetUp() override {
        login_.on("GET", "/auth/login/qes", test::Reply::text(200, "welcome"));
        test::CertificateSpec spec;
        spec.commonName = "Иван Петров КЕП";
        identity_ = hosts_.pki().issue(spec);
        for (const auto& [name, pin] :
             {std::pair{"a", GetParam().oldPin}, std::pair{"b", GetParam().newPin}}) {
            exportAs(name, pin);
            // The companion as the README tells, with the file's own PIN.
            ASSERT_EQ(folder_.extractCompanion(name, pin), 0) << name;
        }
    }

    void exportAs(const std::string& name, const std::string& pin) const {
        const std::string out = folder_.path() + "/" + name + ".p12";
        std::vector<std::string> argv;
        switch (GetParam().writer) {
            case Writer::Openssl:
                folder_.addExported(name, identity_, pin);
                return;
            case Writer::Keytool: {
                // keytool takes the entry from another keystore, as a person
                // moves a certificate between Java keystores.
                const std::string source = home_.dir().sub(name + "-source.p12");
                folder_.addExported(name + "-source", identity_, "source-pass");
                std::filesystem::rename(folder_.path() + "/" + name + "-source.p12", source);
                argv = {kKeytool,      "-importkeystore", "-noprompt", "-srckeystore",
                        source,        "-srcstoretype",   "PKCS12",    "-srcstorepass",
                        "source-pass", "-destkeystore",   out,         "-deststoretype",
                        "PKCS12",      "-deststorepass",  pin};
                break;
            }
            case Writer::Certtool: {
                const std::string key = home_.dir().sub("key.pem");
                const std::string certificate = home_.dir().sub("certificate.pem");
                const platform::BioPtr keyOut(BIO_new_file(key.c_str(), "wb"));
                const platform::BioPtr certificateOut(BIO_new_file(certificate.c_str(), "wb"));
                ASSERT_TRUE(keyOut && PEM_write_bio_PrivateKey(keyOut.get(), identity_.key.get(), nullptr,
                                                               nullptr, 0, nullptr, nullptr) == 1);
                ASSERT_TRUE(certificateOut &&
                            PEM_write_bio_X509(certificateOut.get(), identity_.certificate.get()) == 1);
                argv = {"/usr/bin/certtool",
                        "--to-p12",
                        "--load-privkey",
                        key,
                        "--load-certificate",
                        certificate,
                        "--p12-name",
                        "user",
                        "--outder",
                        "--outfile",
                        out,
                        "--password",
                        pin};
                break;
            }
        }
        const test::ToolRun ran = test::runTool(
            argv, {"PATH=/usr/bin:/bin", "HOME=" + home_.dir().str(), "LC_ALL=C"}, std::chrono::seconds(300));
        ASSERT_TRUE(ran.succeeded()) << ran.describe() << ran.out;
    }

    std::string file(const std::string& name) const { return folder_.path() + "/" + name + ".p12"; }

    void expectSigned(const Bytes& cms) const {
        const auto parsed = test::DetachedCms::parse(cms);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(parsed->verify(data_, hosts_.pki().trustStore().get()));
        EXPECT_EQ(parsed->firstCertificateDer(), identity_.der());
    }

    // A login with the certificate, as the portal session makes it.
    void expectLogsIn() {
        const std::size_t before = login_.requestsTo("/auth/login/qes").size();
        const auto response =
            core::infra::http::HttpClient::forPortal(identity_.thumbprint(), "")->get(kLoginUrl, {});
        EXPECT_EQ(response.error, "");
        EXPECT_EQ(response.status, 200);
        const auto seen = login_.requestsTo("/auth/login/qes");
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_NE(seen.back().clientCertSubject.find("CN=Иван Петров КЕП"), std::string::npos)
            << seen.back().clientCertSubject;
    }

    std::vector<CertificateInfo> listedOnce() {
        std::vector<CertificateInfo> list = signer_.listCertificates();
        EXPECT_EQ(list.size(), 1u);
        if (!list.empty()) {
            EXPECT_EQ(list.front().id, identity_.thumbprint());
        }
        return list;
    }

    test::IsolatedHome home_;
    const CertStoreFolder folder_;
    test::LoopbackHosts hosts_;
    test::TestServer& login_ = hosts_.add("login.nra.bg", true);
    TestIdentity identity_;
    SignerWin signer_;
    const Bytes data_{'d', 'a', 't', 'a'};
    test::CountedPinPrompt prompt_;
};

TEST_P(StoreReExportTest, EitherPinSignsAndLogsInWithTheOneEntry) {
    // Each PIN in a home of its own: the first file tried is no help to it.
    for (const auto& [pin, took] : {std::pair{GetParam().newPin, "b"}, std::pair{GetParam().oldPin, "a"}}) {
        SCOPED_TRACE(took);
        signing::CertificatePins::clear();
        const test::IsolatedHome home;
        const CertStoreFolder folder;
        for (const std::string name : {"a", "b"}) {
            for (const char* extension : {".p12", ".crt"}) {
                std::filesystem::copy_file(folder_.path() + "/" + name + extension,
                                           folder.path() + "/" + name + extension);
            }
        }
        const std::string a = folder.path() + "/a.p12";
        const std::string b = folder.path() + "/b.p12";

        LogCapture log;
        ASSERT_EQ(listedOnce().size(), 1u);
        EXPECT_EQ(listedOnce().front().storeFile, "a.p12");
        EXPECT_THROW(signer_.signData(data_, identity_.thumbprint(), "0000000"), InvalidPinException);
        EXPECT_EQ(signing::CertificatePins::pinFor(identity_.thumbprint()), std::nullopt);

        expectSigned(signer_.signData(data_, identity_.thumbprint(), pin));
        EXPECT_EQ(signing::CertificatePins::keyFileOf(identity_.thumbprint()),
                  folder.path() + "/" + took + ".p12");
        // The file that took the PIN serves: the portal signature and the
        // login ask for nothing more.
        expectSigned(signer_.signDataForPortal(data_, identity_.thumbprint(), ""));
        expectLogsIn();
        EXPECT_EQ(listedOnce().front().storeFile, std::string(took) + ".p12");
        EXPECT_EQ(prompt_.asked(), 0);

        // Nothing is wrong: one INFO line, no advice to write a companion,
        // no file named another file's.
        EXPECT_EQ(log.count("INFO", "CertStore: the same certificate " + identity_.thumbprint() + " is in " +
                                        a + " and " + b + "; it is listed once"),
                  1);
        // The one WARN is the provider's for the wrong PIN.
        EXPECT_EQ(log.count("WARN", "NCryptSetProperty(NCRYPT_PIN_PROPERTY) -> 0x8010006B"), 1);
        EXPECT_EQ(log.count("WARN"), 1);
        for (const std::string& line : log.stop()) {
            EXPECT_EQ(line.find(".crt"), std::string::npos) << line;
            EXPECT_EQ(line.find("openssl"), std::string::npos) << line;
        }
    }
}

// Another start of the agent with the PIN kept: whichever of its uses comes
// first, the kept PIN reaches the file that takes it, and no PIN is asked.
TEST_P(StoreReExportTest, AfterARestartTheKeptPinAsksForNone) {
    const std::string kept = GetParam().newPin;
    expectSigned(signer_.signData(data_, identity_.thumbprint(), kept));
    EXPECT_EQ(signing::CertificatePins::keyFileOf(identity_.thumbprint()), file("b"));

    // The next process: the provider knows nothing, the kept PIN is handed
    // to the key (the login's check of it, a filing's signature) ...
    signing::CertificatePins::clear();
    SignerWin restarted;
    EXPECT_TRUE(restarted.warmUp(identity_.thumbprint(), kept));
    expectLogsIn();
    expectSigned(restarted.signDataForPortal(data_, identity_.thumbprint(), ""));

    // ... or first reaches the TLS handshake through the provider's cache.
    signing::CertificatePins::clear();
    signing::CertificatePins::give(identity_.thumbprint(), kept);
    expectLogsIn();
    EXPECT_EQ(signing::CertificatePins::keyFileOf(identity_.thumbprint()), file("b"));
    expectSigned(SignerWin().signData(data_, identity_.thumbprint(), ""));
    EXPECT_EQ(prompt_.asked(), 0);
}

// A PIN no file takes: a signature and a login are refused as with one file
// (the login asks the person, told why, who cancels here).
TEST_P(StoreReExportTest, APinNeitherFileTakesIsWrong) {
    EXPECT_THROW(signer_.signDataForPortal(data_, identity_.thumbprint(), "9999999"), InvalidPinException);
    signing::CertificatePins::give(identity_.thumbprint(), "9999999");
    const auto response =
        core::infra::http::HttpClient::forPortal(identity_.thumbprint(), "")->get(kLoginUrl, {});
    EXPECT_NE(response.error, "");
    EXPECT_EQ(response.keyPinRefusal, core::infra::http::KeyPinRefusal::Cancelled);
    EXPECT_EQ(prompt_.asked(), 1);
    EXPECT_TRUE(login_.requestsTo("/auth/login/qes").empty());
    EXPECT_EQ(signing::CertificatePins::pinFor(identity_.thumbprint()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Writers, StoreReExportTest,
                         // openssl names each key by its certificate's SHA-1, GnuTLS by its
                         // public key info's, keytool by a time. keytool asks for six characters
                         // at least.
                         testing::Values(ReExportCase{"openssl", Writer::Openssl, "4711", "5822"},
                                         ReExportCase{"keytool", Writer::Keytool, "471100", "582200"},
                                         ReExportCase{"certtool", Writer::Certtool, "4711", "5822"}),
                         [](const testing::TestParamInfo<ReExportCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velk::signing
