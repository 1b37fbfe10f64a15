// Whatever a child started ends with its run, in the child's process group or
// in sessions of their own and however deep: when the child exits, when the
// run is killed (a time limit, shut-down) and when the runner is released;
// and, where the system gives the run a PID namespace of its own, whatever the
// run does to its reaper, and when the reaper is killed from outside. A
// reaper stopped by its child does not hold the run. Where the system refuses
// the namespace, or to give a run's orphans to its reaper, one WARN says so
// and runs go on as before.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/java/ProcessRunner.h"
#include "infrastructure/java/reaper/RunReaper.h"
#include "java/ChildScripts.h"
#include "java/DetachedDescendants.h"
#include "support/LogCapture.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"

extern char** environ;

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

// The parent of a process as this test sees it; -1 once it is gone.
pid_t parentOf(pid_t pid) {
    const std::string text = test::readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    long parent = -1;
    fields >> state >> parent;
    return static_cast<pid_t>(parent);
}

// The run's reapers: every process between this one and the child.
std::vector<pid_t> reapersOf(pid_t child) {
    std::vector<pid_t> out;
    for (pid_t at = parentOf(child); at > 1 && at != ::getpid(); at = parentOf(at)) {
        out.push_back(at);
    }
    return out;
}

// Ends the children of this process, a run's reapers whatever became of them,
// so that a run that waits for one that does not answer returns.
void endOwnChildren() {
    for (const pid_t pid : test::liveProcesses([](const std::string&procDir, long) {
             return parentOf(static_cast<pid_t>(std::stol(procDir.substr(6)))) == ::getpid();
         })) {
        ::kill(pid, SIGKILL);
    }
}

// Whether the system lets a process make a PID namespace as the reaper does:
// root directly, anyone else inside a user namespace of their own.
bool systemAllowsPidNamespaces() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(::unshare(CLONE_NEWPID) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0 ? 0 : 1);
    }
    int status = -1;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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

// A run read on a thread of its own until it ends, its lines kept.
class ReadRun {
public:
    explicit ReadRun(ProcessRunner& runner)
        : exit_(std::async(std::launch::async, [this, &runner] {
              return runner.readLinesUntilExit(
                  [this](const std::string& line) {
                      lines.out.push_back(line);
                      if (!once_.exchange(true)) {
                          written_.set_value();
                      }
                  },
                  lines.onErr());
          })) {}

    // Whether the child wrote its first line of output by the deadline.
    bool firstLineWritten() { return firstLine_.wait_for(kDeadline) == std::future_status::ready; }
    // The run's exit code, once it has ended.
    std::future<int>& exit() { return exit_; }

    Lines lines;

private:
    std::promise<void> written_;
    std::future<void> firstLine_ = written_.get_future();
    std::atomic<bool> once_{false};
    std::future<int> exit_;  // last: the reading starts once the rest is made
};

class ProcessRunnerReaperTest : public ::testing::Test {
protected:
    // A child that leaves a tree: a sleeper in its own group, a descendant
    // in a session of its own, and one more in yet another session under
    // that one. It writes its lines once all of them run, then runs rest.
    // Each descendant records its id as this test sees it (in a PID
    // namespace of the run's, $! is another number).
    ProcessSpec treeThen(const std::string& rest) const {
        const std::string deeper = dir_.str() + "/deeper-$own_pid.pid";
        ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.arguments = {
            "-c",
            leaveDetachedDescendant(dir_.str()) +
                R"(setsid sh -c 'setsid sh -c "read -r p _ < /proc/self/stat; echo \$p > \"\$0.tmp\" && )"
                R"(mv \"\$0.tmp\" \"\$0\"; exec sleep 100000" "$1" & exec sleep 100000' tree ")" +
                deeper + "\" &\nwhile [ ! -s \"" + deeper + "\" ]; do sleep 0.01; done\n" +
                "sleep 100000 &\necho err >&2; echo out\n" + rest};
        spec.environment = {{kMarkName, dir_.str()}};
        return spec;
    }

