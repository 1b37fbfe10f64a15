#pragma once

#include <sys/types.h>

namespace velk::core::infra::java {

// What the reaper program was asked to run. Its standard input, output and
// error are the child's; the report and control pipes sit on their fixed
// descriptors (ReaperProtocol.h).
struct ReaperSetup {
    bool ownGroup = false;  // the child leads a process group, and the run ends with all it started
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workingDirectory = nullptr;  // null: stay
    // Read end whose end of file ends the run: the process that holds the
    // run's PID namespace has gone. -1: none.
    int lifelineFd = -1;
    int namespaceError = 0;  // passed on in the report
};

// The run's reaper, which never returns: it starts the child, reaps the
// orphans that come to it, and when the child exits, or the agent ends the
// run or goes away, it kills the child's process group and every process
// left under it, in the group or not, and exits with the child's exit code
// (128 + the signal number for a child ended by a signal).
//
// As the first process of the run's PID namespace it leaves the rest to the
// kernel, which ends every process of the namespace when it exits; elsewhere
// it asks to be the parent of the orphans under it and ends them one by one.
//
// Every signal stays blocked in it (its parent starts it so), so nothing
// stops or ends it but SIGSTOP and SIGKILL; the child gets them unblocked.
[[noreturn]] void runReaper(const ReaperSetup& setup);

// Puts /dev/null in place of the standard input, output and error (closes
// them where it cannot), so that this process no longer holds the run's
// pipes open. Async-signal-safe.
void leaveStandardDescriptors();

// Where the reaper finds its children: the kernel's list of the calling
// thread's children, or a scan of every process's parent in /proc where that
// list is missing.
enum class ChildListing { ThreadChildren, ProcScan };

// Calls visit for each child the listing names (a child that has ended but
// is not reaped included), async-signal-safe. False when the listing cannot
// be read.
bool visitChildren(ChildListing listing, void (*visit)(pid_t child, void* context), void* context);

}  // namespace velk::core::infra::java
