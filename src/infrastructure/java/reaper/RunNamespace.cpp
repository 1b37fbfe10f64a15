#include "infrastructure/java/reaper/RunNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <string_view>

#include "infrastructure/java/reaper/ReaperProtocol.h"
#include "infrastructure/java/reaper/RunReaper.h"

namespace velk::core::infra::java {

namespace {

// A child in new namespaces, returning twice as fork does. The reaper has one
// thread, and the child only makes system calls before it goes on as the
// run's reaper.
pid_t cloneInto(unsigned long namespaces) {
#if defined(__x86_64__) || defined(__aarch64__)
    // No stack, no thread ids: the child goes on on a copy of this stack.
    return static_cast<pid_t>(::syscall(SYS_clone, namespaces | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
#else
    errno = ENOSYS;
    return -1;
#endif
}

bool writeText(const char* path, std::string_view text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    errno = error;
    return n == static_cast<ssize_t>(text.size());
}

// "/proc/<pid>/<name>" into path.
template <std::size_t N>
void procPath(std::array<char, N>& path, pid_t pid, std::string_view name) {
    std::string_view prefix = "/proc/";
    char* at = path.data();
    char* const end = path.data() + N - 1;
    for (const char c : prefix) {
        *at++ = c;
    }
    at = std::to_chars(at, end, pid).ptr;
    *at++ = '/';
    for (const char c : name) {
        if (at < end) {
            *at++ = c;
        }
    }
    *at = '\0';
}

// "<id> <id> 1\n": the id maps to itself, and no other id exists inside.
template <typename Id>
std::string_view selfMapping(std::array<char, 48>& text, Id id) {
    char* at = std::to_chars(text.data(), text.data() + 20, id).ptr;
    *at++ = ' ';
    at = std::to_chars(at, at + 20, id).ptr;
    for (const char c : std::string_view(" 1\n")) {
        *at++ = c;
    }
    return std::string_view(text.data(), static_cast<std::size_t>(at - text.data()));
}

// The user namespace of the namespace's first process gets the caller's user
// and group, as the rules for a user without privileges allow: supplementary
// groups can no longer be set there.
bool mapOwnIds(pid_t inside, uid_t user, gid_t group) {
    std::array<char, 48> path{};
    std::array<char, 48> mapping{};
    procPath(path, inside, "setgroups");
    if (!writeText(path.data(), "deny")) {
        return false;
    }
    procPath(path, inside, "uid_map");
    if (!writeText(path.data(), selfMapping(mapping, user))) {
        return false;
    }
    procPath(path, inside, "gid_map");
    return writeText(path.data(), selfMapping(mapping, group));
}

// Java names files after its process id (its performance data in /tmp among
// them), and inside the namespace ids count from 1 in every run: the next id
// here becomes one more than this process's id in the system, which no other
// run's namespace has. Nothing fails if the system refuses it.
void numberAfterOwnSystemId() {
    std::array<char, 24> self{};
    const ssize_t n = ::readlink("/proc/self", self.data(), self.size());
    if (n <= 0 || n >= static_cast<ssize_t>(self.size())) {
        return;
    }
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    [[maybe_unused]] const ssize_t written = ::write(fd, self.data(), static_cast<std::size_t>(n));
    ::close(fd);
}

[[noreturn]] void holdUntilItEnds(pid_t inside) {
    // The run's pipes belong to the namespace's first process alone.
    leaveStandardDescriptors();
    ::close(kReaperReportFd);
    ::close(kReaperControlFd);
    int status = 0;
    while (::waitpid(inside, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status)
                              : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL));
}

}  // namespace

int enterRunNamespace(int& error) {
    std::array<int, 2> lifeline{};
    std::array<int, 2> go{};  // a byte once the ids are mapped; its end of file: give up
    if (::pipe2(lifeline.data(), O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    if (::pipe2(go.data(), O_CLOEXEC) != 0) {
        error = errno;
        ::close(lifeline[0]);
        ::close(lifeline[1]);
        return -1;
    }
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    bool ownUsers = user != 0;
    pid_t inside = cloneInto(ownUsers ? CLONE_NEWUSER | CLONE_NEWPID : CLONE_NEWPID);
    if (inside < 0 && !ownUsers) {
        ownUsers = true;  // root without the right to make one in this user namespace
        inside = cloneInto(CLONE_NEWUSER | CLONE_NEWPID);
    }
    if (inside == 0) {
        ::close(lifeline[1]);
        ::close(go[1]);
        char byte = 0;
        ssize_t n = 0;
        do {
            n = ::read(go[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            ::_exit(127);
        }
        ::close(go[0]);
        numberAfterOwnSystemId();
        return lifeline[0];
    }
    if (inside < 0) {
        error = errno;
        for (const int fd : {lifeline[0], lifeline[1], go[0], go[1]}) {
            ::close(fd);
        }
        return -1;
    }
    ::close(lifeline[0]);
    ::close(go[0]);
    if (ownUsers && !mapOwnIds(inside, user, group)) {
        error = errno != 0 ? errno : EPERM;
        ::close(go[1]);  // the first process gives up at its end of file
        while (::waitpid(inside, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(lifeline[1]);
        return -1;
    }
    const char byte = 1;
    if (::write(go[1], &byte, 1) != 1) {
        ::kill(inside, SIGKILL);
    }
    ::close(go[1]);
    holdUntilItEnds(inside);
}

}  // namespace velk::core::infra::java
