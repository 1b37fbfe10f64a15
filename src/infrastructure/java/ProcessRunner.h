#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"

namespace velk::core::infra::java {

// How long the pipes of a child that has exited or was killed are read on
// while no end of file comes: a descendant in a session of its own outlives
// the child's process group and may hold them open for ever.
inline constexpr std::chrono::milliseconds kReadBoundAfterChildEnd{2000};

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
};

// One child process with its standard input, output and error on pipes. The
// owner starts it, writes lines to it, reads its output and error lines until
// it ends, and releases it (terminate, also run by the destructor).
//
// Each run has a reaper, a small process of the agent's that starts the
// child and becomes the parent of every orphan under it (the job object of
// the Windows design): when the child exits, or the run is ended (kill,
// terminate), or the agent goes away, even killed, the reaper kills the
// child's process group and every process left under it, in the group or
// not, and exits with the child's exit code. Where the system refuses to give
// it the orphans, one WARN says so and only the child's group is ended.
//
// The child gets no descriptor of the agent but its three pipes (the local
// API's listening socket must not live on in a Java process), the default
// SIGPIPE, and SIGKILL when its reaper goes away.
class ProcessRunner {
public:
    using LineHandler = std::function<void(const std::string&)>;

    // What readLinesUntilExit returns for a child ended by kill (SIGKILL).
    static constexpr int kKilledExitCode = 128 + SIGKILL;

    ProcessRunner() = default;
    ~ProcessRunner();
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    // True when the child runs. Once per runner.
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
    // it started), waits until all of it has ended and closes the pipes.
    // Must not run during readLinesUntilExit.
    void terminate();

    // Ends the run now, from any thread, also while another one is inside
    // readLinesUntilExit (which then returns once the child and everything
    // it started have ended). Does nothing before a start or after terminate.
    void kill();

    // The child's process id (and group id); -1 before a start. The child is
    // the reaper's: the id may be another process's once the run has ended.
    pid_t pid() const { return pid_; }

private:
    int waitForExit();
    void endRunLocked();

    // Guards the reaper's id, reaped_ and control_ between kill and start or
    // terminate, so a kill never reaches a reaper already reaped.
    std::mutex lifeMutex_;
    pid_t pid_ = -1;
    pid_t reaper_ = -1;
    bool reaped_ = false;
    // The agent's end of the reaper's control pipe: a byte ends the run, and
    // its close (the agent's end, however it comes) too.
    platform::UniqueFd control_;
    std::size_t maxLineBytes_ = 0;
    std::chrono::milliseconds readBoundAfterChildEnd_{0};
    platform::UniqueFd stdinWrite_;
    platform::UniqueFd stdoutRead_;
    platform::UniqueFd stderrRead_;
    std::mutex writeMutex_;
};

}  // namespace velk::core::infra::java
