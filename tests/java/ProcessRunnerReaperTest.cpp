// Whatever a child started ends with its run, in the child's process group or
// in sessions of their own and however deep: when the child exits, when the
// run is killed (a time limit, shut-down) and when the runner is released.
// Where the system refuses to give a run's orphans to its reaper, one WARN
// says so and runs go on as before.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/java/ProcessRunner.h"
#include "infrastructure/java/RunReaper.h"
#include "java/ChildScripts.h"
#include "java/DetachedDescendants.h"
#include "support/LogCapture.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"

namespace velk::core::infra::java {
namespace {

using test::EndDescendantsOnExit;
using test::leaveDetachedDescendant;

// Generous: only a run that waits for what its child started takes this long.
constexpr std::chrono::seconds kDeadline{60};

constexpr const char* kMarkName = "VELK_TEST_RUN";

// Kills, when the test ends, every process that carries the mark in its
// environment, whatever the outcome.
class EndMarkedOnExit {
public:
    explicit EndMarkedOnExit(std::string entry) : entry_(std::move(entry)) {}
    ~EndMarkedOnExit() { endNow(); }
    EndMarkedOnExit(const EndMarkedOnExit&) = delete;
    EndMarkedOnExit& operator=(const EndMarkedOnExit&) = delete;

    void endNow() const {
        for (const pid_t pid : test::liveProcessesWithEnvironment(entry_)) {
            ::kill(pid, SIGKILL);
        }
    }

private:
    std::string entry_;
};

struct Lines {
    std::mutex mutex;
    std::vector<std::string> out;
    std::vector<std::string> err;

    ProcessRunner::LineHandler onErr() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            err.push_back(line);
        };
    }
};

class ProcessRunnerReaperTest : public ::testing::Test {
protected:
    // A child that leaves a tree: a sleeper in its own group, a descendant
    // in a session of its own, and one more in yet another session under
    // that one. It writes its lines once all of them run, then runs rest.
    ProcessSpec treeThen(const std::string& rest) const {
        const std::string deeper = dir_.str() + "/deeper-$$.pid";
        ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.arguments = {
            "-c", leaveDetachedDescendant(dir_.str()) +
                      "setsid sh -c 'setsid sleep 100000 & echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; "
                      "exec sleep 100000' tree \"" +
                      deeper + "\" &\nwhile [ ! -s \"" + deeper + "\" ]; do sleep 0.01; done\n" +
                      "sleep 100000 &\necho err >&2; echo out\n" + rest};
        spec.environment = {{kMarkName, dir_.str()}};
        return spec;
    }

    // The processes of the test's runs still running, the children included.
    std::vector<pid_t> marked() const { return test::liveProcessesWithEnvironment(mark()); }
    std::string mark() const { return std::string(kMarkName) + "=" + dir_.str(); }

    // The run's exit code, or nothing when it was not over by the deadline;
    // everything marked is then ended, so that the run returns.
    std::optional<int> finish(std::future<int>& run) const {
        if (run.wait_for(kDeadline) == std::future_status::ready) {
            return run.get();
        }
        marks_.endNow();
        run.get();
        return std::nullopt;
    }

    const test::TempDir dir_;
    const EndDescendantsOnExit descendants_{dir_.str()};
    const EndMarkedOnExit marks_{mark()};
};

