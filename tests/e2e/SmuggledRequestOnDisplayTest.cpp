// The built agent on an X display, asked by a page at one site with a request
// the agent refuses before reading its body (a URL or a header past 8 KiB, as
// any page's fetch may send), whose body holds a run as another site would
// ask for it: that run never reaches the person. The sender picker the page
// then opens names the page itself, never the site its body named, and the
// refused request's connection ends with its one answer.
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentOnDisplayFixture.h"
#include "server_http/RawHttp.h"
#include "support/FileText.h"

namespace velk::test {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSenderId = "s-00000000e2e5";
constexpr const char* kSenderName = "Тестова фирма ЕООД";
// The page that asks, and the site whose run its body holds.
constexpr const char* kPageOrigin = "http://evil.example";
constexpr const char* kSmuggledOrigin = "https://app.example";
// The operation of the hidden run: no other request names it.
constexpr const char* kSmuggledRun = "/api/v1/operations/taxpayers";

class SmuggledRequestOnDisplayTest : public AgentOnDisplayFixture {
protected:
    SmuggledRequestOnDisplayTest() : AgentOnDisplayFixture({kSenderId, kSenderName, "123456789"}) {}

    // The run of another site, as the page writes it into its body.
    static std::string smuggledRun() {
        return std::string("POST ") + kSmuggledRun +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kSmuggledOrigin +
               "\r\nX-Velk-Sender-Id: " + kSenderId +
               "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}";
    }

    // The page's fetch as the browser sends it: its Origin, its body as the
    // page wrote it.
    std::string pageRequest(const std::string& target, const std::string& extraHeader) const {
        const std::string body = smuggledRun();
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nOrigin: " + kPageOrigin + "\r\n" + extraHeader +
               "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    // What the sender picker that comes up next shows; the test fails when
    // none comes.
    std::vector<std::string> nextPickerTexts() {
        std::string problem;
        const std::vector<ShownText> shown =
            driver_->shownIn(kSenderPickerTitle, {kSenderName}, kDeadline, problem);
        EXPECT_EQ(problem, "") << diagnostics();
        std::vector<std::string> names;
        for (const ShownText& text : shown) {
            names.push_back(text.name);
        }
        return names;
    }
};

TEST_F(SmuggledRequestOnDisplayTest, TheRunInARefusedRequestsBodyNeverReachesThePerson) {
    writeSettings(std::string(40, 'A'));
    startAgent();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    struct Shape {
        const char* name;
        std::string request;
        int status;
    };
    const Shape shapes[] = {
        {"a URL of 9,000 bytes",
         pageRequest("/api/v1/operations/due_amounts?pad=" + std::string(9000, 'a'), ""), 414},
        {"an X-Velk-Type-Id of 9,000 bytes",
         pageRequest("/api/v1/operations/due_amounts", "X-Velk-Type-Id: " + std::string(9000, 'a') + "\r\n"),
         400},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        RawConnection refused(port_);
        refused.send(shape.request);
        refused.setReceiveTimeout(kDeadline);
        ASSERT_EQ(refused.readAnswer().status, shape.status) << diagnostics();

        // The page asks for a run of its own: the picker that comes up is
        // the page's.
        const auto own = post("/api/v1/operations/due_amounts",
                              {{"X-Velk-Sender-Id", kSenderId}, {"Origin", kPageOrigin}}, "{}");
        const std::vector<std::string> shown = nextPickerTexts();
        EXPECT_THAT(shown, Contains(HasSubstr(kPageOrigin))) << diagnostics();
        EXPECT_THAT(shown, Each(Not(HasSubstr("app.example")))) << diagnostics();
        ASSERT_EQ(driver_->press(kSenderPickerTitle, "Отказ", {}, kDeadline), "") << diagnostics();
        ASSERT_EQ(own.wait_for(kDeadline), std::future_status::ready) << diagnostics();
        EXPECT_EQ(json::parse(own.get().body),
                  (json{{"success", false}, {"errorMessage", "Операцията е отказана от потребителя."}}));

        // The refused request's connection ended with its one answer.
        const std::optional<std::string> rest = refused.readUntilClosed(kDeadline);
        ASSERT_TRUE(rest) << "the refused request's connection stayed open" << diagnostics();
        EXPECT_EQ(*rest, "");
    }
    EXPECT_THAT(log(), Not(HasSubstr(kSmuggledRun)));
}

}  // namespace
}  // namespace velk::test
