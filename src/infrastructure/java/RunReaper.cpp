#include "infrastructure/java/RunReaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>

namespace velk::core::infra::java {

namespace {

// While the reaper ends what is left, how long it waits for a child's end
// before it looks at its children again: orphans keep coming as their
// parents die, and the kernel's list is not exact while it changes.
constexpr int kEndRoundMs = 50;

void closeDescriptorsFrom(unsigned int first, unsigned int last) {
    if (first > last) {
        return;
    }
    if (::close_range(first, last, 0) == 0) {
        return;
    }
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const unsigned int end = limit > 0 && limit < 65536 ? static_cast<unsigned int>(limit) : 65536U;
    for (unsigned int fd = first; fd <= last && fd < end; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// Closes every descriptor above the standard three but the kept ones.
template <std::size_t N>
void closeAllBut(std::array<int, N> keep) {
    for (std::size_t i = 1; i < N; ++i) {
        const int fd = keep[i];
        std::size_t j = i;
        for (; j > 0 && keep[j - 1] > fd; --j) {
            keep[j] = keep[j - 1];
        }
        keep[j] = fd;
    }
    unsigned int next = 3;
    for (const int fd : keep) {
        if (fd < static_cast<int>(next)) {
            continue;  // a standard one, or kept twice
        }
        closeDescriptorsFrom(next, static_cast<unsigned int>(fd) - 1);
        next = static_cast<unsigned int>(fd) + 1;
    }
    closeDescriptorsFrom(next, ~0U);
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- the child, between its fork from the reaper and its exec ----

[[noreturn]] void reportAndExit(int reportFd) {
    const int error = errno;
    [[maybe_unused]] const bool sent = writeAll(reportFd, &error, sizeof error);
    ::_exit(127);
}

struct ChildSetup {
    int stdinFd;
    int stdoutFd;
    int stderrFd;
    int reportFd;
    pid_t parent;
    bool ownGroup;
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* workingDirectory;
};

[[noreturn]] void runChild(const ChildSetup& setup) {
    // Above 2 first, so no dup2 below overwrites a descriptor still needed.
    const int report = ::fcntl(setup.reportFd, F_DUPFD_CLOEXEC, 3);
    const int in = ::fcntl(setup.stdinFd, F_DUPFD_CLOEXEC, 3);
    const int out = ::fcntl(setup.stdoutFd, F_DUPFD_CLOEXEC, 3);
    const int err = ::fcntl(setup.stderrFd, F_DUPFD_CLOEXEC, 3);
    if (report < 0) {
        ::_exit(127);
    }
    if (in < 0 || out < 0 || err < 0) {
        reportAndExit(report);
    }
    if (setup.ownGroup && ::setpgid(0, 0) != 0) {
        reportAndExit(report);
    }
    // The reaper has one thread, so this follows the reaper itself.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != setup.parent) {
        ::_exit(127);  // the reaper is already gone
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        reportAndExit(report);
    }
    closeDescriptorsFrom(3, static_cast<unsigned int>(report) - 1);
    closeDescriptorsFrom(static_cast<unsigned int>(report) + 1, ~0U);
    if (setup.workingDirectory != nullptr && ::chdir(setup.workingDirectory) != 0) {
        reportAndExit(report);
    }
    ::execve(setup.program, setup.argv, setup.envp);
    reportAndExit(report);
}

// ---- the reaper ----

[[noreturn]] void failStart(int reportFd, ReaperReport report) {
    report.startError = errno != 0 ? errno : EIO;
    [[maybe_unused]] const bool sent = writeAll(reportFd, &report, sizeof report);
    ::_exit(127);
}

void drainSignals(int signals) {
    std::array<signalfd_siginfo, 8> pending{};
    while (::read(signals, pending.data(), sizeof pending) > 0) {
    }
}

// Whether the child has ended, without reaping it: while it is not reaped
// its process id, which is also its group's, is no other process's.
bool childHasEnded(pid_t child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

// Reaps the orphans that have ended, so none of them lingers as a zombie
// while the child runs; the child itself is left for the end.
void reapOrphans(pid_t child) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
            info.si_pid == child) {
            return;
        }
        ::waitpid(info.si_pid, nullptr, WNOHANG);
    }
}

// Returns once the child has ended, a byte came from the agent, or the
// agent's end of the control pipe closed (it ended the run, or died).
void waitForTheEnd(pid_t child, int control, int signals) {
    std::array<pollfd, 2> fds{pollfd{control, POLLIN, 0}, pollfd{signals, POLLIN, 0}};
    for (;;) {
        drainSignals(signals);  // before the look: a later SIGCHLD wakes the poll
        if (childHasEnded(child)) {
            return;
        }
        reapOrphans(child);
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            char byte = 0;
            const ssize_t n = ::read(control, &byte, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            return;
        }
    }
}

void killChild(pid_t child, void*) {
    ::kill(child, SIGKILL);
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL);
}

// Kills the child's group and every process under the reaper, round after
// round as orphans come, until no child is left; returns the child's exit
// code. Where no listing of its children can be read, the reaper waits for
// the child alone, and what is left goes on to the reaper's own parent.
int endEverything(pid_t child, bool ownGroup, int signals) {
    if (ownGroup) {
        ::kill(-child, SIGKILL);  // not reaped yet: the group's id is still the child's
    }
    ::kill(child, SIGKILL);
    int childStatus = 0;
    bool childReaped = false;
    bool scan = false;
    for (;;) {
        drainSignals(signals);
        bool listed = visitChildren(ChildListing::ThreadChildren, killChild, nullptr);
        if (!listed || scan) {
            listed = visitChildren(ChildListing::ProcScan, killChild, nullptr) || listed;
        }
        bool reaped = false;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(-1, &status, WNOHANG);
            if (done > 0) {
                reaped = true;
                if (done == child) {
                    childStatus = status;
                    childReaped = true;
                }
                continue;
            }
            if (done < 0 && errno == ECHILD) {
                return exitCodeOf(childStatus);
            }
            break;  // the rest has not ended yet
        }
        if (!listed) {
            while (!childReaped && ::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
            }
            return exitCodeOf(childStatus);
        }
        // A round that ended nothing looks at every process next time, in
        // case the kernel's list missed a child.
        scan = !reaped;
        pollfd fd{signals, POLLIN, 0};
        ::poll(&fd, 1, kEndRoundMs);
    }
}

