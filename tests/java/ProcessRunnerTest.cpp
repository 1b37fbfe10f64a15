/*
 * Tests of ProcessRunner's basic contract: a program started under /bin/sh, both streams read line
 * by line until it exits, the exit code or signal reported, lines written to its input, and its
 * process group ended by a kill or by terminate. Each test starts a runner, then reads it either
 * through runBounded or through readLinesUntilExit on a thread of its own, and checks the lines
 * and exit code it got. A runner must be started before reading or writing means anything. When
 * the start fails, the read returns -1 and writes fail.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/java/ProcessRunner.h"
#include "java/ChildScripts.h"
#include "platform/UniqueFd.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace velk::core::infra::java {
namespace {

using test::BoundedRun;
using test::runBounded;
using test::waitUntilGroupGone;

// Runs the script with /bin/sh -c and leaves the environment as ProcessSpec defaults it.
ProcessSpec shell(const std::string& script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.arguments = {"-c", script};
    return spec;
}

// Lines of both streams, gathered from two threads.
struct Gathered {
    std::mutex mutex;
    std::vector<std::string> out;
    std::vector<std::string> err;
    // Sums line lengths as handed over, so the newline that ended each line is not counted.
    std::size_t errBytes = 0;

    ProcessRunner::LineHandler onOut() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            out.push_back(line);
        };
    }
    ProcessRunner::LineHandler onErr() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            err.push_back(line);
            errBytes += line.size();
        };
    }
};

TEST(ProcessRunnerTest, ReportsExitCodesAndSignals) {
    // A death by a signal is reported as 128 plus its number: SIGTERM gives 143 and SIGKILL (9)
    // gives 137, while exit 255 stays 255.
    const std::vector<std::pair<std::string, int>> cases = {{"exit 0", 0},
                                                            {"exit 3", 3},
                                                            {"exit 255", 255},
                                                            {"kill -TERM $$", 128 + SIGTERM},
                                                            {"kill -KILL $$", 137}};
    for (const auto& [script, code] : cases) {
        SCOPED_TRACE(script);
        ProcessRunner runner;
        ASSERT_TRUE(runner.start(shell(script)));
        // An empty output handler is accepted in place of a callable.
        const BoundedRun run = runBounded(runner, {}, [](const std::string&) {});
        EXPECT_TRUE(run.endedByItself);
        EXPECT_EQ(run.exitCode, code);
    }
}

TEST(ProcessRunnerTest, HandsOverLinesOfBothStreamsAsWritten) {
    ProcessRunner runner;
    // The script writes CRLF lines, an empty line, UTF-8 text, a last output line ending in a lone
    // CR with no newline, and an error line with no newline at all.
    ASSERT_TRUE(
        runner.start(shell("printf 'a\\r\\nb\\r\\n\\nГрешка в ред 3\\nlast\\r'; "
                           "printf 'Прогрес: 40%%\\n' >&2; printf 'tail' >&2; exit 7")));
    Gathered got;
    const BoundedRun run = runBounded(runner, got.onOut(), got.onErr());
    EXPECT_EQ(run.exitCode, 7);
    // A CR is dropped only before a newline: "a\r\n" gives "a", but the final "last\r" keeps its
    // CR because no newline follows it.
    EXPECT_EQ(got.out, (std::vector<std::string>{"a", "b", "", "Грешка в ред 3", "last\r"}));
    // What the child wrote just before it ended is not lost.
    EXPECT_EQ(got.err, (std::vector<std::string>{"Прогрес: 40%", "tail"}));
}

TEST(ProcessRunnerTest, AMebibyteOfErrorsDoesNotBlockTheChildOrTheAgent) {
    ProcessRunner runner;
    // The error stream fills its pipe many times over before the output is written.
    ASSERT_TRUE(runner.start(
        shell("i=0; while [ $i -lt 1024 ]; do printf '%01023d\\n' 0 >&2; i=$((i+1)); done; echo done")));
    Gathered got;
    const BoundedRun run = runBounded(runner, got.onOut(), got.onErr());
    EXPECT_TRUE(run.endedByItself);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(got.out, std::vector<std::string>{"done"});
    EXPECT_EQ(got.err.size(), 1024u);
    // 1024 * 1023 bytes, since each line arrives without its newline.
    EXPECT_EQ(got.errBytes, 1024u * 1023u);
}

TEST(ProcessRunnerTest, OutputWithoutAHandlerIsStillReadToTheEnd) {
    ProcessRunner runner;
    // 300000 bytes with no handler: the child can only finish writing and exit 4 if the runner
    // drains the output anyway.
    ASSERT_TRUE(runner.start(shell("head -c 300000 /dev/zero; exit 4")));
    const BoundedRun run = runBounded(runner, {}, {});
    EXPECT_TRUE(run.endedByItself);
    EXPECT_EQ(run.exitCode, 4);
}

TEST(ProcessRunnerTest, AChildThatNeverEndsIsEndedByItsGroup) {
    // From outside, or by the runner's own kill on another thread (as at
    // shut-down or at a time limit) while the run reads.
    for (const bool byRunner : {false, true}) {
        SCOPED_TRACE(byRunner ? "runner's kill" : "group killed from outside");
        ProcessRunner runner;
        // The background sleep also holds the output pipe open, and wait keeps the shell itself
        // alive for as long as that sleep runs.
        ASSERT_TRUE(runner.start(shell("sleep 1000 & echo started; wait")));
        std::promise<void> started;
        std::atomic<bool> once{false};
        auto future = std::async(std::launch::async, [&] {
            return runner.readLinesUntilExit(
                [&](const std::string& line) {
                    if (line == "started" && !once.exchange(true)) {
                        started.set_value();
                    }
                },
                [](const std::string&) {});
        });
        // The first "started" line sets the promise once; the atomic keeps a second set_value from
        // throwing.
        ASSERT_EQ(started.get_future().wait_for(test::kChildDeadline), std::future_status::ready);
        // The run waits for the child as long as it runs; ending the group ends it.
        EXPECT_EQ(future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        const pid_t group = runner.pid();
        if (byRunner) {
            runner.kill();
        } else {
            ::kill(-group, SIGKILL);
        }
        if (future.wait_for(test::kChildDeadline) != std::future_status::ready) {
            ::kill(-group, SIGKILL);  // so the test fails instead of waiting for ever
            FAIL() << "the run went on after the kill";
        }
        // The run reports 137 either way, whether it was ended through runner.kill or by killing
        // the group from outside.
        EXPECT_EQ(future.get(), 128 + SIGKILL);
        // A sleeping grandchild held the output open too: the whole group went.
        EXPECT_TRUE(waitUntilGroupGone(group));
        runner.terminate();
        runner.kill();  // nothing left to end, and no process id reused
    }
}

TEST(ProcessRunnerTest, ReleaseEndsTheChildAndWhatItStarted) {
    ProcessRunner runner;
    ASSERT_TRUE(runner.start(shell("sleep 1000 & sleep 1000")));
    const pid_t group = runner.pid();
    // Called without any read, terminate still has to end both sleeps in the group.
    runner.terminate();
    EXPECT_TRUE(waitUntilGroupGone(group));
    // Once the runner is released, its input is closed and a write fails.
    EXPECT_FALSE(runner.writeLine("late"));
}

TEST(ProcessRunnerTest, AThrowingHandlerEndsTheChildAndTheExceptionLeaves) {
    for (const bool onStdout : {true, false}) {
        SCOPED_TRACE(onStdout ? "output handler" : "error handler");
        ProcessRunner runner;
        ASSERT_TRUE(runner.start(shell("echo a; echo b >&2; exec sleep 1000")));
        const auto thrower = [](const std::string&) { throw std::runtime_error("handler failed"); };
        const auto quiet = [](const std::string&) {};
        auto future = std::async(std::launch::async, [&] {
            return onStdout ? runner.readLinesUntilExit(thrower, quiet)
                            : runner.readLinesUntilExit(quiet, thrower);
        });
        // The child sleeps for 1000 seconds, so the future becomes ready only because the throwing
        // handler ended both the read and the child.
        ASSERT_EQ(future.wait_for(test::kChildDeadline), std::future_status::ready);
        EXPECT_THROW(future.get(), std::runtime_error);
    }
}

TEST(ProcessRunnerTest, WritesLinesTheChildReads) {
    ProcessRunner runner;
    // Before start there is no input pipe, so the write fails.
    EXPECT_FALSE(runner.writeLine("before start"));
    ASSERT_TRUE(runner.start(shell("read a; read b; echo \"got:$a|$b\"")));
    EXPECT_TRUE(runner.writeLine("DIR:/tmp/ДДС 2025"));
    // An empty line still sends its newline, so read b gets an empty value and the output ends in
    // "|".
    EXPECT_TRUE(runner.writeLine(""));
    Gathered got;
    EXPECT_EQ(runBounded(runner, got.onOut(), got.onErr()).exitCode, 0);
    EXPECT_EQ(got.out, std::vector<std::string>{"got:DIR:/tmp/ДДС 2025|"});
}

TEST(ProcessRunnerTest, TheChildGetsOnlyItsPipesAndTheGivenEnvironment) {
    // A descriptor the agent leaves inheritable, as a listening socket may be.
    const platform::UniqueFd devNull(::open("/dev/null", O_RDONLY));
    // F_DUPFD takes the lowest free descriptor from 200 up, and the copy does not get FD_CLOEXEC,
    // so it would be inherited unless the runner closes it.
    const platform::UniqueFd leaked(::fcntl(devNull.get(), F_DUPFD, 200));
    ASSERT_TRUE(leaked.valid());
    // Nor does the run's reaper, the child's parent (its id as the test sees
    // it: $PPID may count in a PID namespace of the run's own), keep it.
    ProcessSpec spec = shell(
        "ls /proc/self/fd; read -r _ _ _ parent _ < /proc/self/stat; for fd in /proc/$parent/fd/*; do echo "
        "\"parent:${fd##*/}\"; done; echo \"lc=$LC_ALL\"");
    spec.environment = {{"LC_ALL", "C.UTF-8"}};
    ProcessRunner runner;
    ASSERT_TRUE(runner.start(spec));
    Gathered got;
    EXPECT_EQ(runBounded(runner, got.onOut(), got.onErr()).exitCode, 0);
    EXPECT_EQ(std::count(got.out.begin(), got.out.end(), std::to_string(leaked.get())), 0);
    EXPECT_EQ(std::count(got.out.begin(), got.out.end(), "parent:" + std::to_string(leaked.get())), 0);
    // Without at least one parent line, a zero count above would prove nothing.
    EXPECT_TRUE(std::any_of(got.out.begin(), got.out.end(), [](const std::string& line) {
        return line.rfind("parent:", 0) == 0;
    })) << "the parent's descriptors were not read";
    EXPECT_EQ(std::count(got.out.begin(), got.out.end(), "lc=C.UTF-8"), 1);
}

