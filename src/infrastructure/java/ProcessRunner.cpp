#include "infrastructure/java/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/java/LineSplitter.h"
#include "infrastructure/java/reaper/ReaperProtocol.h"
#include "platform/AppPaths.h"

extern char** environ;

namespace velk::core::infra::java {

namespace {

constexpr std::size_t kChunkBytes = 4096;

// A write to a child that has gone must fail with EPIPE, not end the agent.
void ignoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

// Where the system will not make a run's reaper the parent of the orphans
// under it, a descendant that leaves the child's process group outlives the
// run; the child and its group still end with it.
void warnNoSubreaperOnce(int error) {
    static std::once_flag once;
    std::call_once(once, [error] {
        logLine(LogLevel::Warn,
                std::string("ProcessRunner: the system refuses to give a Java run's orphans to "
                            "its reaper (") +
                    std::strerror(error) + "); what leaves the child's process group may outlive the run");
    });
}

// Where the system gives a run no PID namespace of its own, a descendant
// that outlives the reaper (the reaper killed, by the run or by anyone) lives
// on; while the reaper lives, it still ends the run.
void warnNoNamespaceOnce(int error) {
    static std::once_flag once;
    std::call_once(once, [error] {
        logLine(LogLevel::Warn,
                std::string("ProcessRunner: the system gives a Java run no PID namespace of its own (") +
                    std::strerror(error) + "); what the run starts outlives it if its reaper is killed");
    });
}

struct PipePair {
    platform::UniqueFd read;
    platform::UniqueFd write;
};

bool makePipe(PipePair& pipe) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return false;
    }
    pipe.read = platform::UniqueFd(fds[0]);
    pipe.write = platform::UniqueFd(fds[1]);
    return true;
}

// The agent's environment with the spec's variables laid over it.
std::vector<std::string> childEnvironment(const ProcessSpec& spec) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : spec.environment) {
            replaced = replaced || name == key;
        }
        if (!replaced) {
            out.emplace_back(text);
        }
    }
    for (const auto& [key, value] : spec.environment) {
        out.push_back(key + "=" + value);
    }
    return out;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Moves a descriptor above the reaper's fixed ones, so that placing them in
// the reaper never overwrites another that is still to be placed.
bool liftAboveReaperFds(platform::UniqueFd& fd) {
    if (fd.get() > kReaperControlFd) {
        return true;
    }
    platform::UniqueFd lifted(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kReaperControlFd + 1));
    if (!lifted.valid()) {
        return false;
    }
    fd = std::move(lifted);
    return true;
}

// Reads exactly size bytes; fewer at the pipe's end of file.
std::size_t readFully(int fd, void* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, static_cast<char*>(into) + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::string errorText(int error) {
    return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")";
}

// Bytes waiting in the pipe; 0 when that cannot be told.
std::size_t bytesWaiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

enum class Ready { Data, ChildEnded, Nothing };

// Waits until the pipe can be read (or is at its end), the child is known to
// have ended (when childEnded is given; it counts first, so a pipe that never
// runs dry cannot hide it), or the time (-1: none) is up.
Ready waitForInput(int fd, int childEnded, int timeoutMs) {
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{childEnded, POLLIN, 0}};
    const nfds_t count = childEnded >= 0 ? 2 : 1;
    const int rc = ::poll(fds.data(), count, timeoutMs);
    if (rc < 0) {
        return errno == EINTR ? Ready::Nothing : Ready::Data;  // let the read report the fault
    }
    if (count == 2 && fds[1].revents != 0) {
        return Ready::ChildEnded;
    }
    return fds[0].revents != 0 ? Ready::Data : Ready::Nothing;
}

// When to stop reading a pipe that gives no end of file: childEnded becomes
// readable once the child has ended; from then on the pipe is read until what
// it held at that moment (the rest of what the child wrote) is read, and then
// for no longer than the bound, for a descendant may keep it open for ever.
struct ReadLimit {
    int childEnded;
    std::chrono::milliseconds boundAfterEnd;
};