// ---- listing children ----

// Hands each decimal number in the text, which may come in pieces, to visit.
class NumberReader {
public:
    NumberReader(void (*visit)(pid_t, void*), void* context) : visit_(visit), context_(context) {}

    void feed(const char* text, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = text[i];
            if (c >= '0' && c <= '9') {
                if (value_ < 100000000) {  // no process id is longer; a longer one is never one
                    value_ = value_ * 10 + (c - '0');
                }
                digits_ = true;
            } else {
                finish();
            }
        }
    }

    void finish() {
        if (digits_ && value_ > 0) {
            visit_(static_cast<pid_t>(value_), context_);
        }
        value_ = 0;
        digits_ = false;
    }

private:
    void (*visit_)(pid_t, void*);
    void* context_;
    long value_ = 0;
    bool digits_ = false;
};

bool visitListedChildren(void (*visit)(pid_t, void*), void* context) {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    NumberReader numbers(visit, context);
    std::array<char, 512> buffer{};
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        numbers.feed(buffer.data(), static_cast<std::size_t>(n));
    }
    numbers.finish();
    ::close(fd);
    return ok;
}

// "/proc/<pid>/stat" into path, which holds 32 bytes.
void statPath(char* path, long pid) {
    std::array<char, 20> digits{};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid > 0 && count < digits.size());
    constexpr char kProc[] = "/proc/";
    constexpr char kStat[] = "/stat";
    std::size_t at = 0;
    for (const char c : kProc) {
        if (c != '\0') {
            path[at++] = c;
        }
    }
    while (count > 0) {
        path[at++] = digits[--count];
    }
    for (const char c : kStat) {
        path[at++] = c;  // the terminating zero too
    }
}

