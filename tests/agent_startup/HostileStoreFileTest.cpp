// The built agent with a store file that asks for 2^31-1 key-derivation
// iterations, or for fifty parts each within that bound, beside a good
// certificate: the window that opens at start lists the store, a page's run
// is answered, SIGTERM ends the agent in order and at once, and the log names
// the file it refused, once.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_startup/AgentProcess.h"
#include "support/CertStoreFolder.h"
#include "support/CountedPkcs12.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "support/TokenMinter.h"

namespace velk::test {
namespace {

using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Generous: the sanitizer build starts slowly. The file's own derivation
// would take minutes.
constexpr std::chrono::seconds kDeadline{60};
// From SIGTERM to the end: many times what the agent takes on a busy machine,
// and far less than one reading of a file of fifty costly parts took (a
// minute on the 8-core build machine).
constexpr std::chrono::seconds kPromptEnd{20};

class HostileStoreFileTest : public testing::Test {
protected:
    std::string agentFolder() const { return home_.dataHome() + "/VEZORodar"; }

    // The one sender, with the good certificate: the window shows its name,
    // read from the store.
    void writeSender(const std::string& certificateId) const {
        writeOneSenderSettings(home_, "s-0000000000h1", "Фирма", certificateId);
    }

    // The agent's log holds the text, or the deadline passed.
    bool waitForLog(const std::string& text) const {
        return pollUntil(
            [&] {
                return readFileText(agentFolder() + "/Logs/VezoRodarC.log").find(text) != std::string::npos;
            },
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    }

    AgentProcess start() const {
        return AgentProcess(home_.dir().str(), ownAgentEnvironment(home_, port_), {"--show"});
    }

    // The store with the sender's good certificate and file beside it as
    // NAME.p12: the file's path.
    std::string besideTheGood(const std::string& name, const Der& file) const {
        const CertStoreFolder store;
        const TestIdentity good = pki_.issue();
        store.addSoftware("good", good);
        store.add(name, file);
        writeSender(good.thumbprint());
        return store.path() + "/" + name + ".p12";
    }

    // What the agent wrote, and how long it took to end after SIGTERM.
    struct Ending {
        std::string standardError;
        std::chrono::steady_clock::duration afterSigterm{};
    };

    // Starts the agent; once its window has told of the file with refusal,
    // a page's test run is answered, and SIGTERM ends the agent in order.
    void runThenEnd(const std::string& refusal, Ending& ending) const {
        AgentProcess agent = start();
        ASSERT_TRUE(agent.waitUntilServing(port_, kDeadline)) << agent.standardError();
        // The window has read the store.
        ASSERT_TRUE(waitForLog(refusal)) << agent.standardError();
        httplib::Client http("127.0.0.1", port_);
        http.set_connection_timeout(5);
        http.set_read_timeout(60);
        const TokenMinter minter;
        const auto run = http.Post("/api/v1/operations/taxpayers",
                                   {{"Authorization", "Bearer " + minter.mint(json{{"test", true}})}}, "{}",
                                   "application/json");
        ASSERT_TRUE(run);
        EXPECT_EQ(run->status, 200) << run->body;

        const auto signalled = std::chrono::steady_clock::now();
        agent.signal(SIGTERM);
        ASSERT_EQ(agent.waitForExit(kDeadline), 0) << agent.standardError();
        ending.afterSigterm = std::chrono::steady_clock::now() - signalled;
        ending.standardError = agent.standardError();
    }

    IsolatedHome home_;
    const TestPki pki_;
    const int port_ = freePort();
};

TEST_F(HostileStoreFileTest, WindowOpensRunIsAnsweredAndSigtermEndsTheAgent) {
    CountedPkcs12 hostile;
    hostile.macIterations = 2147483647;
    const std::string refusal =
        "[WARN ] CertStore: not read, an iteration count of 2147483647 is beyond what exports use (1 to "
        "2000000): " +
        besideTheGood("hostile", hostile.make(pki_.issue())) + "\n";

    Ending ending;
    ASSERT_NO_FATAL_FAILURE(runThenEnd(refusal, ending));
    const std::string& err = ending.standardError;
    EXPECT_THAT(err, EndsWith("[INFO ] VezoRodarC exiting\n"));
    EXPECT_THAT(err, HasSubstr(refusal));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("encrypted with its PIN")));
}

// Fifty encrypted parts, all but the first at the bound, and no MAC: 4 KB
// that kept a core busy for a minute at each of the store's reads, the
// window's at start among them. Refused once the empty password opens its
// first part, before anything else derives, it holds neither a page's run
// nor the end.
TEST_F(HostileStoreFileTest, AFileOfFiftyCostlyPartsIsRefusedOnceAndHoldsNothingUp) {
    // "aaa-parts": read before the good certificate.
    const std::string refusal =
        "[WARN ] CertStore: not read, its key derivations would take the work of 98000224 iterations of "
        "PBKDF2-HMAC-SHA-256, beyond what exports ask (at most 8000000): " +
        besideTheGood("aaa-parts", CountedPkcs12::partsWithoutMac(50, 2000000).make(pki_.issue())) + "\n";

    Ending ending;
    ASSERT_NO_FATAL_FAILURE(runThenEnd(refusal, ending));
    EXPECT_LT(ending.afterSigterm, kPromptEnd);
    const std::string& err = ending.standardError;
    EXPECT_THAT(err, EndsWith("[INFO ] VezoRodarC exiting\n"));
    EXPECT_EQ(occurrences(err, refusal), 1) << err;
    EXPECT_EQ(occurrences(err, "[WARN ] CertStore:"), 1) << err;
}

// Files each within the bound but costly, more of them than the deadline
// lets the window read: SIGTERM ends the agent between two files.
TEST_F(HostileStoreFileTest, SigtermEndsTheAgentWhileTheWindowReadsAFolderOfCostlyFiles) {
    const CertStoreFolder store;
    const TestIdentity good = pki_.issue();
    store.addSoftware("aaa-good", good);
    CountedPkcs12 costly;
    costly.macIterations = 2000000;
    const Der der = costly.make(pki_.issue());
    // Some derivations at the bound each, a fraction of a second apiece on an
    // idle machine: the whole folder takes minutes.
    for (int i = 0; i < 600; ++i) {
        store.add("costly-" + std::to_string(1000 + i), der);
    }
    writeSender(good.thumbprint());

    AgentProcess agent = start();
    ASSERT_TRUE(agent.waitUntilServing(port_, kDeadline)) << agent.standardError();
    // The reading has begun: the first of them is told of.
    ASSERT_TRUE(waitForLog("/costly-1000.p12 are encrypted with its PIN")) << agent.standardError();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitForExit(kDeadline), 0) << agent.standardError();
    EXPECT_THAT(agent.standardError(), EndsWith("[INFO ] VezoRodarC exiting\n"));
}

}  // namespace
}  // namespace velk::test
