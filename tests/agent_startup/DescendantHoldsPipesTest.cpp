// The built agent with a stand-in "java" whose runs leave a descendant in a
// session of its own holding their output and error: the "-version" probes,
// a validation of the local API and SIGTERM each end in bounded time, for the
// descendant is never waited for; and the descendant ends with its run, at
// the probe's time limit, after a validation, and when the agent ends, even
// killed.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_startup/AgentProcess.h"
#include "java/ChildScripts.h"
#include "java/DetachedDescendants.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"

namespace velk::test {
namespace {

using nlohmann::json;
using ::testing::EndsWith;

// Generous: the sanitizer build starts slowly, and a probe's own time limit
// is 10 s. Only a run that waits for a descendant takes this long.
constexpr std::chrono::seconds kDeadline{60};

class DescendantHoldsPipesTest : public ::testing::Test {
protected:
    DescendantHoldsPipesTest() {
        std::filesystem::create_directories(descendantsDir());
        std::filesystem::create_directories(jdk() + "/bin");
        std::filesystem::create_directories(folder());
    }

    std::string descendantsDir() const { return home_.dir().sub("descendants"); }
    std::string jdk() const { return home_.dir().sub("jdk"); }
    std::string folder() const { return home_.dir().sub("vat"); }
    std::string started() const { return home_.dir().sub("started"); }
    std::string agentFolder() const { return home_.dataHome() + "/VEZORodar"; }
    std::string log() const { return readFileText(agentFolder() + "/Logs/VezoRodarC.log"); }

    // Shell text: leaves a descendant holding the output and error, then
    // lets the test know the child runs.
    std::string leaveDescendant() const {
        return leaveDetachedDescendant(descendantsDir()) + "touch '" + started() + "'\n";
    }

    // The agency's Java client as if installed, so a validation starts the
    // stand-in at once.
    void installJavaClient() const {
        const std::string javaClient = agentFolder() + "/ZezizUR";
        std::filesystem::create_directories(javaClient + "/native");
        for (const char* name :
             {"VATClientService.jar", "SignerService.jar", "LSManager.jar", "native/vatclient.dll"}) {
            std::ofstream(javaClient + "/" + name) << "installed";
        }
    }

    AgentProcess start() const {
        return AgentProcess(home_.dir().str(),
                            ownAgentEnvironment(home_, port_,
                                                {{"JAVA_HOME", jdk()},
                                                 {"VELK_TEST_CONNECT_TO", "portal.nra.bg:443:127.0.0.1:9"}}));
    }

    std::future<httplib::Result> validate() const {
        return std::async(std::launch::async, [this] {
            httplib::Client http("127.0.0.1", port_);
            http.set_connection_timeout(5);
            http.set_read_timeout(kDeadline.count());
            return http.Post("/api/validate", json{{"declarationDir", folder()}}.dump(), "application/json");
        });
    }

