// VezoRodarReaper: the reaper of one Java run of the agent, which starts it
// with the child's pipes and its report and control pipes on fixed
// descriptors, and the child's command line after its own options
// (ReaperProtocol.h). A program of its own, so that it holds nothing of the
// agent's memory and does not go when the agent is ended by its name.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "infrastructure/java/reaper/ReaperProtocol.h"
#include "infrastructure/java/reaper/RunNamespace.h"
#include "infrastructure/java/reaper/RunReaper.h"

extern char** environ;

namespace {

using namespace velk::core::infra::java;

// Tells the agent that the run could not start.
[[noreturn]] void refuse(int error) {
    ReaperReport report;
    report.startError = error;
    [[maybe_unused]] const ssize_t n = ::write(kReaperReportFd, &report, sizeof report);
    ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing but SIGKILL and SIGSTOP reaches it: the agent starts it so, and
    // so does it itself when started otherwise.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    if (::fcntl(kReaperReportFd, F_GETFD) < 0 || ::fcntl(kReaperControlFd, F_GETFD) < 0) {
        std::fprintf(stderr, "%s runs the Java runs of VezoRodarC; it is not for use by hand.\n",
                     kReaperProgramName);
        return 2;
    }

    ReaperSetup setup;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], kReaperEndOfOptions) != 0; ++at) {
        if (std::strcmp(argv[at], kReaperJobOption) == 0) {
            setup.ownGroup = true;
        } else if (std::strcmp(argv[at], kReaperFolderOption) == 0 && at + 1 < argc) {
            setup.workingDirectory = argv[++at];
        } else {
            refuse(EINVAL);
        }
    }
    if (at + 1 >= argc || argv[at + 1][0] == '\0') {
        refuse(EINVAL);
    }
    setup.program = argv[at + 1];
    setup.argv = argv + at + 1;
    setup.envp = environ;
    if (setup.ownGroup) {
        setup.lifelineFd = enterRunNamespace(setup.namespaceError);
    }
    runReaper(setup);
}
