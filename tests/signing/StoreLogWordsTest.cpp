// What the store's log tells a person about the files they put there, tried
// as the person would: a command it gives is pasted into /bin/sh in the
// store folder and does what it says, also for names with blanks, Cyrillic
// letters and shell characters; a file that is no PKCS#12 file is told by
// its cause, once; an Ed25519 key behind a PIN is told as a key the agent
// cannot sign with, in the listing, a signature and a login alike.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TextUtils.h"
#include "fakes/LoopbackHosts.h"
#include "infrastructure/http/HttpClient.h"
#include "infrastructure/portal/ClientKeyWords.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/KeyPinCheck.h"
#include "infrastructure/signing/signers/SignerWin.h"
#include "infrastructure/signing/signers/UnusableKeyException.h"
#include "support/CertStoreFolder.h"
#include "support/FileText.h"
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

constexpr const char* kPin = "4711";

// A tool's run in dir, with the test's own home: it must succeed.
void runIn(const std::string& dir, const std::string& script, const std::string& home) {
    const test::ToolRun ran =
        test::runTool({"/bin/sh", "-c", "cd \"$0\" && " + script, dir},
                      {"PATH=/usr/bin:/bin", "HOME=" + home, "LC_ALL=C.UTF-8"}, std::chrono::seconds(120));
    ASSERT_TRUE(ran.succeeded()) << script << "\n" << ran.describe() << ran.out;
}

// The command a WARN line gives, from its "openssl" or "mv" on.
std::string commandIn(const std::string& line) {
    for (const char* start : {"mv ", "openssl "}) {
        if (const std::size_t at = line.find(start); at != std::string::npos) {
            return line.substr(at);
        }
    }
    ADD_FAILURE() << "no command in " << line;
    return "false";
}

class StoreLogWordsTest : public testing::Test {
protected:
    std::vector<CertificateInfo> listed() { return signer_.listCertificates(); }

    test::IsolatedHome home_;
    test::TestPki pki_;
    SignerWin signer_;
    test::CountedPinPrompt prompt_;
};

// A store folder, and files in it, named as people name them: each command
// the log gives, pasted as it stands, writes the companion it names, and the
// file is listed then. Nothing the names hold runs.
TEST_F(StoreLogWordsTest, TheCommandsTheLogGivesWorkWhenPasted) {
    const std::string folderName = "Моите сертификати $HOME `touch ran` 'и още'";
    const test::ScopedEnv storeDir("VELK_CERT_STORE_DIR", home_.dir().sub(folderName));
    const CertStoreFolder folder;
    const std::vector<std::string> names = {"Иван Петров КЕП 2026", "it's $(touch ran) ; * & \"x\"",
                                            "-a name with a dash"};
    std::vector<std::string> ids;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const TestIdentity identity = pki_.issue();
        folder.addExported(name, identity, kPin);
        ids.push_back(identity.thumbprint());

        LogCapture log;
        EXPECT_EQ(listed().size(), ids.size() - 1);
        const std::vector<std::string> lines = log.stop();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[WARN ] CertStore: the certificates in " + folder.path() + "/" + name +
                                ".p12 are encrypted with its PIN"),
                  std::string::npos)
            << lines[0];
        ASSERT_NO_FATAL_FAILURE(
            runIn(folder.path(), commandIn(lines[0]) + " -passin pass:" + kPin, home_.dir().str()));
        EXPECT_TRUE(std::filesystem::exists(folder.path() + "/" + name + ".crt"));
    }
    std::vector<std::string> listedIds;
    for (const CertificateInfo& info : listed()) {
        listedIds.push_back(info.id);
    }
    std::sort(ids.begin(), ids.end());
    std::sort(listedIds.begin(), listedIds.end());
    EXPECT_EQ(listedIds, ids);
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/ran"));
    EXPECT_FALSE(std::filesystem::exists(home_.dir().sub("ran")));
}

