// The dialog driver's failures say which of the two did not come: the
// dialog itself, on the X display, or the accessibility bus's view of a
// window the display shows, with what the bus does show.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/AgentOnDisplayFixture.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class DialogDriverTest : public AgentOnDisplayFixture {
protected:
    DialogDriverTest() : AgentOnDisplayFixture({"s-00000000d41e", "Тестова фирма ЕООД", "123456789"}) {}
};

TEST_F(DialogDriverTest, AFailureNamesTheDialogThatDidNotComeOrWhatTheAccessibilityBusShows) {
    writeSettings("");
    startAgent({"--show"});
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    ASSERT_TRUE(driver_->waitForWindow(kMainTitle, kDeadline)) << "no main window" << diagnostics();
    // The window is over AT-SPI with its buttons before the short press
    // below: on a busy machine the bus may take longer than that to show it.
    std::string problem;
    ASSERT_FALSE(driver_->shownIn(kMainTitle, {"Запази"}, kDeadline, problem).empty())
        << problem << diagnostics();
    EXPECT_EQ(problem, "");

    // On the display, and over AT-SPI, without the button looked for.
    const std::string noButton = driver_->press(kMainTitle, "Няма такъв бутон", {}, 5s);
    EXPECT_THAT(noButton, StartsWith(DialogDriver::kNotOverAccessibility));
    EXPECT_THAT(noButton, HasSubstr(R"("bus": "answers")"));
    EXPECT_THAT(noButton, HasSubstr(R"({"name": "VELK Agent", "windows": ["VELK Agent"]})"));

    // A dialog that never comes, for the texts and for a press alike.
    EXPECT_TRUE(driver_->shownIn("Няма такъв прозорец", {}, 2s, problem).empty());
    EXPECT_EQ(problem, std::string(DialogDriver::kNoWindow) +
                           "no visible window titled \"Няма такъв прозорец\" on the X display within 2 s");
    EXPECT_THAT(driver_->press("Няма такъв прозорец", "Отказ", {}, 2s), StartsWith(DialogDriver::kNoWindow));

    // What a failure reports is no guess: the main window is worked as ever.
    const auto shown = driver_->shownIn(kMainTitle, {"Запази"}, kDeadline, problem);
    EXPECT_EQ(problem, "");
    EXPECT_FALSE(shown.empty());
}

}  // namespace
}  // namespace velk::test
