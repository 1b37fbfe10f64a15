#pragma once

#include <sys/types.h>

// What the agent and a run's reaper program agree on: where the reaper finds
// its pieces and what it tells the agent.
namespace velk::core::infra::java {

// The reaper program, installed beside the agent; its own name, so that a
// user who ends the agent by name (killall VezoRodarC) leaves it to end the
// run.
inline constexpr const char* kReaperProgramName = "VezoRodarReaper";

// Its descriptors: the child's standard input, output and error are the
// reaper's own, and two more pipes to the agent.
inline constexpr int kReaperReportFd = 3;   // write end: one ReaperReport, then maybe an errno
inline constexpr int kReaperControlFd = 4;  // read end: a byte ends the run; its end of file too

// Its command line: [--job] [--cwd FOLDER] -- PROGRAM [ARGUMENT...]. Its
// environment is the child's. With --job the child leads a process group,
// and the run ends with everything it started.
inline constexpr const char* kReaperJobOption = "--job";
inline constexpr const char* kReaperFolderOption = "--cwd";
inline constexpr const char* kReaperEndOfOptions = "--";

// Written once on the report pipe: by the child between its start and its
// exec, or by the reaper when the child could not be started. A child that
// then fails to exec writes its errno (an int) after it; the pipe's end of
// file says the exec went through.
struct ReaperReport {
    pid_t child = -1;        // the child's process id as the agent sees it; -1 when it did not start
    int startError = 0;      // errno of the step that failed to start it
    int subreaperError = 0;  // errno when the system refused to make the reaper the orphans' parent
    int namespaceError = 0;  // errno when the run got no PID namespace of its own
};

}  // namespace velk::core::infra::java
