#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/java/RunDeadline.h"
#include "platform/UniqueFd.h"

namespace velk::core::infra::java {

// How long the pipes of a child that has exited or was killed are read on
// while no end of file comes: a descendant in a session of its own outlives
// the child's process group and may hold them open for ever.
inline constexpr std::chrono::milliseconds kReadBoundAfterChildEnd{2000};

// How long a run's reaper has to end the run once it is asked to (the run is
// killed or released, or the reaper was found stopped) before it is killed.
inline constexpr std::chrono::milliseconds kReaperGrace{3000};

// What to start.
struct ProcessSpec {
    std::string program;  // full path; no PATH search
    std::vector<std::string> arguments;
    std::string workingDirectory;  // empty: the agent's own
    // The child leads a process group of its own, and the run ends with
    // everything the child started (the job object of the Windows design).
    bool useJobObject = true;
    // Set in the child's environment on top of the agent's.
    std::vector<std::pair<std::string, std::string>> environment;
    // Longest line handed to a handler; longer ones are cut (LineSplitter).
    std::size_t maxLineBytes = 64 * 1024 * 1024;
    // What the child wrote before it ended is read whatever this is.
    std::chrono::milliseconds readBoundAfterChildEnd = kReadBoundAfterChildEnd;
    // How long the reaper has to end the run once asked to.
    std::chrono::milliseconds reaperGrace = kReaperGrace;
};

// One child process with its standard input, output and error on pipes. The
// owner starts it, writes lines to it, reads its output and error lines until
// it ends, and releases it (terminate, also run by the destructor).
//
// Each run has a reaper, the small program VezoRodarReaper beside the agent
// (the job object of the Windows design): it starts the child and becomes
// the parent of every orphan under it; when the child exits, or the run is
// ended (kill, terminate), or the agent goes away, even killed, it kills the
// child's process group and every process left under it, in the group or
// not, and exits with the child's exit code. Where the system allows it, the
// run has a PID namespace of its own, so the kernel ends the run's processes
// when the reaper goes, however it goes, and no process of the run can stop
// or kill the reaper; elsewhere one WARN says so. Where the system refuses to
// give the reaper the orphans, one WARN says so and only the child's group is
// ended.
//
// A reaper that does not answer does not hold the run: one found stopped is
// woken and asked to end the run, and any reaper asked to end it that has not
// ended it within its grace is killed.
//
// The reaper and the child get no descriptor of the agent but the run's
// pipes (the local API's listening socket must not live on in a Java
// process) and nothing of the agent's memory; the child gets the default
// SIGPIPE, and SIGKILL when its reaper goes away.
class ProcessRunner {
public:
    using LineHandler = std::function<void(const std::string&)>;

    // What readLinesUntilExit returns for a child ended by kill (SIGKILL).
    static constexpr int kKilledExitCode = 128 + SIGKILL;

    // The reaper: the program of that name beside the agent's executable.
    ProcessRunner();
    explicit ProcessRunner(std::string reaperProgram);
    ~ProcessRunner();
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    // True when the child runs. Once per runner. False, with an ERROR line,
    // when the reaper is missing: no child runs without one.
    bool start(const ProcessSpec& spec);

    // Writes the text and one line feed to the child's input; false when the
    // runner has no child or not every byte went out.
    bool writeLine(const std::string& text);

    // Reads the output on this thread and the error stream on a second one,
    // handing complete lines to the handlers (either may be empty; the stream
    // is then read and dropped), until both streams end and the child has
    // exited, so the last lines the child wrote before it ended are never
    // lost. Once the run has ended (the child exited, or was killed at a time
    // limit or shut-down, and what it started with it) a stream is read to the
    // end of what it then holds and for readBoundAfterChildEnd after that at
    // most: where the reaper cannot adopt orphans, a descendant in a session
    // of its own may hold it open for ever. Returns the exit code, 128 + the
    // signal number for a child killed by a signal, or -1 when it cannot be
    // read. A handler that throws ends the child; the exception leaves after
    // the error reader has been joined.
    int readLinesUntilExit(const LineHandler& onStdoutLine, const LineHandler& onStderrLine);

    // Ends the run if it still goes on (the child, its group and everything
    // it started), waits until all of it has ended, or its reaper was killed
    // at the end of its grace, and closes the pipes. Must not run during
    // readLinesUntilExit.
    void terminate();

    // Ends the run now, from any thread, also while another one is inside
    // readLinesUntilExit (which then returns once the child and everything
    // it started have ended). Does nothing before a start or after terminate.
    void kill();

    // The child's process id (and group id) as the agent sees it; -1 before
    // a start. The child is the reaper's: the id may be another process's
    // once the run has ended.
    pid_t pid() const { return pid_; }

private:
    int waitForExit();
    void endRunLocked();
    void killReaper();
    void reapReaper();

    const std::string reaperProgram_;
    std::string program_;  // for the log
    // Guards the reaper's id, reaped_, control_ and grace_ between kill and
    // start or terminate, so a kill never reaches a reaper already reaped.
    std::mutex lifeMutex_;
    pid_t pid_ = -1;
    pid_t reaper_ = -1;
    bool reaped_ = false;
    // From the first request to end the run: kills a reaper that has not
    // ended it by then. Destroyed without lifeMutex_ held, which it takes.
    std::unique_ptr<RunDeadline> grace_;
    // The agent's end of the reaper's control pipe: a byte ends the run, and
    // its close (the agent's end, however it comes) too.
    platform::UniqueFd control_;
    std::size_t maxLineBytes_ = 0;
    std::chrono::milliseconds readBoundAfterChildEnd_{0};
    std::chrono::milliseconds reaperGrace_{kReaperGrace};
    platform::UniqueFd stdinWrite_;
    platform::UniqueFd stdoutRead_;
    platform::UniqueFd stderrRead_;
    std::mutex writeMutex_;
};

}  // namespace velk::core::infra::java