// A file that is no PKCS#12 file, beside a good one, is told by its cause
// in one WARN line for as long as it stays as it is; the good one is listed.
// The file's base64 text is given the command that decodes it into its
// place, keeping the text beside it: pasted, it makes the file listed.
struct BrokenCase {
    const char* name;
    // The file's bytes, from the bytes of an export that opens without PIN.
    std::function<std::string(const std::string& export_, const TestIdentity&)> bytes;
    // The WARN line after the file's path, whole ("{size}": the export's
    // size) unless the file decodes, when the command follows.
    std::string after;
    bool decodes = false;
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

std::string pemOf(const std::string& label, const std::string& der) {
    std::string body = core::base64Encode(der);
    std::string out = "-----BEGIN " + label + "-----\r\n";
    for (std::size_t at = 0; at < body.size(); at += 64) {
        out += body.substr(at, 64) + "\r\n";
    }
    return out + "-----END " + label + "-----\r\n";
}

std::string derOf(const TestIdentity& identity) {
    const test::Der der = identity.der();
    return std::string(der.begin(), der.end());
}

class BrokenStoreFileTest : public StoreLogWordsTest, public testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenStoreFileTest, IsToldByItsCauseOnce) {
    const CertStoreFolder folder;
    const TestIdentity good = pki_.issue();
    const TestIdentity broken = pki_.issue();
    folder.addSoftware("good", good);
    folder.addExported("broken", broken, "");
    const std::string path = folder.path() + "/broken.p12";
    const std::string exported = test::readFileText(path);
    test::writeFileText(path, GetParam().bytes(exported, broken));