    IsolatedHome home_;
    const int port_ = freePort();
    // After home_: the descendants go before their folder does.
    const EndDescendantsOnExit descendants_{descendantsDir()};
};

// A runtime found first whose probe never answers, then one whose probes
// answer, and a validation that reports an error: every one of these runs
// leaves a descendant holding its pipes. The search goes past the first once
// its time is up, the validation's answer comes, and SIGTERM ends the agent.
TEST_F(DescendantHoldsPipesTest, ProbesAndAValidationEndThoughTheirDescendantsHoldTheirPipes) {
    installJavaClient();
    const std::string silent = home_.dataHome() + "/OpenWebStart/jvm/default/bin/java";
    std::filesystem::create_directories(std::filesystem::path(silent).parent_path());
    writeStandInJava(silent, "exit 0\n", leaveDetachedDescendant(descendantsDir()) + "exec sleep 100000\n");
    writeStandInJava(jdk() + "/bin/java",
                     leaveDetachedDescendant(descendantsDir()) + "echo 'Грешка в ред 3'\nexit 1\n",
                     leaveDetachedDescendant(descendantsDir()) + kStandInJavaVersionReport);

    AgentProcess agent = start();
    ASSERT_TRUE(agent.waitUntilServing(port_, kDeadline)) << agent.standardError();
    auto validation = validate();
    ASSERT_EQ(validation.wait_for(kDeadline), std::future_status::ready) << "the validation got no answer";
    const auto answer = validation.get();
    ASSERT_TRUE(answer) << "the validation got no answer";
    EXPECT_EQ(json::parse(answer->body), json({{"ok", false}, {"errors", {"Грешка в ред 3"}}}));
    // Each run was over, and what it started with it, before the answer came:
    // the silent runtime's at its time limit, the others' when they exited.
    EXPECT_EQ(descendants_.live(), 0);

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(kDeadline), 0) << agent.standardError();
    const auto all = lines(log());
    EXPECT_EQ(countContaining(all, "[WARN ] Java discovery: no answer to -version from " + silent +
                                       " in time; its process group was ended"),
              1);
    // The silent runtime once, the answering one for the search and for its
    // architecture, and the validation.
    EXPECT_EQ(descendants_.recorded(), 4);
    ASSERT_FALSE(all.empty());
    EXPECT_THAT(all.back(), EndsWith("[INFO ] VezoRodarC exiting"));
}

// SIGTERM or SIGKILL while a child whose descendant holds its pipes runs: a
// "-version" probe, or the validation itself. The descendant ends with the
// agent; after SIGTERM the agent ends in order and the validation is answered.
TEST_F(DescendantHoldsPipesTest, TheAgentsEndEndsTheJavaRunAndWhatItStarted) {
    struct Case {
        const char* name;
        bool probeHangs;
        int signal;
        const char* answer;
    };
    const std::vector<Case> cases = {{"-version probe, SIGTERM", true, SIGTERM,
                                      "Агентът се затваря; операцията с Java не беше стартирана."},
                                     {"validation run, SIGTERM", false, SIGTERM,
                                      "Валидацията беше прекъсната, защото агентът се затваря."},
                                     {"-version probe, SIGKILL", true, SIGKILL, nullptr},
                                     {"validation run, SIGKILL", false, SIGKILL, nullptr}};
    installJavaClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(started());
        std::filesystem::remove(agentFolder() + "/Logs/VezoRodarC.log");
        const int descendantsBefore = descendants_.recorded();
        const std::string hang = leaveDescendant() + "exec sleep 100000\n";
        writeStandInJava(jdk() + "/bin/java", c.probeHangs ? "exit 0\n" : hang,
                         c.probeHangs ? hang : kStandInJavaVersionReport);

        AgentProcess agent = start();
        ASSERT_TRUE(agent.waitUntilServing(port_, kDeadline)) << agent.standardError();
        auto validation = validate();
        ASSERT_TRUE(waitForFile(started())) << "the stand-in never ran\n" << agent.standardError();
        ASSERT_EQ(descendants_.recorded(), descendantsBefore + 1);
        // On a machine slow enough a probe's own time limit may have come
        // first; the search then went on, and the agent still ends in order.
        const bool timeLimitFirst =
            log().find("Java discovery: no answer to -version from ") != std::string::npos;

        agent.signal(c.signal);
        EXPECT_EQ(agent.waitForExit(kDeadline), c.signal == SIGTERM ? 0 : -SIGKILL) << agent.standardError();
        EXPECT_TRUE(pollUntil([this] { return descendants_.live() == 0; },
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }))
            << "what the Java run started outlived the agent";
        ASSERT_EQ(validation.wait_for(kDeadline), std::future_status::ready)
            << "the validation got no answer";
        const auto answer = validation.get();
        if (c.signal == SIGKILL) {
            continue;  // nothing answers, nothing is logged
        }
        ASSERT_TRUE(answer) << "the validation got no answer";
        if (!timeLimitFirst) {
            EXPECT_EQ(json::parse(answer->body), json({{"ok", false}, {"errors", {c.answer}}}));
        }
        const auto all = lines(log());
        ASSERT_FALSE(all.empty());
        EXPECT_THAT(all.back(), EndsWith("[INFO ] VezoRodarC exiting"));
    }
}

}  // namespace
}  // namespace velk::test
