// The built agent on an X display: a page that asks for a file again each
// time the user cancels the file dialog cannot keep the screen from the web
// application, and the file dialog tells the user which page asks.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/DialogDriver.h"
#include "e2e/Subprocess.h"
#include "e2e/TestDesktop.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Generous, for slow CI machines; every wait still ends.
constexpr std::chrono::seconds kDeadline{60};

constexpr const char* kPickerTitle = "VELK Agent — Избор на подател";
constexpr const char* kSenderId = "s-00000000e2e2";
constexpr const char* kOrigin = "https://app.example.test";
constexpr const char* kLoopOrigin = "https://loop.other.test";
// The file dialog of kLoopOrigin: what it asks for and who asks.
constexpr const char* kLoopFileTitle = "Избери файл — Заявител: https://loop.other.test";
// A filter that poses as the agency's own page.
constexpr const char* kPosingFilter = "Заявител: https://portal.nra.bg - декларации (*.xml)";
constexpr const char* kDeclined = "Операцията е отказана от потребителя.";

struct Answer {
    int status = 0;  // 0: no answer (connection failed or timed out)
    std::string body;
};

// True once done holds; false when kDeadline passes first.
template <class Done>
bool waitFor(Done done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A page of another site that asks for a file again the moment it has its
// answer, on one kept-open connection, until told to stop. Every answer it
// may hear is the empty path of a cancelled (or held back) dialog.
class FilePickingPage {
public:
    explicit FilePickingPage(int port) : thread_([this, port] { run(port); }) {}
    ~FilePickingPage() { finish(); }
    FilePickingPage(const FilePickingPage&) = delete;
    FilePickingPage& operator=(const FilePickingPage&) = delete;

    // Stops after the answer it waits for.
    void finish() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    int answers() const { return answers_; }
    // The last answer that was not the empty path, as "status body"; empty
    // when none.
    std::string unexpected() const {
        std::lock_guard lock(mutex_);
        return unexpected_;
    }

private:
    void run(int port) {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_connection_timeout(5);
        client.set_read_timeout(3 * kDeadline);
        const std::string body = json{{"filter", kPosingFilter}, {"startDir", "/tmp"}}.dump();
        // Bounded, should the test never tell it to stop.
        for (int sent = 0; sent < 1'000'000 && !stop_; ++sent) {
            const auto answer =
                client.Post("/api/pick-file", {{"Origin", kLoopOrigin}}, body, "application/json");
            const bool cancelled = answer && answer->status == 200 &&
                                   json::parse(answer->body, nullptr, false) == json{{"path", ""}};
            if (!cancelled) {
                std::lock_guard lock(mutex_);
                unexpected_ = answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
            }
            ++answers_;
            // Spares the machine while it is held back; a millisecond is
            // nothing to the hold.
            std::this_thread::sleep_for(1ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0};
    mutable std::mutex mutex_;
    std::string unexpected_;
    std::thread thread_;
};

class FairFileDialogOnDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            desktop_ = std::make_unique<TestDesktop>(home_.dir().sub("desktop"));
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        driver_ = std::make_unique<DialogDriver>(*desktop_, VELK_E2E_SCRIPT_DIR, home_.dir().str());
        // One sender: the application's run asks only for its confirmation,
        // which the user declines, so no certificate is ever used.
        std::filesystem::create_directories(agentFolder());
        const json settings = {{"schemaVersion", 2},
                               {"activeSenderId", kSenderId},
                               {"senders",
                                {{{"id", kSenderId},
                                  {"displayName", "Тестова фирма ЕООД"},
                                  {"identifier", "123456789"},
                                  {"identifierType", "BUS_BULSTAT"},
                                  {"certificateId", "00"},
                                  {"signerEmail", ""},
                                  {"apiKey", ""}}}}};
        std::ofstream(agentFolder() + "/settings.json") << settings.dump(2);
    }

    void TearDown() override {
        // The agent first: a request still waiting for its answer ends with it.
        if (agent_) {
            agent_->stop();
        }
    }

    std::string agentFolder() const { return home_.dataHome() + "/VEZORodar"; }
    std::string log() const { return readFileText(agentFolder() + "/Logs/VezoRodarC.log"); }

    void startAgent() {
        auto environment = desktop_->environment();
        const std::map<std::string, std::string> own = {{"HOME", home_.dir().str()},
                                                        {"XDG_DATA_HOME", home_.dataHome()},
                                                        {"XDG_CONFIG_HOME", home_.configHome()},
                                                        {"QT_QPA_PLATFORM", "xcb"},
                                                        {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                                                        {"LANG", "C.UTF-8"},
                                                        {"VELK_TEST_PORT", std::to_string(port_)}};
        for (const auto& [name, value] : own) {
            environment[name] = value;
        }
        agent_ = std::make_unique<Subprocess>(Subprocess::Options{
            {VELK_AGENT_EXE}, isolatedEnvironment(environment), home_.dir().sub("agent.log"), false});
    }

    httplib::Client client() const {
        httplib::Client http("127.0.0.1", port_);
        http.set_connection_timeout(5);
        http.set_read_timeout(3 * kDeadline.count());
        return http;
    }

    bool waitUntilServing() const {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (agent_->running() && std::chrono::steady_clock::now() < end) {
            if (auto answer = client().Get("/api/health"); answer && answer->status == 200) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // A real run of the web application at kOrigin.
    std::shared_future<Answer> postRun() {
        auto run =
            std::async(std::launch::async, [this] {
                const auto answer = client().Post(
                    "/api/v1/operations/due_amounts", {{"X-Velk-Sender-Id", kSenderId}, {"Origin", kOrigin}},
                    json{{"eik", "123456789"}, {"year", 2024}}.dump(), "application/json");
                return answer ? Answer{answer->status, answer->body} : Answer{};
            }).share();
        runs_.push_back(run);
        return run;
    }

    static bool answered(const std::shared_future<Answer>& run, std::chrono::seconds deadline) {
        return run.wait_for(deadline) == std::future_status::ready;
    }

    std::string diagnostics() const {
        return "\n--- agent ---\n" + (agent_ ? agent_->output() : std::string()) + "\n--- log ---\n" + log() +
               "\n--- desktop ---\n" + desktop_->diagnostics();
    }

    IsolatedHome home_;
    const int port_ = freePort();
    std::unique_ptr<TestDesktop> desktop_;
    std::unique_ptr<DialogDriver> driver_;
    // Declared before the agent, so they are joined after it has gone.
    std::vector<std::shared_future<Answer>> runs_;
    std::unique_ptr<FilePickingPage> page_;
    std::unique_ptr<Subprocess> agent_;
};

TEST_F(FairFileDialogOnDisplayTest,
       APageAskingForAFileAgainAfterEachCancelLeavesTheNextDialogToTheApplication) {
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    page_ = std::make_unique<FilePickingPage>(port_);
    FilePickingPage& page = *page_;

    // Should a stalled machine let the page's hold run out before the
    // application asks, the round is tried again.
    constexpr int kMaxCancels = 3;
    int cancels = 0;
    bool appShown = false;
    while (!appShown && cancels < kMaxCancels) {
        const int before = page.answers();
        // The file dialog's title names the page that asks, whatever its
        // filter says.
        ASSERT_EQ(driver_->press(kLoopFileTitle, "Cancel", {}, kDeadline), "") << diagnostics();
        ++cancels;
        // Asking again at once, it is refused at once.
        ASSERT_TRUE(waitFor([&] { return page.answers() >= before + 2; }))
            << "the page was not refused at once after the cancel: it got another dialog" << diagnostics();

        const auto app = postRun();
        std::string pressed;
        do {
            pressed = driver_->press(kPickerTitle, "Отказ", {std::string("Заявител: ") + kOrigin}, kDeadline);
        } while (pressed.find("not shown in") != std::string::npos && !answered(app, 0s));
        if (pressed.empty()) {
            appShown = true;
            ASSERT_TRUE(answered(app, 2 * kDeadline)) << diagnostics();
            EXPECT_EQ(json::parse(app.get().body), (json{{"success", false}, {"errorMessage", kDeclined}}));
        } else {
            ASSERT_TRUE(answered(app, 0s)) << pressed << diagnostics();
        }
    }
    EXPECT_TRUE(appShown) << "the application got no dialog in " << cancels << " cancels" << diagnostics();

    // Its hold over, the page is shown its file dialog again.
    ASSERT_EQ(driver_->press(kLoopFileTitle, "Cancel", {}, kDeadline), "") << diagnostics();
    page.finish();
    EXPECT_EQ(page.unexpected(), "");
    EXPECT_THAT(log(), HasSubstr("HttpServer: refused \"https://loop.other.test\" without a dialog"));
}

}  // namespace
}  // namespace velk::test