    // The processes of the test's runs still running, the children included.
    std::vector<pid_t> marked() const { return test::liveProcessesWithEnvironment(mark()); }
    std::string mark() const { return std::string(kMarkName) + "=" + dir_.str(); }

    // The run's exit code, or nothing when it was not over by the deadline;
    // everything marked and the run's reapers are then ended, so that the
    // run returns.
    std::optional<int> finish(std::future<int>& run) const {
        if (run.wait_for(kDeadline) == std::future_status::ready) {
            return run.get();
        }
        marks_.endNow();
        endOwnChildren();
        run.get();
        return std::nullopt;
    }

    // Whether every process of the test's runs has ended, the reapers too
    // (they carry the child's environment), waiting for the kernel to end
    // what it ends.
    bool allEnded() const {
        return test::pollUntil([this] { return marked().empty() && descendants_.live() == 0; },
                               [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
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
            ReadRun read(runner);
            ASSERT_TRUE(read.firstLineWritten());
            if (c.end == End::Killed) {
                runner.kill();
            }
            EXPECT_EQ(finish(read.exit()), c.exitCode);
            EXPECT_EQ(read.lines.out, std::vector<std::string>{"out"});
            EXPECT_EQ(read.lines.err, std::vector<std::string>{"err"});
        }
        // By the time the run is over, all of it has ended.
        EXPECT_EQ(marked(), std::vector<pid_t>{});
        EXPECT_EQ(descendants_.live(), 0);
        runner.terminate();
    }
    EXPECT_EQ(descendants_.recorded(), trees);
}

// With a PID namespace of its own the run cannot stop or kill its reaper, and
// what it started ends with the reaper however the reaper ends: killed too,
// as killall -9 does to every process of its name.
TEST_F(ProcessRunnerReaperTest, WhatTheRunStartedEndsWithItWhateverBecomesOfItsReaper) {
    if (!systemAllowsPidNamespaces()) {
        GTEST_SKIP() << "this system gives a process no PID namespace of its own";
    }
    struct Case {
        const char* name;
        const char* rest;
        bool reapersKilled;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"the child stops its reaper and exits", "kill -STOP $PPID\nexit 3\n", false, 3},
        {"the child kills its reaper and exits", "kill -KILL $PPID\nexit 3\n", false, 3},
        {"every reaper of the run killed from outside", "exec sleep 100000\n", true,
         ProcessRunner::kKilledExitCode}};
    int trees = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRunner runner;
        ASSERT_TRUE(runner.start(treeThen(c.rest)));
        trees += 2;
        ReadRun read(runner);
        ASSERT_TRUE(read.firstLineWritten());
        if (c.reapersKilled) {
            const std::vector<pid_t> reapers = reapersOf(runner.pid());
            EXPECT_FALSE(reapers.empty());
            for (const pid_t reaper : reapers) {
                ::kill(reaper, SIGKILL);
            }
        }
        EXPECT_EQ(finish(read.exit()), c.exitCode);
        EXPECT_EQ(read.lines.out, std::vector<std::string>{"out"});
        EXPECT_EQ(read.lines.err, std::vector<std::string>{"err"});
        EXPECT_TRUE(allEnded()) << marked().size() << " processes of the run live on";
        runner.terminate();
    }
    EXPECT_EQ(descendants_.recorded(), trees);
}

// A reaper program that starts the child and reports it as the real one
// does, then neither reads the agent's requests nor ends: as a reaper would
// that something keeps from running.
std::string writeDeafReaper(const std::string& folder) {
    const std::string path = folder + "/VezoRodarReaper";
    test::writeScript(path,
                      "#!/bin/sh\n"
                      "while [ \"$1\" != -- ]; do shift; done\n"
                      "shift\n"
                      "\"$@\" 3>&- 4<&- &\n"
                      "child=$!\n"
                      "byte() { printf \"\\\\$(printf %03o $(( $1 & 255 )))\"; }\n"
                      "{ byte $child; byte $((child >> 8)); byte $((child >> 16)); byte $((child >> 24));\n"
                      "  printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'; } >&3\n"
                      "exec 3>&- sleep 100000 </dev/null >/dev/null 2>&1\n");
    return path;
}

