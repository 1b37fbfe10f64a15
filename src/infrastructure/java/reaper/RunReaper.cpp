#include "infrastructure/java/reaper/RunReaper.h"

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

#include "infrastructure/java/reaper/ReaperProtocol.h"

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

// The calling process's id as the agent sees it: in the run's PID namespace
// getpid() counts from 1, but /proc is the system's, whose "self" link
// names the process by its id there.
pid_t idSeenByTheAgent() {
    std::array<char, 24> text{};
    const ssize_t n = ::readlink("/proc/self", text.data(), text.size());
    long id = 0;
    for (ssize_t i = 0; i < n && n < static_cast<ssize_t>(text.size()); ++i) {
        if (text[static_cast<std::size_t>(i)] < '0' || text[static_cast<std::size_t>(i)] > '9' ||
            id > 100000000) {
            return ::getpid();
        }
        id = id * 10 + (text[static_cast<std::size_t>(i)] - '0');
    }
    return id > 0 ? static_cast<pid_t>(id) : ::getpid();
}

[[noreturn]] void failBeforeExec() {
    const int error = errno;
    [[maybe_unused]] const bool sent = writeAll(kReaperReportFd, &error, sizeof error);
    ::_exit(127);
}

// The reaper's standard input, output and error are the child's pipes
// already; it tells the agent its id first, so that the agent does not
// depend on the reaper once the child may run, and the exec closes the
// report pipe.
[[noreturn]] void runChild(const ReaperSetup& setup, ReaperReport report, pid_t reaper) {
    if (::fcntl(kReaperReportFd, F_SETFD, FD_CLOEXEC) != 0) {
        ::_exit(127);
    }
    report.child = idSeenByTheAgent();
    if (!writeAll(kReaperReportFd, &report, sizeof report)) {
        ::_exit(127);
    }
    closeDescriptorsFrom(kReaperReportFd + 1, ~0U);
    if (setup.ownGroup && ::setpgid(0, 0) != 0) {
        failBeforeExec();
    }
    // The reaper has one thread, so this follows the reaper itself.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != reaper) {
        ::_exit(127);  // the reaper is already gone
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setup.workingDirectory != nullptr && ::chdir(setup.workingDirectory) != 0) {
        failBeforeExec();
    }
    ::execve(setup.program, setup.argv, setup.envp);
    failBeforeExec();
}

// ---- the reaper ----

[[noreturn]] void failStart(ReaperReport report) {
    report.child = -1;
    report.startError = errno != 0 ? errno : EIO;
    [[maybe_unused]] const bool sent = writeAll(kReaperReportFd, &report, sizeof report);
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

// Returns once the child has ended, a byte came from the agent, the agent's
// end of the control pipe closed (it ended the run, or died), or the
// lifeline broke.
void waitForTheEnd(pid_t child, int signals, int lifeline) {
    std::array<pollfd, 3> fds{pollfd{kReaperControlFd, POLLIN, 0}, pollfd{signals, POLLIN, 0},
                              pollfd{lifeline, POLLIN, 0}};
    const nfds_t count = lifeline >= 0 ? 3 : 2;
    for (;;) {
        drainSignals(signals);  // before the look: a later SIGCHLD wakes the poll
        if (childHasEnded(child)) {
            return;
        }
        reapOrphans(child);
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (count == 3 && fds[2].revents != 0) {
            return;
        }
        if (fds[0].revents != 0) {
            char byte = 0;
            const ssize_t n = ::read(kReaperControlFd, &byte, 1);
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
// code. The first process of a PID namespace reaps the child alone: the
// kernel ends the rest when it exits. Where no listing of its children can be
// read, the reaper waits for the child alone, and what is left goes on to
// the reaper's own parent.
int endEverything(pid_t child, bool ownGroup, bool namespaceInit, int signals) {
    if (ownGroup) {
        ::kill(-child, SIGKILL);  // not reaped yet: the group's id is still the child's
    }
    ::kill(child, SIGKILL);
    int childStatus = 0;
    if (namespaceInit) {
        while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
        }
        return exitCodeOf(childStatus);
    }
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

void leaveStandardDescriptors() {
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) {
        if (devNull < 0 || ::dup2(devNull, fd) < 0) {
            ::close(fd);
        }
    }
    if (devNull > 2) {
        ::close(devNull);
    }
}

bool visitChildren(ChildListing listing, void (*visit)(pid_t child, void* context), void* context) {
    return listing == ChildListing::ThreadChildren ? visitListedChildren(visit, context)
                                                   : visitScannedChildren(visit, context);
}

[[noreturn]] void runReaper(const ReaperSetup& setup) {
    closeAllBut(std::array<int, 3>{kReaperReportFd, kReaperControlFd, setup.lifelineFd});
    // Its children must stay waitable, whatever it was started with.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(SIGCHLD, &byDefault, nullptr);

    ReaperReport report;
    report.namespaceError = setup.namespaceError;
    // The first process of a PID namespace is the parent of its orphans already.
    const bool namespaceInit = ::getpid() == 1;
    if (setup.ownGroup && !namespaceInit && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        report.subreaperError = errno != 0 ? errno : EPERM;
    }
    sigset_t childSignals;
    sigemptyset(&childSignals);
    sigaddset(&childSignals, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childSignals, nullptr);
    const int signals = ::signalfd(-1, &childSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        failStart(report);
    }
    const pid_t reaper = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        failStart(report);
    }
    if (child == 0) {
        runChild(setup, report, reaper);
    }
    if (setup.ownGroup) {
        ::setpgid(child, child);  // also done by the child; whichever runs first
    }
    ::close(kReaperReportFd);
    // The child's pipes are the child's alone from now on: their end of file
    // tells the agent that it and whatever holds them have ended.
    leaveStandardDescriptors();

    waitForTheEnd(child, signals, setup.lifelineFd);
    ::_exit(endEverything(child, setup.ownGroup, namespaceInit, signals));
}

}  // namespace velk::core::infra::java
