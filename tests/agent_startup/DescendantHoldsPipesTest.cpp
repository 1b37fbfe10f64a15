// The built agent with a stand-in "java" whose runs leave a descendant in a
// session of its own holding their output and error: the "-version" probes,
// a validation of the local API and SIGTERM each end in bounded time, for the
// descendant is never waited for, nor a reaper the child stopped; and the
// descendant ends with its run, at the probe's time limit, after a
// validation, and when the agent ends, even killed with every process of its
// name. The run's reaper holds nothing of the agent's memory.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_startup/AgentProcess.h"
#include "infrastructure/signing/pins/PinStore.h"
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

constexpr const char* kNoNamespace = "ProcessRunner: the system gives a Java run no PID namespace of its own";

// A field of /proc/PID/stat after the name (1: the state, 2: the parent);
// empty once the process is gone.
std::string statField(pid_t pid, int field) {
    const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    std::istringstream fields(close == std::string::npos ? std::string() : text.substr(close + 2));
    std::string value;
    for (int i = 0; i < field && fields >> value; ++i) {
    }
    return value;
}

pid_t parentOf(pid_t pid) {
    const std::string parent = statField(pid, 2);
    return parent.empty() ? -1 : static_cast<pid_t>(std::stol(parent));
}

bool isAncestor(pid_t ancestor, pid_t pid) {
    for (pid_t at = parentOf(pid); at > 1; at = parentOf(at)) {
        if (at == ancestor) {
            return true;
        }
    }
    return false;
}

// The processes that killall would take for the name: its name in the
// kernel, or the file it runs.
bool hasName(pid_t pid, const std::string& name) {
    const std::string comm = readProcFile("/proc/" + std::to_string(pid) + "/comm");
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return comm == name + "\n" || (!ec && exe.filename() == name);
}

// Whether the memory of a process holds the bytes: every readable mapping
// (only the writable ones when asked) up to a size, for a sanitizer's shadow
// maps terabytes of nothing; its environment and command line among them.
bool memoryHolds(pid_t pid, const std::string& bytes, bool writableOnly) {
    constexpr unsigned long kLargest = 1UL << 30;
    constexpr std::size_t kChunk = 1 << 20;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        ADD_FAILURE() << "cannot read the memory of " << pid << ": " << std::strerror(errno);
        return false;
    }
    bool found = false;
    std::string buffer(kChunk + bytes.size(), '\0');
    for (std::string line; !found && std::getline(maps, line);) {
        std::istringstream fields(line);
        unsigned long start = 0;
        unsigned long end = 0;
        char dash = 0;
        std::string permissions;
        fields >> std::hex >> start >> dash >> end >> permissions;
        if (permissions.size() < 2 || permissions[0] != 'r' || (writableOnly && permissions[1] != 'w') ||
            end - start > kLargest) {
            continue;
        }
        // Chunks overlap by the length of the bytes, so none is cut in two.
        for (unsigned long at = start; !found && at < end; at += kChunk) {
            const std::size_t size = std::min<unsigned long>(kChunk + bytes.size() - 1, end - at);
            const ssize_t n = ::pread(mem, buffer.data(), size, static_cast<off_t>(at));
            if (n <= 0) {
                break;  // not readable after all ([vvar] and the like)
            }
            found = std::string_view(buffer.data(), static_cast<std::size_t>(n)).find(bytes) !=
                    std::string_view::npos;
        }
    }
    ::close(mem);
    return found;
}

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

    // The serving agent's answer to a validation; null, the failure added,
    // when none came.
    json validationAnswer() const {
        auto validation = validate();
        if (validation.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "the validation got no answer";
            return nullptr;
        }
        const auto answer = validation.get();
        if (!answer) {
            ADD_FAILURE() << "the validation got no answer";
            return nullptr;
        }
        return json::parse(answer->body, nullptr, false);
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
    EXPECT_EQ(validationAnswer(), json({{"ok", false}, {"errors", {"Грешка в ред 3"}}}));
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

// A child that stops its reaper and exits, leaving a descendant that holds
// its output and error: the validation is answered, SIGTERM ends the agent,
// and the descendant ends with the run. With a PID namespace of its own the
// run cannot stop its reaper at all, and the child's verdict stands.
TEST_F(DescendantHoldsPipesTest, AChildThatStopsItsReaperHoldsNeitherTheValidationNorTheExit) {
    installJavaClient();
    writeStandInJava(jdk() + "/bin/java",
                     leaveDescendant() + "kill -STOP $PPID\necho 'Грешка в ред 3'\nexit 1\n");

    AgentProcess agent = start();
    ASSERT_TRUE(agent.waitUntilServing(port_, kDeadline)) << agent.standardError();
    const json verdict = validationAnswer();
    ASSERT_TRUE(verdict.is_object()) << verdict;
    EXPECT_EQ(verdict.value("ok", json()), false) << verdict;
    if (log().find(kNoNamespace) == std::string::npos) {
        EXPECT_EQ(verdict, json({{"ok", false}, {"errors", {"Грешка в ред 3"}}}));
    }
    EXPECT_TRUE(pollUntil([this] { return descendants_.live() == 0; },
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }))
        << "what the Java run started outlived it";

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(kDeadline), 0) << agent.standardError();
    EXPECT_EQ(descendants_.recorded(), 1);
    const auto all = lines(log());
    ASSERT_FALSE(all.empty());
    EXPECT_THAT(all.back(), EndsWith("[INFO ] VezoRodarC exiting"));
}

