// The built agent without a desktop (Qt's offscreen platform, as
// ./scripts/run starts it without a display): a page's real run, which needs
// the person's confirmation, is answered at once that nobody can be asked,
// and so is every other page's, while the fake agency hears nothing.
#include <signal.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_startup/AgentProcess.h"
#include "fakes/LoopbackHosts.h"
#include "fakes/agency/FakeAgency.h"
#include "support/CertStoreFolder.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"

namespace velk::test {
namespace {

using nlohmann::json;

// Generous: the sanitizer build starts slowly. An answer that waited for a
// dialog nobody sees would come only after the dialog's 5 minutes.
constexpr std::chrono::seconds kDeadline{60};

constexpr const char* kSenderId = "s-0000000000d1";
constexpr const char* kAppOrigin = "https://app.example.test";
constexpr const char* kOtherOrigin = "https://other.example.test";
constexpr const char* kNobodyToAsk =
    "Агентът работи без работен плот и не може да поиска потвърждение от потребителя.";

struct Answer {
    int status = 0;  // 0: none came
    std::string body;
};

// Every request any host of the fake agency received.
std::size_t agencyContacts(FakeAgency& agency) {
    return agency.portal().requests().size() + agency.login().requests().size() +
           agency.api().requests().size();
}

std::string nobodyToAskLine(const std::string& origin) {
    return "[WARN ] HttpServer: refused \"" + origin +
           "\" at once: the agent runs without a desktop and cannot ask the user to confirm the run "
           "\"due_amounts\"";
}

class NoDesktopRunTest : public ::testing::Test {
protected:
    // The sender's certificate is one the fake agency's login takes: a run
    // that went on without the person's word would reach the agency.
    NoDesktopRunTest() {
        const TestIdentity identity = hosts_.pki().issue();
        CertStoreFolder().addSoftware("sender", identity);
        writeOneSenderSettings(home_, kSenderId, "Тестова фирма", identity.thumbprint());
    }

    std::string log() const { return readFileText(home_.dataHome() + "/VEZORodar/Logs/VezoRodarC.log"); }

    AgentProcess start() const {
        return AgentProcess(home_.dir().str(),
                            ownAgentEnvironment(home_, port_,
                                                {{"VELK_TEST_CONNECT_TO", hosts_.connectToEntries()},
                                                 {"VELK_TEST_CA_FILE", hosts_.caFile()}}));
    }

    // A real run (no test token) of the page at origin, on a thread of its
    // own; the answer, or none once the client gave up.
    std::future<Answer> postRun(const std::string& origin) const {
        return std::async(std::launch::async, [this, origin] {
            httplib::Client http("127.0.0.1", port_);
            http.set_connection_timeout(5);
            http.set_read_timeout(2 * kDeadline.count());
            const auto answer = http.Post(
                "/api/v1/operations/due_amounts", {{"X-Velk-Sender-Id", kSenderId}, {"Origin", origin}},
                json{{"eik", "123456789"}, {"year", 2024}}.dump(), "application/json");
            return answer ? Answer{answer->status, answer->body} : Answer{};
        });
    }

    static void expectNobodyToAsk(std::future<Answer>& run, const char* page) {
        SCOPED_TRACE(page);
        ASSERT_EQ(run.wait_for(3 * kDeadline), std::future_status::ready);
        const Answer answer = run.get();
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(json::parse(answer.body, nullptr, false),
                  (json{{"success", false}, {"errorMessage", kNobodyToAsk}}))
            << answer.body;
    }

    IsolatedHome home_;
    LoopbackHosts hosts_;
    FakeAgency agency_{hosts_};
    const int port_ = freePort();
};

// Two pages ask at the same time, and the first asks again once answered: no
// dialog is shown where nobody sees it, so none holds the one dialog at a
// time, and none is told "another operation awaits" or that it is held back.
TEST_F(NoDesktopRunTest, EveryPagesRealRunIsToldAtOnceThatNobodyCanBeAsked) {
    AgentProcess agent = start();
    ASSERT_TRUE(agent.waitUntilServing(port_, kDeadline)) << agent.standardError();

    std::future<Answer> app = postRun(kAppOrigin);
    std::future<Answer> other = postRun(kOtherOrigin);
    expectNobodyToAsk(app, "the application's page");
    expectNobodyToAsk(other, "another page at the same time");
    std::future<Answer> again = postRun(kAppOrigin);
    expectNobodyToAsk(again, "the application's page again");

    // One WARN line for each run says why, after the access lines' wait.
    ASSERT_TRUE(pollUntil(
        [&] { return countContaining(lines(log()), "POST /api/v1/operations/due_amounts -> 200") == 3; },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }))
        << log();
    const std::vector<std::string> all = lines(log());
    EXPECT_EQ(countContaining(all, nobodyToAskLine(kAppOrigin)), 2) << log();
    EXPECT_EQ(countContaining(all, nobodyToAskLine(kOtherOrigin)), 1) << log();
    EXPECT_EQ(countContaining(all, "[WARN ] HttpServer:"), 3) << log();
    EXPECT_EQ(countContaining(all,
                              "[INFO ] VezoRodarC: no desktop to ask the user on; a run that needs "
                              "confirmation is refused at once"),
              1)
        << log();
    EXPECT_EQ(agencyContacts(agency_), 0u);

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(kDeadline), 0) << agent.standardError();
}

}  // namespace
}  // namespace velk::test