    LogCapture log;
    for (int reading = 0; reading < 2; ++reading) {
        const std::vector<CertificateInfo> list = listed();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list.front().id, good.thumbprint());
    }
    const std::vector<std::string> lines = log.stop();
    ASSERT_EQ(lines.size(), 1u);
    std::string after = GetParam().after;
    if (const std::size_t at = after.find("{size}"); at != std::string::npos) {
        after.replace(at, 6, std::to_string(exported.size()));
    }
    const std::string told = "[WARN ] CertStore: not a PKCS#12 file: " + path + after;
    EXPECT_NE(lines[0].find(told), std::string::npos) << lines[0];
    if (!GetParam().decodes) {
        EXPECT_EQ(lines[0].size(), lines[0].find(told) + told.size()) << lines[0];
        return;
    }
    ASSERT_NO_FATAL_FAILURE(runIn(folder.path(), commandIn(lines[0]), home_.dir().str()));
    EXPECT_EQ(test::readFileText(path), exported);
    EXPECT_EQ(test::readFileText(path + ".base64"), GetParam().bytes(exported, broken));
    EXPECT_EQ(listed().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenStoreFileTest,
    testing::Values(
        BrokenCase{"Empty", [](const std::string&, const TestIdentity&) { return std::string(); },
                   " is empty"},
        BrokenCase{
            "CutShort",
            [](const std::string& exported, const TestIdentity&) { return exported.substr(0, 1000); },
            " is cut short, 1000 of the {size} bytes its beginning announces; copy the export into the "
            "folder again"},
        BrokenCase{
            "PemText",
            [](const std::string& exported, const TestIdentity&) { return pemOf("PKCS12", exported); },
            " is the file's base64 text (PEM); decode it into the file, keeping the text beside it: mv ",
            true},
        BrokenCase{"Base64OnOneLine",
                   [](const std::string& exported, const TestIdentity&) {
                       return core::base64Encode(exported) + "\n";
                   },
                   " is the file's base64 text (base64); decode it", true},
        BrokenCase{
            "LoneCertificate",
            [](const std::string&, const TestIdentity& identity) { return derOf(identity); },
            " is a certificate alone (DER), without its private key; the store takes an export with the "
            "key (.p12 or .pfx), and a certificate goes beside its export as NAME.crt"},
        BrokenCase{
            "LonePemCertificate",
            [](const std::string&, const TestIdentity& identity) {
                return pemOf("CERTIFICATE", derOf(identity));
            },
            " is a certificate alone (PEM), without its private key; the store takes an export with the "
            "key (.p12 or .pfx), and a certificate goes beside its export as NAME.crt"},
        BrokenCase{"OtherText",
                   [](const std::string&, const TestIdentity&) { return std::string("hello\n"); }, ""}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// An Ed25519 key behind a PIN: the listing reads its certificate from the
// companion (it is the key's own) and marks it; the log says once that it
// cannot sign with it; a signature and a login fail in those words, asking
// for no PIN, never as a key that cannot be read or a companion of another.
TEST_F(StoreLogWordsTest, AnEd25519KeyBehindAPinIsToldAsOneThatCannotSign) {
    const CertStoreFolder folder;
    const std::string store = folder.path();
    const std::string pass = std::string(" pass:") + kPin;
    ASSERT_NO_FATAL_FAILURE(runIn(home_.dir().str(),
                                  "openssl req -x509 -newkey ed25519 -nodes -subj /CN=Ed25519 -keyout ed.key "
                                  "-out ed.pem && openssl pkcs12 -export -in ed.pem -inkey ed.key -out " +
                                      store + "/ed.p12 -passout" + pass + " && openssl pkcs12 -in " + store +
                                      "/ed.p12 -clcerts -nokeys -out " + store + "/ed.crt -passin" + pass,
                                  home_.dir().str()));
    test::LoopbackHosts hosts;
    hosts.add("login.nra.bg");

    LogCapture log;
    const std::vector<CertificateInfo> list = listed();
    ASSERT_EQ(list.size(), 1u);
    const std::string id = list.front().id;
    EXPECT_EQ(list.front().keyTypeUnlessRsa, "ED25519");
    EXPECT_EQ(list.front().storeFile, "ed.p12");

    try {
        (void)signer_.signDataForPortal({'*'}, id, kPin);
        ADD_FAILURE() << "signed with an Ed25519 key";
    } catch (const UnusableKeyException& e) {
        EXPECT_NE(std::string(e.what()).find("ED25519, а не RSA"), std::string::npos) << e.what();
    }
    std::string why;
    EXPECT_EQ(checkKeyPin(signer_, id, kPin, false, &why), PinVerdict::Unusable);

    // A login with no PIN known, and with the PIN the provider caches.
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached);
        if (cached) {
            signing::CertificatePins::give(id, kPin);
        }
        const auto response =
            core::infra::http::HttpClient::forPortal(id, "")->get("https://login.nra.bg/auth/login/qes", {});
        EXPECT_EQ(response.keyProblem, core::infra::http::ClientKeyProblem::KeyCannotSign);
        const std::string words = core::infra::portal::ClientKeyWords::forFailure(
            response, core::infra::portal::ClientKeyWords::Holder::File);
        // Whole in Bulgarian: libcurl's words stay in the log.
        EXPECT_EQ(
            words,
            "Сертификатът за КЕП от файла е НЕПОДХОДЯЩ ЗА ПОДПИС: ключът му не е RSA, а агентът подписва "
            "само с RSA ключове.");
    }
    EXPECT_EQ(prompt_.asked(), 0);

    EXPECT_EQ(log.count("WARN", "CertStore: the key of certificate " + id + " in " + store +
                                    "/ed.p12 is ED25519, not RSA: this agent signs with RSA keys only, so it "
                                    "cannot sign with it"),
              1);
    EXPECT_EQ(log.count("WARN", "HttpClient: the key of "), 2);
    EXPECT_EQ(log.count("WARN", ", a kind this agent cannot sign with"), 2);
    for (const std::string& line : log.stop()) {
        for (const char* wrong : {"cannot be read", "is not the certificate", "another file", "left out"}) {
            EXPECT_EQ(line.find(wrong), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace velk::signing
