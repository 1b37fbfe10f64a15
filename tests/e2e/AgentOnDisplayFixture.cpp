/*
 * Runs the built agent as a child process on a desktop the test owns, and gives tests ways to
 * reach it. SetUp builds the TestDesktop inside the isolated home and a DialogDriver on top of it.
 * startAgent then launches the agent with an environment that merges the desktop's variables with
 * the fixture's home, port and optional fake-agency seams, and TearDown stops it. Tests use
 * client() for blocking calls such as waitUntilServing, or post, which runs each request on its
 * own thread and keeps the future in posted_. SetUp must run first, since the other methods use
 * desktop_.
 */
#include "e2e/AgentOnDisplayFixture.h"

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/LoopbackHosts.h"
#include "support/FileText.h"

namespace velk::test {

// If TestDesktop throws, FAIL records a fatal failure and returns from SetUp at once, so driver_
// is never made and gtest skips the test body.
void AgentOnDisplayFixture::SetUp() {
    try {
        desktop_ = std::make_unique<TestDesktop>(home_.dir().sub("desktop"));
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    driver_ = std::make_unique<DialogDriver>(*desktop_, VELK_E2E_SCRIPT_DIR, home_.dir().str());
}

void AgentOnDisplayFixture::TearDown() {
    // agent_ exists only after startAgent, so a test that never started the agent has nothing to
    // stop.
    if (agent_) {
        agent_->stop();
    }
}

std::string AgentOnDisplayFixture::log() const {
    return readFileText(agentFolder() + "/Logs/VezoRodarC.log");
}

void AgentOnDisplayFixture::writeSettings(const std::string& certificateId) const {
    // Wraps the fixture's own sender in a one-element list, which also makes it the active sender.
    writeSettings({{sender_, certificateId}});
}

void AgentOnDisplayFixture::writeSettings(const std::vector<std::pair<Sender, std::string>>& senders) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [sender, certificateId] : senders) {
        // Each sender becomes one JSON entry with a fixed identifierType and empty signerEmail and
        // apiKey.
        list.push_back({{"id", sender.id},
                        {"displayName", sender.displayName},
                        {"identifier", sender.identifier},
                        {"identifierType", "BUS_BULSTAT"},
                        {"certificateId", certificateId},
                        {"signerEmail", ""},
                        {"apiKey", ""}});
    }
    // senders.at(0) throws std::out_of_range on an empty list, so at least one sender is required.
    const nlohmann::json settings = {
        {"schemaVersion", 2}, {"activeSenderId", senders.at(0).first.id}, {"senders", list}};
    writeFileText(agentFolder() + "/settings.json", settings.dump(2));
}

void AgentOnDisplayFixture::startAgent(const std::vector<std::string>& args, const LoopbackHosts* agency,
                                       const std::map<std::string, std::string>& extra) {
    // Up before the agent makes its accessibility bridge (TestDesktop).
    desktop_->startAccessibilityBus();
    // The executable path comes first, then args in the order given.
    std::vector<std::string> argv = {VELK_AGENT_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    agent_ = std::make_unique<Subprocess>(
        Subprocess::Options{argv, agentEnvironment(agency, extra), home_.dir().sub("agent.log"), false});
}

std::optional<int> AgentOnDisplayFixture::startAgainByHand() const {
    // Gets neither agency seams nor extra variables, but keeps the same HOME and VELK_TEST_PORT,
    // so it meets the running agent's folders and port.
    Subprocess again(Subprocess::Options{
        {VELK_AGENT_EXE}, agentEnvironment(nullptr, {}), home_.dir().sub("second-start.log"), false});
    return again.waitForExit(kDeadline);
}

std::map<std::string, std::string> AgentOnDisplayFixture::agentEnvironment(
    const LoopbackHosts* agency, const std::map<std::string, std::string>& extra) const {
    // Later assignments win: desktop values, then the fixture's own, then extra. For example,
    // extra {"LANG","bg_BG.UTF-8"} replaces C.UTF-8.
    auto environment = desktop_->environment();
    std::map<std::string, std::string> own = {{"HOME", home_.dir().str()},
                                              {"XDG_DATA_HOME", home_.dataHome()},
                                              {"XDG_CONFIG_HOME", home_.configHome()},
                                              {"QT_QPA_PLATFORM", "xcb"},
                                              // Without a screen reader's switch on the bus, Qt
                                              // offers its widgets over AT-SPI only when told to.
                                              {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                                              {"LANG", "C.UTF-8"},
                                              {"VELK_TEST_PORT", std::to_string(port_)}};
    if (agency != nullptr) {
        own["VELK_TEST_CONNECT_TO"] = agency->connectToEntries();
        own["VELK_TEST_CA_FILE"] = agency->caFile();
    }
    for (const auto& [name, value] : own) {
        environment[name] = value;
    }
    for (const auto& [name, value] : extra) {
        environment[name] = value;
    }
    return isolatedEnvironment(environment);
}

httplib::Client AgentOnDisplayFixture::client() const {
    // A new client on each call, so no connection state is shared between requests.
    httplib::Client http("127.0.0.1", port_);
    http.set_connection_timeout(5);
    // A run waits for the user; the dialog's own deadline comes first.
    http.set_read_timeout(3 * kDeadline.count());
    return http;
}

std::shared_future<AgentOnDisplayFixture::Answer> AgentOnDisplayFixture::post(const std::string& path,
                                                                              const httplib::Headers& headers,
                                                                              const std::string& body) {
    // path, headers and body are captured by value, so the caller's strings may go before the
    // request ends. The last std::async shared future blocks on destruction until its thread
    // finishes, so holding each future in posted_ joins the threads when the fixture goes.
    auto request = std::async(std::launch::async, [this, path, headers, body] {
                       const auto answer = client().Post(path, headers, body, "application/json");
                       // A failed or timed-out request yields Answer{} with status 0.
                       return answer ? Answer{answer->status, answer->body} : Answer{};
                   }).share();
    posted_.push_back(request);
    return request;
}

std::shared_future<AgentOnDisplayFixture::Answer> AgentOnDisplayFixture::postRun(const std::string& typeId,
                                                                                 const std::string& senderId,
                                                                                 const std::string& origin,
                                                                                 const nlohmann::json& params,
                                                                                 const std::string& file) {
    httplib::Headers headers = {{"X-Velk-Sender-Id", senderId}, {"Origin", origin}};
    // The file header is sent only when a path is given.
    if (!file.empty()) {
        headers.emplace("X-Velk-File-Path", file);
    }
    return post("/api/v1/operations/" + typeId, headers, params.dump());
}

bool AgentOnDisplayFixture::waitUntilServing() const {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // Requires a started agent_. Polls health every 50 ms and stops early if the process exits.
    while (agent_->running() && std::chrono::steady_clock::now() < end) {
        if (auto answer = client().Get("/api/health"); answer && answer->status == 200) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string AgentOnDisplayFixture::diagnostics() const {
    // agent_ may be null here, for example when SetUp failed before startAgent.
    return "\n--- agent ---\n" + (agent_ ? agent_->output() : std::string()) + "\n--- log ---\n" + log() +
           "\n--- desktop ---\n" + desktop_->diagnostics();
}

}  // namespace velk::test
