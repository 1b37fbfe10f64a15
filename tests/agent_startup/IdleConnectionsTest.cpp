// The built agent with a local program that keeps 1,000 connections open and
// never writes on them, opening a new one whenever the agent closes one: its
// API answers health ten times in a row, each promptly, whether the agent has
// descriptors enough for them all or runs out of them; and with more of them
// than its descriptors allow, it keeps descriptors for its own files.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_startup/AgentProcess.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "server/transport/DescriptorRoom.h"
#include "support/DescriptorLimit.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/PollUntil.h"
#include "support/SilentConnections.h"
#include "support/TempDir.h"

namespace velk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Generous: the sanitizer build starts slowly.
constexpr std::chrono::seconds kDeadline{60};
constexpr int kSilent = 1000;
// How long a probe may take: the bound the agent is held to. A probe waits
// for no other connection, so what it costs the agent is a few accepts and
// one short answer, some milliseconds of processor time. A busy machine
// (three times as many tests as cores, busy loops beside) gives the agent's
// threads a share of a core and wakes them a scheduling period late, which
// makes that tens of milliseconds; nothing in it waits for seconds, and no
// queue on the way drops the probe's connection (the agent widens its listen
// queue far past the 1,000 connections here), so no retransmission second
// is added either. Where a silent connection held a worker for its idle
// second, every probe would wait for the 1,000 ahead of it on 32 workers:
// 30 s, however fast the machine.
constexpr std::chrono::seconds kPrompt{1};

// The highest descriptor number the process has open.
int highestDescriptor(pid_t pid) {
    int highest = -1;
    DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (folder == nullptr) {
        return highest;
    }
    while (const dirent* entry = ::readdir(folder)) {
        highest = std::max(highest, std::atoi(entry->d_name));
    }
    ::closedir(folder);
    return highest;
}

class IdleConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(limit_.reached()) << "too few descriptors allowed for the test";
        agent_ = std::make_unique<AgentProcess>(home_.dir().str(), ownAgentEnvironment(home_, port_));
        ASSERT_TRUE(agent_->waitUntilServing(port_, kDeadline)) << agent_->standardError();
    }

    // Ten health probes in a row while the silent connections stay open.
    void expectPromptAnswers() {
        SilentConnections silent(port_, kSilent, true);
        ASSERT_TRUE(pollUntil([&] { return silent.opened() >= kSilent; },
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
        for (int i = 0; i < 10; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const int status = health();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            ASSERT_EQ(status, 200) << "probe " << i << " after " << took.count() << " ms";
            ASSERT_LT(took, kPrompt) << "probe " << i;
        }
    }

    // As any page may send it.
    int postPin(const std::string& id, const std::string& pin) const {
        return postPinStatus(port_, id, pin, kDeadline);
    }

    int health() const { return healthStatus(port_, kDeadline); }

    std::string log() const { return readFileText(home_.dataHome() + "/VEZORodar/Logs/VezoRodarC.log"); }

    // For the silent connections, the probes and the agent's own: the agent
    // inherits it.
    const DescriptorLimit limit_{2 * kSilent + 512};
    IsolatedHome home_;
    const int port_ = freePort();
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(IdleConnectionsTest, HoldUpNoCaller) {
    ASSERT_NO_FATAL_FAILURE(expectPromptAnswers());
}

// The agent may open only about 64 descriptors more than it has: its oldest
// idle connections give way to each new caller.
TEST_F(IdleConnectionsTest, GiveWayToNewCallersWhenDescriptorsRunOut) {
    const int highest = highestDescriptor(agent_->pid());
    ASSERT_GE(highest, 0);
    rlimit few{};
    ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, nullptr, &few), 0);
    few.rlim_cur = static_cast<rlim_t>(highest + 1 + 64);
    ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);

    ASSERT_NO_FATAL_FAILURE(expectPromptAnswers());
    EXPECT_THAT(log(), HasSubstr("idle connections give way to new callers, the longest idle first"));
}

// The agent starts with its limit on open files raised as far as it may go.
// Under the limit most machines set (1,024) and more silent connections than
// it allows, opened again as fast as the agent closes them: the agent keeps
// the descriptors its own files need, so a page's PIN is stored and reads
// back, and health answers.
TEST_F(IdleConnectionsTest, LeaveDescriptorsForTheAgentsOwnFiles) {
    rlimit started{};
    ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, nullptr, &started), 0);
    EXPECT_EQ(started.rlim_cur, started.rlim_max);
    EXPECT_THAT(log(), HasSubstr("Open files limited to " + std::to_string(started.rlim_max)));
    rlimit usual = started;
    usual.rlim_cur = std::min<rlim_t>(1024, started.rlim_max);
    ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, &usual, nullptr), 0);

    const int silentCount = static_cast<int>(usual.rlim_cur) + 100;
    SilentConnections silent(port_, silentCount, true);
    ASSERT_TRUE(pollUntil([&] { return silent.opened() >= silentCount && silent.closedByServer() > 0; },
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
        << "opened " << silent.opened() << ", closed by the agent " << silent.closedByServer();

    EXPECT_EQ(postPin("CERT-BUSY", "4321"), 204);
    EXPECT_EQ(signing::PinStore::get("CERT-BUSY"), "4321");
    EXPECT_EQ(health(), 200);
    // They gave way before descriptors ran out.
    const std::string room = std::to_string(server::transport::DescriptorRoom::forLimit(usual.rlim_cur));
    EXPECT_THAT(log(), HasSubstr("HTTP keeps at most " + room + " connections waiting"));
    EXPECT_THAT(log(), Not(HasSubstr("HTTP cannot accept a connection")));
}

}  // namespace
}  // namespace velk::test
