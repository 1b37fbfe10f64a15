// The built agent on an X display with its window open, over a certificate
// store that holds a file of fifty encrypted parts, each at the bound of one
// count and without a MAC (4 KB that kept a core busy for a minute at each of
// the store's reads), beside the sender's good certificate. A page's run gets
// its picker as with an ordinary store: by then the agent has not spent the
// processor time of even half a reading of the file (time of its own, which a
// busy machine does not stretch). The run logs in with the good certificate,
// SIGTERM ends the agent at once, and the file is told of once for all the
// store's reads (the window's, the login's, the signing's). So too with a
// file whose DSA key would take a minute to decode.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentOnDisplayFixture.h"
#include "fakes/LoopbackHosts.h"
#include "fakes/agency/FakeAgency.h"
#include "platform/OpenSslPtr.h"
#include "platform/certstore/LegacyPkcs12Algorithms.h"
#include "support/CertStoreFolder.h"
#include "support/ComposedPkcs12.h"
#include "support/CountedPkcs12.h"
#include "support/FileText.h"
#include "support/PollUntil.h"

namespace velk::test {
namespace {

using nlohmann::json;
using ::testing::EndsWith;

// From SIGTERM to the end: many times what the agent takes on a busy machine,
// and far less than one reading of the file took.
constexpr std::chrono::seconds kPromptEnd{20};

constexpr const char* kSenderId = "s-00000000e2e2";
constexpr const char* kSenderName = "Фирма с хранилище";
constexpr const char* kOrigin = "https://app.example.test";
constexpr const char* kEik = "123456789";
constexpr const char* kGoodName = "Добромир Добрев";

// The processor time a process has used, all its threads.
std::chrono::duration<double> processorTimeOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Past the command name, which may hold blanks: state is field 3, user and
    // system time fields 14 and 15, in clock ticks.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) {
            ticks += std::stol(field);
        }
    }
    return std::chrono::duration<double>(static_cast<double>(ticks) /
                                         static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// The processor time this thread takes to open one part of the file, as the
// agent would derive it: a reading derives each of its fifty parts at least
// once.
std::chrono::duration<double> oneDerivationOf(const Der& file) {
    platform::loadLegacyPkcs12Algorithms();
    const unsigned char* p = file.data();
    const platform::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())));
    const platform::AuthSafesPtr parts(p12 ? PKCS12_unpack_authsafes(p12.get()) : nullptr);
    if (!parts || sk_PKCS7_num(parts.get()) < 2) {
        return {};
    }
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    const platform::SafeBagsPtr bags(PKCS12_unpack_p7encdata(sk_PKCS7_value(parts.get(), 1), nullptr, -1));
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return std::chrono::duration<double>(static_cast<double>(end.tv_sec - start.tv_sec) +
                                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9);
}

class HostileStoreOnDisplayTest : public AgentOnDisplayFixture {
protected:
    HostileStoreOnDisplayTest() : AgentOnDisplayFixture({kSenderId, kSenderName, kEik}) {}

    // The agent with its window open, on the test's display, its seams
    // pointed at the fake agency.
    void startAgent() { AgentOnDisplayFixture::startAgent({"--show"}, &hosts_); }

    // The certificate the sender uses, in the store as "good".
    TestIdentity addGoodCertificate(const CertStoreFolder& store) {
        CertificateSpec holder;
        holder.commonName = kGoodName;
        TestIdentity good = hosts_.pki().issue(holder);
        store.addSoftware("good", good);
        return good;
    }

    // SIGTERM ends the agent at once, and its log tells of the store only
    // warning, once.
    void expectPromptEndTellingOnly(const std::string& warning) {
        const auto signalled = std::chrono::steady_clock::now();
        agent_->signal(SIGTERM);
        EXPECT_EQ(agent_->waitForExit(kDeadline), 0) << diagnostics();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, kPromptEnd);
        const std::string written = log();
        EXPECT_THAT(written, EndsWith("[INFO ] VezoRodarC exiting\n"));
        EXPECT_EQ(occurrences(written, warning), 1) << diagnostics();
        EXPECT_EQ(occurrences(written, "[WARN ] CertStore:"), 1) << diagnostics();
    }

    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
};

TEST_F(HostileStoreOnDisplayTest, APageRunsWithTheGoodCertificateAndSigtermEndsTheAgentAtOnce) {
    const CertStoreFolder store;
    const TestIdentity good = addGoodCertificate(store);
    // Read before the good certificate.
    const Der fiftyParts = CountedPkcs12::partsWithoutMac(50, 2000000).make(hosts_.pki().issue());
    store.add("aaa-parts", fiftyParts);
    const std::chrono::duration<double> halfAReading = 25 * oneDerivationOf(fiftyParts);
    ASSERT_GT(halfAReading.count(), 0);
    writeSettings(good.thumbprint());
    const std::string refusal =
        "[WARN ] CertStore: not read, its key derivations would take the work of 98000224 iterations of "
        "PBKDF2-HMAC-SHA-256, beyond what exports ask (at most 8000000): " +
        store.path() + "/aaa-parts.p12\n";

    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    auto run = std::async(std::launch::async, [this] {
        const auto answer = client().Post("/api/v1/operations/due_amounts",
                                          {{"X-Velk-Sender-Id", kSenderId}, {"Origin", kOrigin}},
                                          json{{"eik", kEik}, {"year", 2024}}.dump(), "application/json");
        return answer ? std::make_pair(answer->status, answer->body) : std::make_pair(0, std::string());
    });
    ASSERT_TRUE(driver_->waitForWindow(kSenderPickerTitle, kDeadline)) << "no sender picker" << diagnostics();
    // The window read the store as it opened: the file was refused before
    // anything derived.
    EXPECT_LT(processorTimeOf(agent_->pid()).count(), halfAReading.count()) << diagnostics();
    ASSERT_EQ(driver_->press(kSenderPickerTitle, "Избери", {kSenderName, std::string("Заявител: ") + kOrigin},
                             kDeadline),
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

    expectPromptEndTellingOnly(refusal);
}

// A DSA key whose p, g and x the file chose, 65,536 bits each in 25 KB:
// decoding it computes g^x mod p, a minute of a core, on the GUI thread as
// the window reads the store for the sender's certificate. Left out from the
// key's algorithm alone, the file neither holds the window nor the end:
// SIGTERM ends the agent at once.
TEST_F(HostileStoreOnDisplayTest, AStoreWithAHostileDsaKeyHoldsNeitherTheWindowNorTheEnd) {
    const CertStoreFolder store;
    const TestIdentity good = addGoodCertificate(store);
    // Read before the good certificate.
    store.add("aaa-dsa", pkcs12WithKey(hosts_.pki().issue(), ComposedKey::dsa(65536), ""));
    writeSettings(good.thumbprint());
    const std::string leftOut =
        "[WARN ] CertStore: left out its DSA private key, a kind this agent does not use (it uses RSA and EC "
        "keys only): " +
        store.path() + "/aaa-dsa.p12\n";

    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    ASSERT_TRUE(driver_->waitForWindow(kMainTitle, kDeadline)) << "no main window" << diagnostics();
    // The window has read the store.
    ASSERT_TRUE(pollUntil([&] { return log().find(leftOut) != std::string::npos; },
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }))
        << diagnostics();

    expectPromptEndTellingOnly(leftOut);
}

}  // namespace
}  // namespace velk::test
