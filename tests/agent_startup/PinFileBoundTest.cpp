// The built agent asked by a page to remember PINs that pins.dat cannot hold:
// one far longer than any card takes, or more certificates than fit in the
// file its own reader accepts. Each such request is refused, and every PIN the
// user saved before still reads; the PIN of a certificate in the user's store
// is saved all the same.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_startup/AgentProcess.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/AtomicFile.h"
#include "support/CertStoreFolder.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/MadeUpPinsPage.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: the sanitizer build starts slowly, and each request below reads
// and writes a file of megabytes.
constexpr std::chrono::seconds kDeadline{60};

const std::vector<std::pair<std::string, std::string>> kSavedPins = {{"CERT-SAVED-1", "1234"},
                                                                     {"CERT-SAVED-2", "пин-5678"}};

class PinFileBoundTest : public testing::Test {
protected:
    // The agent serving, with the user's PINs saved through it.
    void SetUp() override {
        agent_.emplace(home_.dir().str(), ownAgentEnvironment(home_, port_));
        ASSERT_TRUE(agent_->waitUntilServing(port_, kDeadline)) << agent_->standardError();
        for (const auto& [id, pin] : kSavedPins) {
            const auto answer = postPin(id, pin);
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->status, 204) << answer->body;
        }
    }

    // The test reads the file the agent writes: the same per-user folders.
    static std::string pinsFile() { return signing::PinStore::path(); }

    // As any page may send it: a simple request, no preflight.
    httplib::Result postPin(const std::string& id, const std::string& pin) const {
        httplib::Client http("127.0.0.1", port_);
        http.set_connection_timeout(5);
        http.set_read_timeout(kDeadline.count());
        return http.Post("/api/certificates/" + id + "/pin", json{{"pin", pin}}.dump(), "text/plain");
    }

    static void expectNotPersisted(const httplib::Result& answer) {
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        EXPECT_EQ(json::parse(answer->body, nullptr, false), json({{"error", "could not persist pin"}}));
    }

    void expectSavedPinsRead() const {
        for (const auto& [id, pin] : kSavedPins) {
            EXPECT_EQ(signing::PinStore::get(id), pin) << id;
        }
        EXPECT_THAT(agent_->standardError(), Not(HasSubstr("Corrupt pins.dat")));
    }

    IsolatedHome home_;
    const int port_ = freePort();
    std::optional<AgentProcess> agent_;
};

TEST_F(PinFileBoundTest, APinOfMegabytesIsRefusedAndTheFileStays) {
    const std::string before = readFileText(pinsFile());
    expectNotPersisted(postPin("CERT-LONG", std::string(3'200'000, '7')));
    EXPECT_TRUE(readFileText(pinsFile()) == before);
    expectSavedPinsRead();
}

TEST_F(PinFileBoundTest, ManyCertificatesAreRefusedOnceTheFileIsFull) {
    // Earlier certificates' entries fill the file to a little below its bound,
    // so that some dozens of requests reach it rather than thousands.
    constexpr std::size_t kRoom = 16 * 1024;
    json document = json::parse(readFileText(pinsFile()));
    document["CERT-EARLIER"] = "";
    const std::size_t size = document.dump(2, ' ', false).size();
    document["CERT-EARLIER"] = std::string(platform::kMaxSmallFileBytes - kRoom - size, 'A');
    writeFileText(pinsFile(), document.dump(2, ' ', false));

    // Each entry takes its id, the protected PIN in base64 and a few bytes of
    // its own: more than the id alone, so more than this many never fit.
    const std::string padding(200, 'X');
    const std::size_t mostThatFit = kRoom / padding.size();
    std::optional<httplib::Result> refused;
    std::size_t stored = 0;
    std::string beforeRequest;
    for (std::size_t i = 0; i <= mostThatFit && !refused; ++i) {
        beforeRequest = readFileText(pinsFile());
        auto answer = postPin("CERT-" + std::to_string(i) + padding, "0000000000000000");
        ASSERT_TRUE(answer);
        if (answer->status == 204) {
            ++stored;
        } else {
            refused = std::move(answer);
        }
    }
    ASSERT_TRUE(refused) << "every one of " << stored << " requests was stored";
    EXPECT_GT(stored, 0u);
    expectNotPersisted(*refused);
    // The page goes on asking: the log tells the full file once.
    expectNotPersisted(postPin("CERT-AGAIN" + padding, "0000000000000000"));
    EXPECT_EQ(countContaining(lines(agent_->standardError()), "PinStore: pins.dat is full"), 1);
    EXPECT_TRUE(readFileText(pinsFile()) == beforeRequest);
    expectSavedPinsRead();
    EXPECT_EQ(signing::PinStore::get("CERT-" + std::to_string(stored - 1) + padding), "0000000000000000");
    EXPECT_EQ(signing::PinStore::get("CERT-" + std::to_string(stored) + padding), std::nullopt);
}