// Reads the descriptor to its end, or to the limit once the child has ended,
// handing lines to the handler; a handler that throws is not called again,
// but the stream is still drained so the child never blocks on it; onFailure
// runs at once (it ends the child). Returns the handler's first exception.
std::exception_ptr drainLines(int fd, const ReadLimit& limit, const ProcessRunner::LineHandler& handler,
                              std::size_t maxLineBytes, const std::function<void()>& onFailure) {
    using Clock = std::chrono::steady_clock;
    std::exception_ptr failure;
    LineSplitter splitter(maxLineBytes);
    const LineSplitter::LineHandler guarded = [&](const std::string& line) {
        if (failure || !handler) {
            return;
        }
        try {
            handler(line);
        } catch (...) {
            failure = std::current_exception();
            onFailure();
        }
    };
    bool childEnded = false;
    std::size_t childBytesLeft = 0;  // what the child wrote that is still in the pipe
    Clock::time_point stopAt;
    std::array<char, kChunkBytes> buffer{};
    for (;;) {
        if (!childEnded) {
            const Ready ready = waitForInput(fd, limit.childEnded, -1);
            if (ready == Ready::ChildEnded) {
                childEnded = true;
                childBytesLeft = bytesWaiting(fd);
                stopAt = Clock::now() + limit.boundAfterEnd;
            }
            if (ready != Ready::Data) {
                continue;
            }
        } else if (childBytesLeft == 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(stopAt - Clock::now());
            if (left.count() <= 0) {
                break;  // no end of file in time: a descendant holds the pipe
            }
            if (waitForInput(fd, -1, static_cast<int>(left.count())) != Ready::Data) {
                continue;
            }
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        childBytesLeft -= std::min(childBytesLeft, static_cast<std::size_t>(n));
        splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), guarded);
    }
    splitter.finish(guarded);
    return failure;
}

}  // namespace

ProcessRunner::ProcessRunner()
    : ProcessRunner(platform::joinPath(platform::executableDir(), kReaperProgramName)) {}

ProcessRunner::ProcessRunner(std::string reaperProgram) : reaperProgram_(std::move(reaperProgram)) {}

ProcessRunner::~ProcessRunner() {
    terminate();
}