// A reaper that does not answer holds neither the run nor its release: once
// asked to end the run, by a kill as at a time limit or shut-down or by the
// release, it is killed at the end of its grace.
TEST_F(ProcessRunnerReaperTest, AReaperThatDoesNotAnswerIsKilledAtTheEndOfItsGrace) {
    const std::string reaper = writeDeafReaper(dir_.str());
    for (const bool whileRead : {true, false}) {
        SCOPED_TRACE(whileRead ? "killed while the run is read" : "released");
        ProcessRunner runner(reaper);
        ProcessSpec spec = treeThen("exec sleep 100000\n");
        // Short, and safe on a busy machine: this reaper never answers, so
        // the grace decides only how soon it is killed, never whether.
        spec.reaperGrace = std::chrono::milliseconds(50);
        spec.readBoundAfterChildEnd = std::chrono::milliseconds(0);
        ASSERT_TRUE(runner.start(spec));
        const pid_t deaf = parentOf(runner.pid());
        EXPECT_EQ(reapersOf(runner.pid()), std::vector<pid_t>{deaf});
        if (whileRead) {
            ReadRun read(runner);
            ASSERT_TRUE(read.firstLineWritten());
            runner.kill();
            EXPECT_EQ(finish(read.exit()), ProcessRunner::kKilledExitCode);
        }
        runner.terminate();
        EXPECT_EQ(parentOf(deaf), -1) << "the reaper lives on";
        marks_.endNow();  // what it started: this reaper ends nothing
    }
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

// What a seccomp filter on the calling thread, which the processes it starts
// inherit, makes the system refuse with EPERM: PID and user namespaces
// (clone with them, unshare; clone3, whose flags it cannot see, is missing),
// and, when asked, PR_SET_CHILD_SUBREAPER.
bool refuse(bool subreapers) {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    constexpr std::uint32_t kNamespaces = CLONE_NEWPID | CLONE_NEWUSER;
    const auto load = [](std::uint32_t offset) -> sock_filter {
        return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
    };
    const auto fail = [](std::uint32_t error) -> sock_filter {
        return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error);
    };
    std::vector<sock_filter> filter = {
        load(offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        load(offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        fail(ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
        fail(EPERM),
        // Each check of the first argument (its low half) loads the number back.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4),
        load(offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNamespaces, 0, 1),
        fail(EPERM),
        load(offsetof(seccomp_data, nr)),
    };
    if (subreapers) {
        filter.insert(filter.end(), {
                                        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3),
                                        load(offsetof(seccomp_data, args[0])),
                                        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_CHILD_SUBREAPER, 0, 1),
                                        fail(EPERM),
                                    });
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0 &&
           ::unshare(CLONE_NEWPID) != 0 && (!subreapers || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0);
}

constexpr int kNoFilter = 2;

// Runs the runs of a test under the refusal, in a process of its own (the
// filter stays with the process) whose exit code says how the runs went, and
// its error stream why not: body returns the problems it found.
[[noreturn]] void underRefusal(bool subreapers, const std::function<std::string()>& body) {
    if (!refuse(subreapers)) {
        std::fprintf(stderr, "no seccomp filter here\n");
        std::_Exit(kNoFilter);
    }
    const std::string problems = body();
    std::fprintf(stderr, "%s\n", problems.c_str());
    std::_Exit(problems.empty() ? 0 : 1);  // no destructor runs past it
}

void expectRunUnderRefusal(bool subreapers, const std::function<std::string()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int exitCode = -1;
    const auto ranOrCouldNot = [&exitCode](int status) {
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode == 0 || exitCode == kNoFilter;
    };
    EXPECT_EXIT(underRefusal(subreapers, body), ranOrCouldNot, "");
    if (exitCode == kNoFilter) {
        GTEST_SKIP() << "this system takes no seccomp filter";
    }
}

// The run's exit code and whether it ended by itself within the deadline; a
// run that did not is ended with its reapers, so that it returns.
test::BoundedRun runOrEndReapers(ProcessRunner& runner, const ProcessRunner::LineHandler& onStdout,
                                 const ProcessRunner::LineHandler& onStderr) {
    auto done = std::async(std::launch::async, [&] { return runner.readLinesUntilExit(onStdout, onStderr); });
    test::BoundedRun run;
    run.endedByItself = done.wait_for(kDeadline) == std::future_status::ready;
    if (!run.endedByItself) {
        ::kill(-runner.pid(), SIGKILL);
        endOwnChildren();
    }
    run.exitCode = done.get();
    return run;
}

// Two runs under the refusal of PID namespaces and of the orphans, each
// leaving a sleeper in its group and a descendant in a session of its own
// that holds its output and error. The runs end all the same, with their
// exit codes and lines (the read after the child's end is bounded), and their
// groups with them; the descendants are then ended here.
TEST(ProcessRunnerRefusedReaperTest, OneWarnAndTheRunsGoOnAsBefore) {
    expectRunUnderRefusal(true, [] {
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
        const int warnings =
            log.count("WARN", "ProcessRunner: the system refuses to give a Java run's orphans");
        const int namespaceWarnings =
            log.count("WARN", "ProcessRunner: the system gives a Java run no PID namespace of its own");
        log.stop();
        if (warnings != 1 || namespaceWarnings != 1) {
            problems +=
                std::to_string(warnings) + " and " + std::to_string(namespaceWarnings) + " WARN lines; ";
        }
        if (descendants.recorded() != 2) {
            problems += std::to_string(descendants.recorded()) + " descendants; ";
        }
        descendants.endNow();
        std::error_code ignored;
        std::filesystem::remove_all(dir.path(), ignored);
        return problems;
    });
}

// Without a PID namespace the child can stop its reaper. One that does so and
// exits, leaving descendants that hold its output and error, does not hold
// the run: the reaper is woken to end it, with all it started, and says so.
TEST(ProcessRunnerRefusedNamespaceTest, AReaperStoppedByTheChildIsWokenToEndTheRun) {
    expectRunUnderRefusal(false, [] {
        const test::TempDir dir;
        const EndDescendantsOnExit descendants(dir.str());
        std::string problems;
        test::LogCapture log;
        ProcessRunner runner;
        ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.arguments = {
            "-c", leaveDetachedDescendant(dir.str()) + "echo err >&2; echo out; kill -STOP $PPID; exit 3"};
        if (!runner.start(spec)) {
            return std::string("the run did not start");
        }
        std::vector<std::string> out;
        std::vector<std::string> err;
        const test::BoundedRun run = runOrEndReapers(
            runner, [&out](const std::string& line) { out.push_back(line); },
            [&err](const std::string& line) { err.push_back(line); });
        runner.terminate();
        // It ends with the child's own exit code, or killed when the end came
        // first; its lines are all read.
        if (!run.endedByItself || (run.exitCode != 3 && run.exitCode != ProcessRunner::kKilledExitCode) ||
            out != std::vector<std::string>{"out"} || err != std::vector<std::string>{"err"}) {
            problems += "the run ended with " + std::to_string(run.exitCode) +
                        (run.endedByItself ? " by itself" : " not by itself") + "; ";
        }
        if (!test::waitUntilNoneLive([&descendants] { return descendants.live(); })) {
            problems += "its descendant lives on; ";
        }
        const int stopped =
            log.count("WARN", "ProcessRunner: the reaper of /bin/sh was stopped; the run is ended");
        log.stop();
        if (stopped != 1) {
            problems += std::to_string(stopped) + " WARN lines on the stop; ";
        }
        descendants.endNow();
        std::error_code ignored;
        std::filesystem::remove_all(dir.path(), ignored);
        return problems;
    });
}

}  // namespace
}  // namespace velk::core::infra::java