// Made-up ids that a page sends to fill the file: each control character
// would take six bytes in it. None is stored and the file stays.
TEST_F(PinFileBoundTest, IdsNoCertificateHasAreRefused) {
    const std::string before = readFileText(pinsFile());
    std::string controls;
    for (int i = 0; i < 256; ++i) {
        controls += "%01";
    }
    for (const std::string& id : {controls, std::string("CERT%0A1"), std::string("CERT%221"),
                                  std::string("CERT%5C1"), std::string("CERT%FF")}) {
        SCOPED_TRACE(id.substr(0, 32));
        const auto answer = postPin(id, "0000");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        EXPECT_EQ(json::parse(answer->body, nullptr, false), json({{"error", "invalid certificate id"}}));
    }
    EXPECT_TRUE(readFileText(pinsFile()) == before);
    expectSavedPinsRead();
}

// A page posts PINs for made-up ids until the agent refuses them; the PIN the
// user gives for a certificate of the store is saved all the same, through the
// store the main window saves to, and no PIN saved before is lost for it.
TEST_F(PinFileBoundTest, MadeUpIdsThatFillTheFileGiveWayToAStoreCertificatesPin) {
    const TestPki pki;
    const TestIdentity earlier = pki.issue();
    const TestIdentity later = pki.issue();
    const CertStoreFolder store;
    store.addSoftware("earlier", earlier);
    store.addSoftware("later", later);
    const auto saved = postPin(earlier.thumbprint(), "4321");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 204) << saved->body;

    // The page fills the file with made-up ids until the agent refuses them.
    MadeUpPinsPage page([this](const std::string& id) {
        const auto answer = postPin(id, "0000");
        if (answer && answer->status == 204) {
            return true;
        }
        expectNotPersisted(answer);
        return false;
    });
    const json before = json::parse(readFileText(pinsFile()));
    ASSERT_EQ(page.fill(pinsFile(), before[earlier.thumbprint()]), "");

    const auto listed = postPin(later.thumbprint(), "8765");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 204) << listed->body;
    EXPECT_EQ(signing::PinStore::get(later.thumbprint()), "8765");
    // Made-up ids gave way, the largest first: every entry from before the
    // page's requests stays as it was, the short ids of certificates the
    // signer does not list among them.
    const std::string after = readFileText(pinsFile());
    EXPECT_LE(after.size(), platform::kMaxSmallFileBytes);
    const json kept = json::parse(after);
    for (const auto& [id, text] : before.items()) {
        EXPECT_EQ(kept.value(id, json()), text) << id;
    }
    EXPECT_EQ(countContaining(lines(agent_->standardError()),
                              "ids that neither a person nor a listed certificate backed were removed"),
              1);
}

// The user saved a PIN for a sender's certificate; at a later start the
// certificate is away (a token not plugged in) and a page has filled pins.dat
// with PINs for small made-up ids, each smaller than the saved one. The PIN of
// a certificate in the store is saved then, and the made-up ids give way to
// it, while the saved PIN stays: what backs it outlived the restarts.
TEST_F(PinFileBoundTest, ASendersSavedPinOutlivesAFullFileAcrossRestartsWhileItsCertificateIsAway) {
    const TestPki pki;
    const TestIdentity away = pki.issue();
    const TestIdentity listed = pki.issue();
    const CertStoreFolder store;
    store.addSoftware("away", away);
    store.addSoftware("listed", listed);
    const auto saved = postPin(away.thumbprint(), "4321");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 204) << saved->body;

    const auto restart = [this] {
        agent_->signal(SIGTERM);
        ASSERT_EQ(agent_->waitForExit(kDeadline), 0) << agent_->standardError();
        agent_.emplace(home_.dir().str(), ownAgentEnvironment(home_, port_));
        ASSERT_TRUE(agent_->waitUntilServing(port_, kDeadline)) << agent_->standardError();
    };
    // The sender with that certificate is the active one at the next start,
    // which restores its PIN.
    writeOneSenderSettings(home_, "s-away", "Фирма с карта", away.thumbprint());
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_THAT(agent_->standardError(), HasSubstr("Restored cached PIN for active sender"));

    // Later the certificate is away, the user works with another sender, and
    // a page has filled the file.
    std::filesystem::remove(store.path() + "/away.p12");
    writeOneSenderSettings(home_, "s-listed", "Фирма със сертификат", listed.thumbprint());
    ASSERT_EQ(MadeUpPinsPage::fillWithSmallIds(pinsFile()), "");
    ASSERT_NO_FATAL_FAILURE(restart());

    const auto answer = postPin(listed.thumbprint(), "8765");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204) << answer->body;
    EXPECT_EQ(signing::PinStore::get(listed.thumbprint()), "8765");
    EXPECT_EQ(signing::PinStore::get(away.thumbprint()), "4321");
    EXPECT_LE(readFileText(pinsFile()).size(), platform::kMaxSmallFileBytes);
    EXPECT_EQ(countContaining(lines(agent_->standardError()),
                              "ids that neither a person nor a listed certificate backed were removed"),
              1);
}

}  // namespace
}  // namespace velk::test