bool ProcessRunner::start(const ProcessSpec& spec) {
    if (pid_ >= 0 || spec.program.empty()) {
        return false;
    }
    ignoreSigpipeOnce();
    const std::string cannotStart = "ProcessRunner: cannot start " + loggableText(spec.program) + ": ";
    // A child without its reaper could outlive the run and the agent: none runs.
    if (::access(reaperProgram_.c_str(), X_OK) != 0) {
        logLine(LogLevel::Error, cannotStart + "its reaper " + loggableText(reaperProgram_) +
                                     " cannot be run: " + errorText(errno));
        return false;
    }
    PipePair in;
    PipePair out;
    PipePair err;
    PipePair report;
    PipePair control;
    if (!makePipe(in) || !makePipe(out) || !makePipe(err) || !makePipe(report) || !makePipe(control)) {
        return false;
    }
    // A kill never waits on a reaper that has stopped reading.
    ::fcntl(control.write.get(), F_SETFL, O_NONBLOCK);
    // The reaper's ends, in the order of their places in it.
    const std::array<platform::UniqueFd*, 5> placed{&in.read, &out.write, &err.write, &report.write,
                                                    &control.read};
    for (platform::UniqueFd* fd : placed) {
        if (!liftAboveReaperFds(*fd)) {
            return false;
        }
    }

    std::vector<std::string> argvTexts{reaperProgram_};
    if (spec.useJobObject) {
        argvTexts.emplace_back(kReaperJobOption);
    }
    if (!spec.workingDirectory.empty()) {
        argvTexts.emplace_back(kReaperFolderOption);
        argvTexts.push_back(spec.workingDirectory);
    }
    argvTexts.emplace_back(kReaperEndOfOptions);
    argvTexts.push_back(spec.program);
    argvTexts.insert(argvTexts.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv = pointersTo(argvTexts);
    std::vector<std::string> envTexts = childEnvironment(spec);
    std::vector<char*> envp = pointersTo(envTexts);

    // The reaper gets the run's pipes and nothing else, every signal blocked
    // (no handler of the agent's, and nothing but SIGKILL and SIGSTOP ends
    // or stops it), and every signal's default action.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int place = 0; place < static_cast<int>(placed.size()); ++place) {
        posix_spawn_file_actions_adddup2(&actions, placed[static_cast<std::size_t>(place)]->get(), place);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, kReaperControlFd + 1);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t reaper = -1;
    const int spawnError =
        ::posix_spawn(&reaper, reaperProgram_.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        logLine(LogLevel::Error, cannotStart + "its reaper " + loggableText(reaperProgram_) +
                                     " did not start: " + errorText(spawnError));
        return false;
    }
    in.read.reset();
    out.write.reset();
    err.write.reset();
    report.write.reset();
    control.read.reset();
    {
        std::lock_guard life(lifeMutex_);
        reaper_ = reaper;
        reaperGrace_ = spec.reaperGrace;
        control_ = std::move(control.write);
    }

    // The child writes the report before its exec, which closes the pipe, so
    // this never waits on the reaper once the child may run.
    ReaperReport started;
    const std::size_t got = readFully(report.read.get(), &started, sizeof started);
    int execError = 0;
    const bool execFailed = got == sizeof started && started.child > 0 &&
                            readFully(report.read.get(), &execError, sizeof execError) == sizeof execError;
    if (got < sizeof started || started.child <= 0 || execFailed) {
        terminate();
        {
            std::lock_guard life(lifeMutex_);
            reaper_ = -1;
            reaped_ = false;
        }
        const std::string why = got < sizeof started ? std::string("its reaper ended before it started")
                                : execFailed         ? errorText(execError)
                                                     : errorText(started.startError);
        logLine(LogLevel::Error, cannotStart + why);
        return false;
    }
    if (started.namespaceError != 0) {
        warnNoNamespaceOnce(started.namespaceError);
    }
    if (started.subreaperError != 0) {
        warnNoSubreaperOnce(started.subreaperError);
    }
    pid_ = started.child;
    program_ = loggableText(spec.program);
    maxLineBytes_ = spec.maxLineBytes;
    readBoundAfterChildEnd_ = spec.readBoundAfterChildEnd;
    stdinWrite_ = std::move(in.write);
    stdoutRead_ = std::move(out.read);
    stderrRead_ = std::move(err.read);
    return true;
}

