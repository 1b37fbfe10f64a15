// What a person reads in the built agent's dialogs on an X display, read as a
// screen reader reads them (AT-SPI): the file and folder dialogs that a page
// opens name that page inside, in the agent's words, and show the page's
// filter as the page's; Qt's own labels and buttons, there and in the
// certificate picker, are in Bulgarian; the certificate picker names a key in
// the store by its file; and a fresh home has its certificate store ready.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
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
#include "support/CertStoreFolder.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Generous, for slow machines; every wait still ends.
constexpr std::chrono::seconds kDeadline{60};

constexpr const char* kSenderId = "s-00000000e2e7";
constexpr const char* kFileOrigin = "https://page.example.test";
// Another site than kFileOrigin's: a cancel of one never holds the other.
constexpr const char* kFolderOrigin = "https://folders.example.org";
// A filter that poses as the agency's own page.
constexpr const char* kPosingFilter = "Заявител: НАП (*.xml)";

// Qt's own texts in English, which a Bulgarian dialog never shows.
const std::vector<std::string> kEnglish = {
    "Look in:", "File name:", "Files of type:", "Directory:", "Open", "Choose", "Cancel", "OK"};

std::vector<std::string> namesOf(const std::vector<ShownText>& shown, const std::string& role = {}) {
    std::vector<std::string> names;
    for (const ShownText& text : shown) {
        if (role.empty() || text.role == role) {
            names.push_back(text.name);
        }
    }
    return names;
}

// The permission bits of a folder; -1 when it is none.
int folderMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return -1;
    }
    return static_cast<int>(st.st_mode & 07777);
}

class AgentDialogTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            desktop_ = std::make_unique<TestDesktop>(home_.dir().sub("desktop"));
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        driver_ = std::make_unique<DialogDriver>(*desktop_, VELK_E2E_SCRIPT_DIR, home_.dir().str());
    }

    void TearDown() override {
        if (agent_) {
            agent_->stop();
        }
    }

    std::string agentFolder() const { return home_.dataHome() + "/VEZORodar"; }
    std::string log() const { return readFileText(agentFolder() + "/Logs/VezoRodarC.log"); }

    // One sender, so that the agent starts in the tray unless told to show.
    void writeSender(const std::string& certificateId) const {
        std::filesystem::create_directories(agentFolder());
        const json settings = {{"schemaVersion", 2},
                               {"activeSenderId", kSenderId},
                               {"senders",
                                {{{"id", kSenderId},
                                  {"displayName", "Тестова фирма ЕООД"},
                                  {"identifier", "123456789"},
                                  {"identifierType", "BUS_BULSTAT"},
                                  {"certificateId", certificateId},
                                  {"signerEmail", ""},
                                  {"apiKey", ""}}}}};
        std::ofstream(agentFolder() + "/settings.json") << settings.dump(2);
    }

    void startAgent(const std::vector<std::string>& args = {}) {
        auto environment = desktop_->environment();
        const std::map<std::string, std::string> own = {{"HOME", home_.dir().str()},
                                                        {"XDG_DATA_HOME", home_.dataHome()},
                                                        {"XDG_CONFIG_HOME", home_.configHome()},
                                                        {"QT_QPA_PLATFORM", "xcb"},
                                                        // Qt offers its widgets over AT-SPI only
                                                        // when told to, without a screen reader.
                                                        {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                                                        {"LANG", "C.UTF-8"},
                                                        {"VELK_TEST_PORT", std::to_string(port_)}};
        for (const auto& [name, value] : own) {
            environment[name] = value;
        }
        std::vector<std::string> argv = {VELK_AGENT_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        agent_ = std::make_unique<Subprocess>(
            Subprocess::Options{argv, isolatedEnvironment(environment), home_.dir().sub("agent.log"), false});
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

    // A page's request for a path; the answer comes once the dialog closes.
    std::shared_future<std::string> askForPath(const std::string& route, const std::string& origin,
                                               const json& body) {
        auto asked =
            std::async(std::launch::async, [this, route, origin, text = body.dump()] {
                const auto answer = client().Post(route, {{"Origin", origin}}, text, "application/json");
                return answer ? std::to_string(answer->status) + " " + answer->body
                              : std::string("no answer");
            }).share();
        asked_.push_back(asked);
        return asked;
    }

    static bool answered(const std::shared_future<std::string>& asked) {
        return asked.wait_for(2 * kDeadline) == std::future_status::ready;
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
    std::vector<std::shared_future<std::string>> asked_;
    std::unique_ptr<Subprocess> agent_;
};

TEST_F(AgentDialogTextsTest, TheFileDialogsAPageOpensNameItInsideAndSpeakBulgarian) {
    // A fresh home: nothing of the store exists before the agent starts.
    writeSender("0000000000000000000000000000000000000000");
    const std::string store = agentFolder() + "/certstore/MY";
    ASSERT_EQ(folderMode(store), -1);
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    // Ready for the user's copy, private to the user.
    EXPECT_EQ(folderMode(store), 0700);

    const std::string fileRequester = std::string("Заявител: ") + kFileOrigin;
    const auto file =
        askForPath("/api/pick-file", kFileOrigin, {{"filter", kPosingFilter}, {"startDir", "/tmp"}});
    std::string problem;
    const auto fileShown =
        driver_->shownIn("Избери файл — " + fileRequester, {fileRequester}, kDeadline, problem);
    ASSERT_EQ(problem, "") << diagnostics();
    const std::vector<std::string> fileNames = namesOf(fileShown);
    // Inside the dialog, in the agent's words; the filter quoted under the
    // page's name, apart from the agent's line.
    EXPECT_THAT(fileNames, Contains(fileRequester));
    EXPECT_THAT(fileNames, Contains("Типове файлове, посочени от страницата:"));
    EXPECT_THAT(fileNames, Contains(std::string("„") + kPosingFilter + "“"));
    // Qt's own labels and buttons in Bulgarian.
    EXPECT_THAT(namesOf(fileShown, "label"),
                IsSupersetOf({"Преглед на:", "Име на файла:", "Файлове от тип:"}));
    EXPECT_THAT(namesOf(fileShown, "push button"), IsSupersetOf({"Отваряне", "Отказ"}));
    for (const std::string& english : kEnglish) {
        EXPECT_THAT(fileNames, Not(Contains(english)));
    }
    ASSERT_EQ(driver_->press("Избери файл — " + fileRequester, "Отказ", {}, kDeadline), "") << diagnostics();
    ASSERT_TRUE(answered(file)) << diagnostics();
    EXPECT_EQ(file.get(), R"(200 {"path":""})");

    const std::string folderRequester = std::string("Заявител: ") + kFolderOrigin;
    const auto folder = askForPath("/api/pick-folder", kFolderOrigin, {{"startDir", "/tmp"}});
    const auto folderShown =
        driver_->shownIn("Избери папка — " + folderRequester, {folderRequester}, kDeadline, problem);
    ASSERT_EQ(problem, "") << diagnostics();
    const std::vector<std::string> folderNames = namesOf(folderShown);
    EXPECT_THAT(folderNames, Contains(folderRequester));
    EXPECT_THAT(namesOf(folderShown, "label"), IsSupersetOf({"Преглед на:", "Папка:"}));
    EXPECT_THAT(namesOf(folderShown, "push button"), IsSupersetOf({"Избиране", "Отказ"}));
    for (const std::string& english : kEnglish) {
        EXPECT_THAT(folderNames, Not(Contains(english)));
    }
    ASSERT_EQ(driver_->press("Избери папка — " + folderRequester, "Отказ", {}, kDeadline), "")
        << diagnostics();
    ASSERT_TRUE(answered(folder)) << diagnostics();
    EXPECT_EQ(folder.get(), R"(200 {"path":""})");
    EXPECT_THAT(log(), Not(HasSubstr("qtbase_bg not found")));
}

TEST_F(AgentDialogTextsTest, TheCertificatePickerNamesTheStoreFileAndSpeaksBulgarian) {
    const TestPki pki;
    const TestIdentity identity = pki.issue();
    CertStoreFolder().addSoftware("ivan-petrov", identity);
    writeSender(identity.thumbprint());
    startAgent({"--show"});
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    // The user opens the certificate choice of the main window.
    ASSERT_TRUE(driver_->waitForWindow("VELK Agent", kDeadline)) << "no main window" << diagnostics();
    ASSERT_EQ(driver_->press("VELK Agent", "...", {}, kDeadline), "") << diagnostics();
    std::string problem;
    const auto shown = driver_->shownIn("Избор на сертификат", {}, kDeadline, problem);
    ASSERT_EQ(problem, "") << diagnostics();

    const std::vector<std::string> items = namesOf(shown, "list item");
    ASSERT_EQ(items.size(), 1u) << ::testing::PrintToString(namesOf(shown));
    EXPECT_THAT(items[0], HasSubstr("CN=Иван Петров Иванов"));
    EXPECT_THAT(items[0], HasSubstr("файл в хранилището: ivan-petrov.p12"));
    EXPECT_THAT(items[0], Not(HasSubstr("Microsoft")));
    const std::vector<std::string> buttons = namesOf(shown, "push button");
    EXPECT_THAT(buttons, IsSupersetOf({"Добре", "Отказ"}));
    EXPECT_THAT(buttons, Not(Contains("OK")));
    EXPECT_THAT(buttons, Not(Contains("Cancel")));
    ASSERT_EQ(driver_->press("Избор на сертификат", "Отказ", {}, kDeadline), "") << diagnostics();
}

}  // namespace
}  // namespace velk::test
