/*
 * Tests QuitBackstop with a test-stepped clock and a recorder in place of the real process exit.
 * Arming starts a watch that reads the clock, and once the time since the first arm reaches
 * kLimit, the exit function runs with kExitCode and one ERROR line naming the signal. Each
 * backstop lives in an inner block, so its destruction ends the watch before the checks run. After
 * every clock step, waitUntilSeen makes sure the watch has read the new time before the test
 * asserts that nothing fired.
 */
#include "agent/QuitBackstop.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/PollUntil.h"
#include "support/SteppedClock.h"

namespace velk::agent {
namespace {

using namespace std::chrono_literals;

// Records the end of the process instead of ending it.
struct ExitRecorder {
    // Counts every call, so an exit run twice would show as 2.
    std::atomic<int> calls{0};
    std::atomic<int> code{-1};

    QuitBackstop::Exit function() {
        // Captures this, so the recorder must outlive the backstop; each test declares it first,
        // so it is destroyed last.
        return [this](int exitCode) {
            code = exitCode;
            ++calls;
        };
    }
    [[nodiscard]] bool waitForCall() const {
        // Sleeps 5 ms between polls and returns false if pollUntil gives up before any call is
        // recorded.
        return test::pollUntil([&] { return calls.load() > 0; }, [] { std::this_thread::sleep_for(5ms); });
    }
};

struct QuitCase {
    const char* name;
    int signalNumber;  // 0: the tray's Quit
    const char* line;
};

void PrintTo(const QuitCase& c, std::ostream* out) {
    *out << c.name;
}

class QuitBackstopTest : public ::testing::TestWithParam<QuitCase> {};

// The clock is the test's: the limit is met to the nanosecond, however busy
// the machine is.
TEST_P(QuitBackstopTest, EndsTheProcessWhenTheQuitHasNotEndedAtTheLimit) {
    const QuitCase& c = GetParam();
    test::SteppedClock clock;
    ExitRecorder exit;
    test::LogCapture log;
    {
        QuitBackstop backstop(clock.function(), exit.function());
        EXPECT_EQ(clock.reads(), 0);  // nothing watched before the quit
        backstop.arm(c.signalNumber);
        ASSERT_TRUE(clock.waitForReads(1));  // the quit's start, read

        // One nanosecond short of the limit must not fire; the next 1 ns step lands exactly on it
        // and must.
        clock.advance(QuitBackstop::kLimit - 1ns);
        ASSERT_TRUE(clock.waitUntilSeen());
        EXPECT_EQ(exit.calls.load(), 0);

        clock.advance(1ns);
        ASSERT_TRUE(exit.waitForCall());
    }
    EXPECT_EQ(exit.calls.load(), 1);
    EXPECT_EQ(exit.code.load(), QuitBackstop::kExitCode);
    EXPECT_EQ(log.count("ERROR"), 1);
    EXPECT_EQ(log.count("ERROR", c.line), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Quits, QuitBackstopTest,
    ::testing::Values(
        QuitCase{"SIGTERM", SIGTERM,
                 "VezoRodarC: the quit after SIGTERM did not end within 10 s; ending the process"},
        QuitCase{"SIGINT", SIGINT,
                 "VezoRodarC: the quit after SIGINT did not end within 10 s; ending the process"},
        QuitCase{"TrayQuit", 0, "VezoRodarC: the quit did not end within 10 s; ending the process"}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

TEST(QuitBackstop, AQuitThatEndsInTimeEndsNothing) {
    test::SteppedClock clock;
    ExitRecorder exit;
    test::LogCapture log;
    {
        QuitBackstop backstop(clock.function(), exit.function());
        backstop.arm(SIGTERM);
        ASSERT_TRUE(clock.waitForReads(1));
        clock.advance(QuitBackstop::kLimit - 1ms);
        ASSERT_TRUE(clock.waitUntilSeen());
        // The quit ends: the watch goes with the object, at once.
    }
    // The watch has gone with the backstop, so even an hour later nothing may end the process.
    clock.advance(1h);
    EXPECT_EQ(exit.calls.load(), 0);
    EXPECT_EQ(log.count("ERROR"), 0);
}

TEST(QuitBackstop, WithoutAQuitNothingIsWatched) {
    test::SteppedClock clock;
    ExitRecorder exit;
    {
        QuitBackstop backstop(clock.function(), exit.function());
        clock.advance(24h);
    }
    // No arm was made, so the clock was never read.
    EXPECT_EQ(clock.reads(), 0);
    EXPECT_EQ(exit.calls.load(), 0);
}

// A second SIGTERM (or the tray's Quit after one) does not put the end off.
TEST(QuitBackstop, TheFirstArmSetsTheLimit) {
    test::SteppedClock clock;
    ExitRecorder exit;
    test::LogCapture log;
    {
        QuitBackstop backstop(clock.function(), exit.function());
        backstop.arm(SIGINT);
        ASSERT_TRUE(clock.waitForReads(1));
        clock.advance(6s);
        backstop.arm(SIGTERM);
        backstop.arm();
        ASSERT_TRUE(clock.waitUntilSeen());
        // 6 s plus 4 s reaches the 10 s counted from the SIGINT arm; the later arms moved nothing,
        // and the log names SIGINT.
        clock.advance(4s);
        ASSERT_TRUE(exit.waitForCall());
    }
    EXPECT_EQ(exit.calls.load(), 1);
    EXPECT_EQ(log.count("ERROR", "the quit after SIGINT did not end within 10 s"), 1);
}

}  // namespace
}  // namespace velk::agent
