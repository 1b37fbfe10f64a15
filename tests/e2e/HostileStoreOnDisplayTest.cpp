// The built agent on an X display with its window open, over a certificate
// store that holds a file of fifty encrypted parts, each at the bound of one
// count and without a MAC (4 KB that kept a core busy for a minute at each of
// the store's reads), beside the sender's good certificate. A page's run gets
// its picker as with an ordinary store, the run logs in with the good
// certificate, SIGTERM ends the agent at once, and the file is told of once
// for all the store's reads (the window's, the login's, the signing's).
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentOnDisplayFixture.h"
#include "fakes/LoopbackHosts.h"
#include "fakes/agency/FakeAgency.h"
#include "support/CertStoreFolder.h"
#include "support/CountedPkcs12.h"
#include "support/FileText.h"

namespace velk::test {
namespace {

using nlohmann::json;
using ::testing::EndsWith;

// From SIGTERM to the end: many times what the agent takes on a busy machine,
// and far less than one reading of the file took.
constexpr std::chrono::seconds kPromptEnd{20};

constexpr const char* kPickerTitle = "VELK Agent — Избор на подател";
constexpr const char* kSenderId = "s-00000000e2e2";
constexpr const char* kSenderName = "Фирма с хранилище";
constexpr const char* kOrigin = "https://app.example.test";
constexpr const char* kEik = "123456789";
constexpr const char* kGoodName = "Добромир Добрев";

class HostileStoreOnDisplayTest : public AgentOnDisplayFixture {
protected:
    HostileStoreOnDisplayTest() : AgentOnDisplayFixture({kSenderId, kSenderName, kEik}) {}

    // The agent with its window open, on the test's display, its seams
    // pointed at the fake agency.
    void startAgent() { AgentOnDisplayFixture::startAgent({"--show"}, &hosts_); }

    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
};

TEST_F(HostileStoreOnDisplayTest, APageRunsWithTheGoodCertificateAndSigtermEndsTheAgentAtOnce) {
    CertificateSpec certSpec;
    certSpec.commonName = kGoodName;
    const TestIdentity good = hosts_.pki().issue(certSpec);
    const CertStoreFolder store;
    store.addSoftware("good", good);
    // Read before the good certificate.
    store.add("aaa-parts", CountedPkcs12::partsWithoutMac(50, 2000000).make(hosts_.pki().issue()));
    writeSettings(good.thumbprint());
    const std::string refusal =
        "[WARN ] CertStore: not read, 50 encrypted parts are more than exports hold (at most 4): " +
        store.path() + "/aaa-parts.p12\n";

    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    auto run = std::async(std::launch::async, [this] {
        const auto answer = client().Post("/api/v1/operations/due_amounts",
                                          {{"X-Velk-Sender-Id", kSenderId}, {"Origin", kOrigin}},
                                          json{{"eik", kEik}, {"year", 2024}}.dump(), "application/json");
        return answer ? std::make_pair(answer->status, answer->body) : std::make_pair(0, std::string());
    });
    ASSERT_TRUE(driver_->waitForWindow(kPickerTitle, kDeadline)) << "no sender picker" << diagnostics();
    ASSERT_EQ(
        driver_->press(kPickerTitle, "Избери", {kSenderName, std::string("Заявител: ") + kOrigin}, kDeadline),
        "")
        << diagnostics();
    ASSERT_EQ(run.wait_for(2 * kDeadline), std::future_status::ready) << diagnostics();
    const auto [status, body] = run.get();
    ASSERT_EQ(status, 200) << body << diagnostics();
    EXPECT_EQ(json::parse(body)["status"], "ok") << body;

    // The login presented the good certificate: the store still lists it.
    bool presented = false;
    for (const auto& request : agency_.login().requests()) {
        presented = presented || request.clientCertSubject.find(kGoodName) != std::string::npos;
    }
    EXPECT_TRUE(presented);

    const auto signalled = std::chrono::steady_clock::now();
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, kPromptEnd);
    const std::string written = log();
    EXPECT_THAT(written, EndsWith("[INFO ] VezoRodarC exiting\n"));
    EXPECT_EQ(occurrences(written, refusal), 1) << diagnostics();
    EXPECT_EQ(occurrences(written, "[WARN ] CertStore:"), 1) << diagnostics();
}

}  // namespace
}  // namespace velk::test