TEST(ProcessRunnerTest, AWriteToAChildThatEndedFailsWithoutEndingTheAgent) {
    ProcessRunner runner;
    // The child closes its input before it exits, so the later write finds no reader.
    ASSERT_TRUE(runner.start(shell("exec 0<&-; exit 0")));
    EXPECT_EQ(runBounded(runner, {}, {}).exitCode, 0);
    // The pipe has no reader any more: EPIPE, not SIGPIPE.
    const std::string big(256 * 1024, 'x');
    EXPECT_FALSE(runner.writeLine(big));
}

// A program that is missing, or the reaper without which no child runs: the
// start fails and the log says why.
TEST(ProcessRunnerTest, AProgramThatCannotStartIsReported) {
    const test::TempDir dir;
    struct Case {
        const char* name;
        std::string program;
        std::string reaper;
        std::string logged;
    };
    // An empty reaper path selects the default constructor; the second case points at a reaper
    // file that was never written.
    const std::vector<Case> cases = {
        {"program missing", "/nonexistent/java", "", "ProcessRunner: cannot start /nonexistent/java"},
        {"reaper missing", "/bin/sh", dir.sub("VezoRodarReaper"),
         "ProcessRunner: cannot start /bin/sh: its reaper " + dir.sub("VezoRodarReaper") +
             " cannot be run: No such file or directory"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        ProcessRunner runner = c.reaper.empty() ? ProcessRunner() : ProcessRunner(c.reaper);
        ProcessSpec spec = shell("touch '" + dir.sub("ran") + "'");
        spec.program = c.program;
        EXPECT_FALSE(runner.start(spec));
        EXPECT_EQ(log.count("ERROR", c.logged), 1);
        // After a failed start there is nothing to read, and the run reports -1.
        EXPECT_EQ(runner.readLinesUntilExit({}, {}), -1);
        EXPECT_FALSE(runner.writeLine("x"));
        runner.terminate();
        // The script would have created "ran", so the file being absent shows the child never ran.
        EXPECT_FALSE(std::filesystem::exists(dir.sub("ran")));
    }
}

}  // namespace
}  // namespace velk::core::infra::java
