// Where nobody can see a dialog (the agent without a desktop), a request that
// needs the user is answered at once and says why; no dialog is asked for.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/JsonUtils.h"
#include "engine/TestOperations.h"
#include "server_http/ScriptedSenderPicker.h"
#include "server_http/ServerHarness.h"
#include "service_routes/ScriptedFilePicker.h"
#include "support/LogCapture.h"
#include "support/TokenMinter.h"

namespace velk::test {
namespace {

using core::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kEchoPath = std::string("/api/v1/operations/") + kEchoOp;
const std::string kNobodyToAsk =
    "Агентът работи без работен плот и не може да поиска потвърждение от потребителя.";
const std::string kApp = "https://app.example";
const std::string kSecretReferer =
    "https://user:secret@www.loop.example/upload?iban=BG80BNBG96611020345678\x1b[2J";
const json kNoPath = {{"path", ""}};

json refusal(const std::string& message) {
    return {{"success", false}, {"errorMessage", message}};
}

std::string warning(const std::string& loggedRequester, const std::string& asked) {
    return "HttpServer: refused \"" + loggedRequester +
           "\" at once: the agent runs without a desktop and cannot ask the user " + asked;
}

// Each request asks again and again, as a page that loops does: every time
// the same answer and one WARN line that names the page and what it asked,
// never a dialog, a run, "another operation awaits" or a hold. The pickers
// would say yes if they were asked.
TEST(NobodyToAskTest, RequestsThatNeedTheUserAreAnsweredAtOnceWithoutADialog) {
    struct Case {
        const char* name;
        std::vector<std::string> senders;
        std::string path;
        httplib::Headers headers;
        json answer;
        std::string warned;  // the WARN line, the requester as logged
    };
    const std::string run = "to confirm the run \"" + std::string(kEchoOp) + "\"";
    const std::vector<Case> cases = {
        {"a real run for the one sender",
         {"a"},
         kEchoPath,
         {{"Origin", kApp}},
         refusal(kNobodyToAsk),
         warning(kApp, run)},
        {"a run whose sender the user would choose",
         {"a", "b"},
         kEchoPath,
         {{"Origin", kApp}},
         refusal(kNobodyToAsk),
         warning(kApp, run)},
        {"a run naming its sender",
         {"a", "b"},
         kEchoPath,
         {{"Origin", kApp}, {"X-Velk-Sender-Id", "b"}},
         refusal(kNobodyToAsk),
         warning(kApp, run)},
        {"a run of a page named by its Referer",
         {"a"},
         kEchoPath,
         {{"Referer", kSecretReferer}},
         refusal(kNobodyToAsk),
         warning("https://www.loop.example", run)},
        {"a run of a page that names nothing", {"a"}, kEchoPath, {}, refusal(kNobodyToAsk), warning("", run)},
        {"a file", {"a"}, "/api/pick-file", {{"Origin", kApp}}, kNoPath, warning(kApp, "to choose a file")},
        {"a folder",
         {"a"},
         "/api/pick-folder",
         {{"Origin", kApp}},
         kNoPath,
         warning(kApp, "to choose a folder")},
    };
    constexpr int kAsks = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSenderPicker senders;
        ScriptedFilePicker files;
        ServerHarness harness(ServerHarness::Options{&senders, true, &files});
        harness.addSenders(c.senders, "a");
        harness.server().setNobodyToAsk();
        LogCapture log;

        for (int ask = 1; ask <= kAsks; ++ask) {
            senders.choose("a");
            files.choose("/home/u/d.xml");
            const Answer answer = harness.post(c.path, R"({"startDir":"/tmp"})", c.headers);
            EXPECT_EQ(answer.status, 200) << "ask " << ask;
            EXPECT_EQ(answer.json(), c.answer) << "ask " << ask;
        }
        EXPECT_TRUE(senders.calls().empty());
        EXPECT_TRUE(files.calls().empty());
        EXPECT_EQ(harness.settings().activeSenderId(), "a");

        const std::vector<std::string> lines = log.stop();
        EXPECT_EQ(log.count("WARN", c.warned), kAsks);
        EXPECT_EQ(log.count("WARN"), kAsks);
        EXPECT_EQ(log.count("INFO", "without a dialog"), 0);
        EXPECT_TRUE(log.malformedLines().empty());
        for (const std::string& line : lines) {
            EXPECT_THAT(line, Not(HasSubstr("secret")));
            EXPECT_THAT(line, Not(HasSubstr("BG80BNBG")));
        }
    }
}

// A test run needs no confirmation: it runs as with a desktop, unless the
// user would have to choose its sender.
TEST(NobodyToAskTest, ATestRunRunsUnlessItsSenderIsTheUsersChoice) {
    struct Case {
        const char* name;
        std::vector<std::string> senders;
        httplib::Headers headers;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"for the one sender", {"a"}, {}, true},
        {"naming its sender", {"a", "b"}, {{"X-Velk-Sender-Id", "b"}}, true},
        {"whose sender the user would choose", {"a", "b"}, {}, false},
    };
    const TokenMinter minter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSenderPicker senders;
        ServerHarness harness(ServerHarness::Options{&senders});
        harness.addSenders(c.senders, "a");
        harness.server().setNobodyToAsk();
        httplib::Headers headers = c.headers;
        headers.emplace("Authorization", "Bearer " + minter.mint({{"test", true}}));
        senders.choose("a");
        const Answer answer = harness.post(kEchoPath, "{}", headers);
        ASSERT_EQ(answer.status, 200) << answer.body;
        if (c.runs) {
            EXPECT_FALSE(answer.json().contains("errorMessage")) << answer.body;
        } else {
            EXPECT_EQ(answer.json(), refusal(kNobodyToAsk));
        }
        EXPECT_TRUE(senders.calls().empty());
    }
}

}  // namespace
}  // namespace velk::test