// A user who ends a program that seems hung with killall -9 VezoRodarC kills
// the agent and every process of that name: the reaper of a validation in
// progress, which has a name of its own, lives on to end what the run
// started.
TEST_F(DescendantHoldsPipesTest, KillingEveryProcessOfTheAgentsNameEndsWhatTheJavaRunStarted) {
    installJavaClient();
    writeStandInJava(jdk() + "/bin/java", leaveDescendant() + "exec sleep 100000\n");

    AgentProcess agent = start();
    ASSERT_TRUE(agent.waitUntilServing(port_, kDeadline)) << agent.standardError();
    auto validation = validate();
    ASSERT_TRUE(waitForFile(started())) << "the stand-in never ran\n" << agent.standardError();

    std::vector<pid_t> named{agent.pid()};
    for (const pid_t pid : liveProcesses([](const std::string&, long) { return true; })) {
        if (isAncestor(agent.pid(), pid) && hasName(pid, "VezoRodarC")) {
            named.push_back(pid);
        }
    }
    for (const pid_t pid : named) {
        ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(agent.waitForExit(kDeadline), -SIGKILL);
    EXPECT_TRUE(pollUntil([this] { return descendants_.live() == 0; },
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }))
        << "what the Java run started outlived the agent and the " << named.size() - 1
        << " other processes of its name";
    EXPECT_EQ(validation.wait_for(kDeadline), std::future_status::ready);
}

// The agent holds the active sender's remembered PIN while a validation runs;
// the run's reaper, a program of its own, holds none of it: not in its
// memory, its environment or its command line.
TEST_F(DescendantHoldsPipesTest, TheReaperOfAJavaRunHoldsNoPinOfTheAgent) {
    constexpr const char* kCertificateId = "CERT-REAPER-1";
    const std::string pin = "pin-5820-held-by-the-agent";
    writeOneSenderSettings(home_, "s-0000000000b2", "Тестова фирма", kCertificateId);
    // The PIN store reads the same per-user folders as the agent.
    ASSERT_TRUE(signing::PinStore::store(kCertificateId, pin));
    installJavaClient();
    const std::string child = home_.dir().sub("child");
    writeStandInJava(jdk() + "/bin/java", std::string(kSetOwnPid) + "echo $own_pid > '" + child +
                                              ".tmp' && mv '" + child + ".tmp' '" + child + "'\n" +
                                              leaveDescendant() + "exec sleep 100000\n");

    AgentProcess agent = start();
    ASSERT_TRUE(agent.waitUntilServing(port_, kDeadline)) << agent.standardError();
    ASSERT_NE(log().find("Restored cached PIN for active sender"), std::string::npos) << log();
    auto validation = validate();
    ASSERT_TRUE(waitForFile(started())) << "the stand-in never ran\n" << agent.standardError();
    const pid_t java = static_cast<pid_t>(std::stol(readFileText(child)));

    std::vector<pid_t> reapers;
    for (pid_t at = parentOf(java); at > 1 && at != agent.pid(); at = parentOf(at)) {
        reapers.push_back(at);
    }
    ASSERT_FALSE(reapers.empty());
    ASSERT_EQ(parentOf(reapers.back()), agent.pid());
    // The agent holds it, so a copy of the agent would.
    EXPECT_TRUE(memoryHolds(agent.pid(), pin, true));
    for (const pid_t reaper : reapers) {
        EXPECT_FALSE(memoryHolds(reaper, pin, false)) << "the reaper " << reaper << " holds the PIN";
    }

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(kDeadline), 0) << agent.standardError();
    EXPECT_EQ(validation.wait_for(kDeadline), std::future_status::ready);
}

}  // namespace
}  // namespace velk::test
