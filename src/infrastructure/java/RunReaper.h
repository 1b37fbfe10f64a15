#pragma once

#include <sys/types.h>

namespace velk::core::infra::java {

// What a run's reaper tells the agent once, in one write on the report pipe,
// when the child has started or could not be started.
struct ReaperReport {
    pid_t child = -1;        // the child's process id; -1 when it did not start
    int startError = 0;      // errno of the step that failed to start it
    int subreaperError = 0;  // errno when the system refused to make the reaper the orphans' parent
};

// The run's pieces, all made by the agent before it forked the reaper.
struct ReaperSetup {
    int stdinFd;  // the child's ends of its three pipes
    int stdoutFd;
    int stderrFd;
    int reportFd;   // write end: one ReaperReport
    int controlFd;  // read end: a byte ends the run; its end of file (the agent is gone) too
    bool ownGroup;  // the child leads a process group, and the reaper adopts its orphans
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* workingDirectory;  // null: stay
};

// The body of a run's reaper, a fork of the agent that never returns: it
// starts the child, reaps the orphans that come to it, and when the child
// exits, or the agent ends the run or goes away, it kills the child's process
// group and every process left under it, and exits with the child's exit
// code (128 + the signal number for a child ended by a signal).
//
// The agent has threads, so everything from the fork on is async-signal-safe:
// system calls on stack memory, no allocation, no lock. The agent blocks
// every signal before the fork; the reaper keeps them blocked (the agent's
// handlers must never run in it) and the child unblocks them.
[[noreturn]] void runReaper(const ReaperSetup& setup);

// Where the reaper finds its children: the kernel's list of the calling
// thread's children, or a scan of every process's parent in /proc where that
// list is missing.
enum class ChildListing { ThreadChildren, ProcScan };

// Calls visit for each child the listing names (a child that has ended but
// is not reaped included), async-signal-safe. False when the listing cannot
// be read.
bool visitChildren(ChildListing listing, void (*visit)(pid_t child, void* context), void* context);

}  // namespace velk::core::infra::java
