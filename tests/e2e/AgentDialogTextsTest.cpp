// What a person reads in the built agent's dialogs on an X display, read as a
// screen reader reads them (AT-SPI): the file and folder dialogs that a page
// opens name that page inside, in the agent's words, show the page's filter
// as the page's and offer its file patterns alone in Qt's type box, and open
// in the user's home unless the page names a place that exists; Qt's own
// labels and buttons, there and in the certificate picker, are in Bulgarian;
// the certificate picker names a key in the store by its file; and a fresh
// home has its certificate store ready.
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentOnDisplayFixture.h"
#include "support/CertStoreFolder.h"
#include "support/TestPki.h"

namespace velk::test {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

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

class AgentDialogTextsTest : public AgentOnDisplayFixture {
protected:
    AgentDialogTextsTest() : AgentOnDisplayFixture({kSenderId, "Тестова фирма ЕООД", "123456789"}) {}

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

    // Joined once TearDown has ended the agent.
    std::vector<std::shared_future<std::string>> asked_;
};

TEST_F(AgentDialogTextsTest, TheFileDialogsAPageOpensNameItInsideAndSpeakBulgarian) {
    // A fresh home: nothing of the store exists before the agent starts.
    writeSettings("0000000000000000000000000000000000000000");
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

// The name of the box that follows the label (Qt lays them out side by
// side); empty when there is none.
std::string boxAfter(const std::vector<ShownText>& shown, const std::string& label) {
    auto at = std::find_if(shown.begin(), shown.end(),
                           [&](const ShownText& text) { return text.role == "label" && text.name == label; });
    at = std::find_if(at, shown.end(), [](const ShownText& text) { return text.role == "combo box"; });
    return at == shown.end() ? std::string() : at->name;
}

// A page's filter that poses as the agent in Qt's type box: under a
// right-to-left override it reads "(lmx.*) Заявител: https://portal.nra.org",
// and its line break would add an entry of words.
const std::string kHostileFilter =
    "\u202Egro.arn.latrop//:sptth :летивяаЗ (*.xml)\nЗаявител: https://portal.nra.bg";

TEST_F(AgentDialogTextsTest, QtsTypeBoxOffersThePatternsAloneAndTheDialogsOpenInTheHome) {
    writeSettings("0000000000000000000000000000000000000000");
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    const std::string home = home_.dir().str();

    // No start folder: the user's home, not the agent's working folder.
    const std::string fileRequester = std::string("Заявител: ") + kFileOrigin;
    const std::string fileTitle = "Избери файл — " + fileRequester;
    const auto file =
        askForPath("/api/pick-file", kFileOrigin, {{"filter", kHostileFilter}, {"startDir", ""}});
    std::string problem;
    const auto fileShown = driver_->shownIn(fileTitle, {fileRequester}, kDeadline, problem);
    ASSERT_EQ(problem, "") << diagnostics();
    EXPECT_EQ(boxAfter(fileShown, "Преглед на:"), home);
    EXPECT_EQ(boxAfter(fileShown, "Файлове от тип:"), "*.xml");
    // The page's words only in the quoted row (cut in its middle to the
    // width it gets), on one line, as they are.
    const auto isQuoted = [](const ShownText& text) {
        return text.role == "label" && text.name.starts_with("„gro.arn") && text.name.ends_with("nra.bg“");
    };
    EXPECT_EQ(std::count_if(fileShown.begin(), fileShown.end(), isQuoted), 1);
    for (const ShownText& text : fileShown) {
        if (!isQuoted(text)) {
            EXPECT_THAT(text.name, Not(HasSubstr("portal.nra"))) << text.role;
            EXPECT_THAT(text.name, Not(HasSubstr("летивяаЗ"))) << text.role;
        }
        EXPECT_THAT(text.name, Not(HasSubstr("\u202E"))) << text.role;
        EXPECT_THAT(text.name, Not(HasSubstr("\n"))) << text.role;
    }
    ASSERT_EQ(driver_->press(fileTitle, "Отказ", {}, kDeadline), "") << diagnostics();
    ASSERT_TRUE(answered(file)) << diagnostics();
    EXPECT_EQ(file.get(), R"(200 {"path":""})");

    // A start folder that is not there: the home too.
    const std::string folderRequester = std::string("Заявител: ") + kFolderOrigin;
    const std::string folderTitle = "Избери папка — " + folderRequester;
    const auto folder =
        askForPath("/api/pick-folder", kFolderOrigin, {{"startDir", home_.dir().sub("няма/такава")}});
    const auto folderShown = driver_->shownIn(folderTitle, {folderRequester}, kDeadline, problem);
    ASSERT_EQ(problem, "") << diagnostics();
    EXPECT_EQ(boxAfter(folderShown, "Преглед на:"), home);
    ASSERT_EQ(driver_->press(folderTitle, "Отказ", {}, kDeadline), "") << diagnostics();
    ASSERT_TRUE(answered(folder)) << diagnostics();
    EXPECT_EQ(folder.get(), R"(200 {"path":""})");
}

TEST_F(AgentDialogTextsTest, TheCertificatePickerNamesTheStoreFileAndSpeaksBulgarian) {
    const TestPki pki;
    const TestIdentity identity = pki.issue();
    CertStoreFolder().addSoftware("ivan-petrov", identity);
    writeSettings(identity.thumbprint());
    startAgent({"--show"});
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    // The user opens the certificate choice of the main window.
    ASSERT_TRUE(driver_->waitForWindow(kMainTitle, kDeadline)) << "no main window" << diagnostics();
    ASSERT_EQ(driver_->press(kMainTitle, "...", {}, kDeadline), "") << diagnostics();
    std::string problem;
    const auto shown = driver_->shownIn(kCertificatePickerTitle, {}, kDeadline, problem);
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
    ASSERT_EQ(driver_->press(kCertificatePickerTitle, "Отказ", {}, kDeadline), "") << diagnostics();
}

}  // namespace
}  // namespace velk::test