TEST_F(ProcessRunnerReaperTest, WhateverTheChildStartedEndsWithTheRun) {
    enum class End { ChildExits, Killed, Released };
    struct Case {
        const char* name;
        End end;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"the child exits", End::ChildExits, 3},
        {"killed, as at a time limit", End::Killed, ProcessRunner::kKilledExitCode},
        {"released while it runs", End::Released, 0}};
    int trees = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRunner runner;
        ASSERT_TRUE(runner.start(treeThen(c.end == End::ChildExits ? "exit 3\n" : "exec sleep 100000\n")));
        trees += 2;
        if (c.end == End::Released) {
            ASSERT_TRUE(test::pollUntil([&] { return descendants_.recorded() == trees; },
                                        [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
            runner.terminate();
        } else {
            std::promise<void> written;
            std::atomic<bool> once{false};
            Lines lines;
            auto run = std::async(std::launch::async, [&] {
                return runner.readLinesUntilExit(
                    [&](const std::string& line) {
                        lines.out.push_back(line);
                        if (!once.exchange(true)) {
                            written.set_value();
                        }
                    },
                    lines.onErr());
            });
            ASSERT_EQ(written.get_future().wait_for(kDeadline), std::future_status::ready);
            if (c.end == End::Killed) {
                runner.kill();
            }
            EXPECT_EQ(finish(run), c.exitCode);
            EXPECT_EQ(lines.out, std::vector<std::string>{"out"});
            EXPECT_EQ(lines.err, std::vector<std::string>{"err"});
        }
        // By the time the run is over, all of it has ended.
        EXPECT_EQ(marked(), std::vector<pid_t>{});
        EXPECT_EQ(descendants_.live(), 0);
        runner.terminate();
    }
    EXPECT_EQ(descendants_.recorded(), trees);
}

// The kernel's list of the thread's children and the scan of /proc name the
// same children, a running one and one that has ended but is not reaped.
TEST(RunReaperChildrenTest, BothListingsNameEveryChildOfTheThread) {
    const auto spawn = [](const char* program, const char* argument) {
        pid_t pid = -1;
        char* const argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
        EXPECT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
        return pid;
    };
    const pid_t running = spawn("/bin/sleep", "100000");
    const pid_t ended = spawn("/bin/true", "ended");
    ASSERT_GT(running, 0);
    ASSERT_GT(ended, 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);

    for (const ChildListing listing : {ChildListing::ThreadChildren, ChildListing::ProcScan}) {
        SCOPED_TRACE(listing == ChildListing::ThreadChildren ? "thread's children" : "scan of /proc");
        std::set<pid_t> named;
        EXPECT_TRUE(visitChildren(
            listing, [](pid_t child, void* into) { static_cast<std::set<pid_t>*>(into)->insert(child); },
            &named));
        EXPECT_EQ(named.count(running), 1u);
        EXPECT_EQ(named.count(ended), 1u);
    }
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    ::waitpid(ended, nullptr, 0);
}

// A seccomp filter on the calling thread, which the processes it starts
// inherit: the system then refuses PR_SET_CHILD_SUBREAPER with EPERM.
bool refuseSubreapers() {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // its low half
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_CHILD_SUBREAPER, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0 &&
           ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0;
}

constexpr int kNoFilter = 2;

// Two runs under the refusal, each leaving a sleeper in its group and a
// descendant in a session of its own that holds its output and error. The
// runs end all the same, with their exit codes and lines (the read after the
// child's end is bounded), and their groups with them; the descendants are
// then ended here. The process's exit code says how the runs went, its error
// stream why not.
[[noreturn]] void runRefused() {
    if (!refuseSubreapers()) {
        std::fprintf(stderr, "no seccomp filter here\n");
        std::_Exit(kNoFilter);
    }
    const test::TempDir dir;
    const EndDescendantsOnExit descendants(dir.str());
    std::string problems;
    test::LogCapture log;
    for (int i = 0; i < 2; ++i) {
        ProcessRunner runner;
        ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.arguments = {
            "-c", leaveDetachedDescendant(dir.str()) + "sleep 100000 & echo err >&2; echo out; exit 3"};
        if (!runner.start(spec)) {
            problems += "run " + std::to_string(i) + " did not start; ";
            continue;
        }
        const pid_t group = runner.pid();
        std::vector<std::string> out;
        std::vector<std::string> err;
        const test::BoundedRun run = test::runBounded(
            runner, [&out](const std::string& line) { out.push_back(line); },
            [&err](const std::string& line) { err.push_back(line); });
        runner.terminate();
        if (!run.endedByItself || run.exitCode != 3 || out != std::vector<std::string>{"out"} ||
            err != std::vector<std::string>{"err"}) {
            problems += "run " + std::to_string(i) + " ended with " + std::to_string(run.exitCode) +
                        " and not by itself with its lines; ";
        }
        if (!test::waitUntilGroupGone(group)) {
            problems += "the group of run " + std::to_string(i) + " lives on; ";
        }
    }
    const int warnings = log.count("WARN", "ProcessRunner: the system refuses to give a Java run's orphans");
    log.stop();
    if (warnings != 1) {
        problems += std::to_string(warnings) + " WARN lines; ";
    }
    if (descendants.recorded() != 2) {
        problems += std::to_string(descendants.recorded()) + " descendants; ";
    }
    // No destructor runs past _Exit.
    descendants.endNow();
    std::error_code ignored;
    std::filesystem::remove_all(dir.path(), ignored);
    std::fprintf(stderr, "%s\n", problems.c_str());
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(ProcessRunnerRefusedReaperTest, OneWarnAndTheRunsGoOnAsBefore) {
    // The filter stays with the process: a process of its own runs the test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int exitCode = -1;
    const auto ranOrCouldNot = [&exitCode](int status) {
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode == 0 || exitCode == kNoFilter;
    };
    EXPECT_EXIT(runRefused(), ranOrCouldNot, "");
    if (exitCode == kNoFilter) {
        GTEST_SKIP() << "this system takes no seccomp filter";
    }
}

}  // namespace
}  // namespace velk::core::infra::java