// The parent's process id from /proc/<pid>/stat, or -1. The name in
// parentheses may hold anything, so the fields start after the last ')'.
long parentOf(long pid) {
    std::array<char, 32> path{};
    statPath(path.data(), pid);
    const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::array<char, 256> text{};  // the name is 15 bytes at most: its ')' is well inside
    ssize_t n = 0;
    do {
        n = ::read(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) {
        return -1;
    }
    ssize_t close = n - 1;
    while (close >= 0 && text[static_cast<std::size_t>(close)] != ')') {
        --close;
    }
    // ") S 1234 ..."
    std::size_t at = static_cast<std::size_t>(close) + 4;
    if (close < 0 || at >= static_cast<std::size_t>(n)) {
        return -1;
    }
    long parent = 0;
    for (; at < static_cast<std::size_t>(n) && text[at] >= '0' && text[at] <= '9'; ++at) {
        parent = parent * 10 + (text[at] - '0');
    }
    return at < static_cast<std::size_t>(n) && text[at] == ' ' ? parent : -1;
}

bool visitScannedChildren(void (*visit)(pid_t, void*), void* context) {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    const long self = ::getpid();
    alignas(dirent64) std::array<char, 4096> buffer{};
    bool ok = true;
    for (;;) {
        const ssize_t n = ::getdents64(dir, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + offset);
            offset += entry->d_reclen;
            long pid = 0;
            const char* name = entry->d_name;
            for (; *name >= '0' && *name <= '9' && pid < 100000000; ++name) {
                pid = pid * 10 + (*name - '0');
            }
            if (*name == '\0' && pid > 0 && parentOf(pid) == self) {
                visit(static_cast<pid_t>(pid), context);
            }
        }
    }
    ::close(dir);
    return ok;
}

}  // namespace

bool visitChildren(ChildListing listing, void (*visit)(pid_t child, void* context), void* context) {
    return listing == ChildListing::ThreadChildren ? visitListedChildren(visit, context)
                                                   : visitScannedChildren(visit, context);
}

[[noreturn]] void runReaper(const ReaperSetup& setup) {
    closeAllBut(
        std::array<int, 5>{setup.stdinFd, setup.stdoutFd, setup.stderrFd, setup.reportFd, setup.controlFd});
    // Its children must stay waitable, whatever the agent did with SIGCHLD.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(SIGCHLD, &byDefault, nullptr);

    ReaperReport report;
    if (setup.ownGroup && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        report.subreaperError = errno != 0 ? errno : EPERM;
    }
    sigset_t childSignals;
    sigemptyset(&childSignals);
    sigaddset(&childSignals, SIGCHLD);
    const int signals = ::signalfd(-1, &childSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        failStart(setup.reportFd, report);
    }
    std::array<int, 2> started{};  // closed by the exec, or an errno from the child
    if (::pipe2(started.data(), O_CLOEXEC) != 0) {
        failStart(setup.reportFd, report);
    }
    const ChildSetup childSetup{setup.stdinFd, setup.stdoutFd,        setup.stderrFd, started[1],
                                ::getpid(),    setup.ownGroup,        setup.program,  setup.argv,
                                setup.envp,    setup.workingDirectory};
    const pid_t child = ::fork();
    if (child < 0) {
        failStart(setup.reportFd, report);
    }
    if (child == 0) {
        runChild(childSetup);
    }
    if (setup.ownGroup) {
        ::setpgid(child, child);  // also done by the child; whichever runs first
    }
    ::close(started[1]);
    ::close(setup.stdinFd);
    ::close(setup.stdoutFd);
    ::close(setup.stderrFd);

    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(started[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(started[0]);
    if (got > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = childError;
        failStart(setup.reportFd, report);
    }
    report.child = child;
    [[maybe_unused]] const bool sent = writeAll(setup.reportFd, &report, sizeof report);
    ::close(setup.reportFd);

    waitForTheEnd(child, setup.controlFd, signals);
    ::_exit(endEverything(child, setup.ownGroup, signals));
}

}  // namespace velk::core::infra::java