bool ProcessRunner::writeLine(const std::string& text) {
    std::lock_guard lock(writeMutex_);
    if (!stdinWrite_.valid()) {
        return false;
    }
    const std::string data = text + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(stdinWrite_.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int ProcessRunner::readLinesUntilExit(const LineHandler& onStdoutLine, const LineHandler& onStderrLine) {
    if (pid_ < 0 || !stdoutRead_.valid() || !stderrRead_.valid()) {
        return -1;
    }
    // Readable once the child has ended, exited or killed: the readers then
    // stop waiting for an end of file that a descendant may never give.
    const platform::UniqueFd childEnded(::eventfd(0, EFD_CLOEXEC));
    if (!childEnded.valid()) {
        throw std::system_error(errno, std::generic_category(), "ProcessRunner: eventfd");
    }
    const ReadLimit limit{childEnded.get(), readBoundAfterChildEnd_};
    int exitCode = -1;
    std::jthread exitWaiter([this, &exitCode, &childEnded] {
        exitCode = waitForExit();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(childEnded.get(), &one, sizeof one);
    });
    std::exception_ptr stderrFailure;
    std::exception_ptr stdoutFailure;
    std::jthread stderrReader;
    try {
        stderrReader = std::jthread([this, &limit, &onStderrLine, &stderrFailure] {
            stderrFailure =
                drainLines(stderrRead_.get(), limit, onStderrLine, maxLineBytes_, [this] { kill(); });
        });
        stdoutFailure = drainLines(stdoutRead_.get(), limit, onStdoutLine, maxLineBytes_, [this] { kill(); });
    } catch (...) {
        kill();  // so that the joins of the reader and the waiter return
        throw;
    }
    // The error reader ends at its end of file, or once the child has ended
    // and what it wrote is read, a bound later at most.
    stderrReader.join();
    exitWaiter.join();
    if (stdoutFailure) {
        std::rethrow_exception(stdoutFailure);
    }
    if (stderrFailure) {
        std::rethrow_exception(stderrFailure);
    }
    return exitCode;
}

void ProcessRunner::terminate() {
    {
        std::lock_guard life(lifeMutex_);
        endRunLocked();
    }
    reapReaper();
    std::lock_guard lock(writeMutex_);
    stdinWrite_.reset();
    stdoutRead_.reset();
    stderrRead_.reset();
}

// Waits for the reaper, which ends the child and everything under it before
// it exits (or is killed at the end of its grace), and reaps it; until then
// its process id is no other's, so a kill meanwhile reaches only it.
void ProcessRunner::reapReaper() {
    if (reaper_ >= 0 && !reaped_) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(reaper_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    }
    std::unique_ptr<RunDeadline> grace;
    {
        std::lock_guard life(lifeMutex_);
        if (reaper_ >= 0 && !reaped_) {
            while (::waitpid(reaper_, nullptr, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        control_.reset();
        grace = std::move(grace_);
    }
    grace.reset();  // its expiry may wait for lifeMutex_
}

// The run's end: the reaper's, which exits with the child's exit code once
// the child and everything it started have ended. A reaper found stopped is
// asked to end the run: it no longer watches it, nor the agent.
int ProcessRunner::waitForExit() {
    bool stopped = false;
    for (;;) {
        siginfo_t info{};
        const int rc = ::waitid(P_PID, static_cast<id_t>(reaper_), &info, WEXITED | WSTOPPED | WNOWAIT);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc != 0 || info.si_pid != reaper_) {
            return -1;
        }
        if (info.si_code == CLD_STOPPED) {
            siginfo_t taken{};  // so the next wait sees the next stop, or the end
            ::waitid(P_PID, static_cast<id_t>(reaper_), &taken, WSTOPPED | WNOHANG);
            if (!std::exchange(stopped, true)) {
                logLine(LogLevel::Warn,
                        "ProcessRunner: the reaper of " + program_ + " was stopped; the run is ended");
            }
            kill();
            continue;
        }
        if (info.si_code == CLD_EXITED) {
            return info.si_status;
        }
        if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
            return 128 + info.si_status;
        }
        return -1;
    }
}

void ProcessRunner::kill() {
    std::lock_guard life(lifeMutex_);
    endRunLocked();
}

void ProcessRunner::endRunLocked() {
    siginfo_t info{};
    if (reaper_ < 0 || reaped_ ||
        (::waitid(P_PID, static_cast<id_t>(reaper_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == reaper_)) {
        return;  // nothing left to end
    }
    // One byte asks the reaper to end it all; a full pipe already asks.
    if (control_.valid()) {
        const char end = 'x';
        [[maybe_unused]] const ssize_t n = ::write(control_.get(), &end, 1);
    }
    ::kill(reaper_, SIGCONT);  // a stopped reaper reads nothing
    if (!grace_) {
        grace_ = std::make_unique<RunDeadline>(reaperGrace_, [this] { killReaper(); });
    }
}

void ProcessRunner::killReaper() {
    std::lock_guard life(lifeMutex_);
    if (reaper_ >= 0 && !reaped_) {
        ::kill(reaper_, SIGKILL);
    }
}

}  // namespace velk::core::infra::java
