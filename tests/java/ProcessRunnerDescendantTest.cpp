// A child that leaves a descendant of its own session holding its output and
// error: the run ends a short bound after the child does, with every line the
// child wrote, whether the child exited or was killed.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/java/ProcessRunner.h"
#include "java/ChildScripts.h"
#include "java/DetachedDescendants.h"
#include "support/TempDir.h"

namespace velk::core::infra::java {
namespace {

using test::EndDescendantsOnExit;
using test::leaveDetachedDescendant;

// Generous: only a run that waits for the descendant takes this long.
constexpr std::chrono::seconds kDeadline{60};

// Lines of both streams but the flood of a descendant ("yes").
struct Lines {
    std::mutex mutex;
    std::vector<std::string> out;
    std::vector<std::string> err;

    ProcessRunner::LineHandler onOut() { return keep(out); }
    ProcessRunner::LineHandler onErr() { return keep(err); }

private:
    ProcessRunner::LineHandler keep(std::vector<std::string>& into) {
        return [this, &into](const std::string& line) {
            if (line != "y") {  // the flood, whole or cut short
                std::lock_guard lock(mutex);
                into.push_back(line);
            }
        };
    }
};

class ProcessRunnerDescendantTest : public ::testing::Test {
protected:
    ProcessSpec shell(const std::string& script, const std::string& descendant = "sleep 100000") const {
        ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.arguments = {"-c", leaveDetachedDescendant(dir_.str(), descendant) + script};
        return spec;
    }

    // The run's exit code, or nothing when it was not over by the deadline;
    // then the descendants and the group are ended so that the run returns.
    std::optional<int> finish(std::future<int>& run, ProcessRunner& runner) const {
        if (run.wait_for(kDeadline) == std::future_status::ready) {
            return run.get();
        }
        descendants_.endNow();
        ::kill(-runner.pid(), SIGKILL);
        run.get();
        return std::nullopt;
    }

    const test::TempDir dir_;
    const EndDescendantsOnExit descendants_{dir_.str()};
};

TEST_F(ProcessRunnerDescendantTest, AChildThatExitsIsReadUntilItsLastLinesAndNoLonger) {
    // The descendant sleeps, or floods the output it holds.
    for (const char* descendant : {"sleep 100000", "yes"}) {
        SCOPED_TRACE(descendant);
        ProcessRunner runner;
        ASSERT_TRUE(runner.start(shell("echo out; echo err >&2; exit 3", descendant)));
        Lines lines;
        auto run = std::async(std::launch::async,
                              [&] { return runner.readLinesUntilExit(lines.onOut(), lines.onErr()); });
        EXPECT_EQ(finish(run, runner), 3) << "the run waited for the descendant";
        EXPECT_EQ(lines.out, std::vector<std::string>{"out"});
        EXPECT_EQ(lines.err, std::vector<std::string>{"err"});
        runner.terminate();
    }
    EXPECT_EQ(descendants_.recorded(), 2);
}

TEST_F(ProcessRunnerDescendantTest, AChildKilledFromAnotherThreadIsReadNoLonger) {
    ProcessRunner runner;
    ASSERT_TRUE(runner.start(shell("echo started; exec sleep 100000")));
    std::promise<void> started;
    std::atomic<bool> once{false};
    auto run = std::async(std::launch::async, [&] {
        return runner.readLinesUntilExit(
            [&](const std::string& line) {
                if (line == "started" && !once.exchange(true)) {
                    started.set_value();
                }
            },
            {});
    });
    ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
    runner.kill();  // as a time limit or shut-down does
    EXPECT_EQ(finish(run, runner), ProcessRunner::kKilledExitCode) << "the run waited for the descendant";
    EXPECT_EQ(descendants_.recorded(), 1);
}

// Whether the child has exited: it is the reaper's, so a zombie or gone.
bool hasExited(pid_t pid) {
    const std::string stat = test::readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// The readers are held up on the first line until the child has exited, its
// other lines still in the pipes: with no time at all to read on after its
// end, those are read all the same.
TEST_F(ProcessRunnerDescendantTest, TheLinesAnEndedChildLeftInItsPipesAreAllRead) {
    constexpr int kLines = 5000;  // some 24 KiB a stream: less than a pipe holds, so the child can end
    ProcessSpec spec = shell("echo first; echo first >&2; i=0; while [ $i -lt " + std::to_string(kLines) +
                             " ]; do echo $i; echo $i >&2; i=$((i+1)); done; exit 0");
    spec.readBoundAfterChildEnd = std::chrono::milliseconds(0);
    ProcessRunner runner;
    ASSERT_TRUE(runner.start(spec));
    Lines lines;
    const auto heldUp = [&runner](const ProcessRunner::LineHandler& keep) {
        return [&runner, keep](const std::string& line) {
            const auto end = std::chrono::steady_clock::now() + kDeadline;
            while (line == "first" && !hasExited(runner.pid()) && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            keep(line);
        };
    };
    auto run = std::async(std::launch::async, [&] {
        return runner.readLinesUntilExit(heldUp(lines.onOut()), heldUp(lines.onErr()));
    });
    EXPECT_EQ(finish(run, runner), 0) << "the run waited for the descendant";
    std::vector<std::string> expected{"first"};
    for (int i = 0; i < kLines; ++i) {
        expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(lines.out, expected);
    EXPECT_EQ(lines.err, expected);
}

}  // namespace
}  // namespace velk::core::infra::java
