#include "infrastructure/java/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
#include "infrastructure/java/RunReaper.h"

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

ProcessRunner::~ProcessRunner() {
    terminate();
}

bool ProcessRunner::start(const ProcessSpec& spec) {
    if (pid_ >= 0 || spec.program.empty()) {
        return false;
    }
    ignoreSigpipeOnce();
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

    std::vector<std::string> argvTexts;
    argvTexts.push_back(spec.program);
    argvTexts.insert(argvTexts.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv = pointersTo(argvTexts);
    std::vector<std::string> envTexts = childEnvironment(spec);
    std::vector<char*> envp = pointersTo(envTexts);
    const ReaperSetup setup{
        in.read.get(),        out.write.get(),
        err.write.get(),      report.write.get(),
        control.read.get(),   spec.useJobObject,
        spec.program.c_str(), argv.data(),
        envp.data(),          spec.workingDirectory.empty() ? nullptr : spec.workingDirectory.c_str()};

    // No handler of the agent may run in the reaper: it inherits this mask.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t reaper = ::fork();
    const int forkError = errno;
    if (reaper == 0) {
        runReaper(setup);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (reaper < 0) {
        logLine(LogLevel::Error, std::string("ProcessRunner: fork failed: ") + std::strerror(forkError));
        return false;
    }
    in.read.reset();
    out.write.reset();
    err.write.reset();
    report.write.reset();
    control.read.reset();

    ReaperReport started;
    std::size_t got = 0;
    while (got < sizeof started) {
        const ssize_t n =
            ::read(report.read.get(), reinterpret_cast<char*>(&started) + got, sizeof started - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof started || started.child <= 0) {
        while (::waitpid(reaper, nullptr, 0) < 0 && errno == EINTR) {
        }
        const std::string why = got < sizeof started ? std::string("its reaper ended before it started")
                                                     : std::string(std::strerror(started.startError)) + " (" +
                                                           std::to_string(started.startError) + ")";
        logLine(LogLevel::Error, "ProcessRunner: cannot start " + loggableText(spec.program) + ": " + why);
        return false;
    }
    if (started.subreaperError != 0) {
        warnNoSubreaperOnce(started.subreaperError);
    }

    {
        std::lock_guard life(lifeMutex_);
        pid_ = started.child;
        reaper_ = reaper;
        control_ = std::move(control.write);
    }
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
        if (reaper_ >= 0 && !reaped_) {
            // The reaper ends the child and everything under it before it
            // exits; until it is reaped here its process id is no other's.
            endRunLocked();
            while (::waitpid(reaper_, nullptr, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        control_.reset();
    }
    std::lock_guard lock(writeMutex_);
    stdinWrite_.reset();
    stdoutRead_.reset();
    stderrRead_.reset();
}

// The run's end: the reaper's, which exits with the child's exit code once
// the child and everything it started have ended.
int ProcessRunner::waitForExit() {
    siginfo_t info{};
    int rc = 0;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(reaper_), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc != 0 || info.si_pid != reaper_) {
        return -1;
    }
    if (info.si_code == CLD_EXITED) {
        return info.si_status;
    }
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        return 128 + info.si_status;
    }
    return -1;
}

void ProcessRunner::kill() {
    std::lock_guard life(lifeMutex_);
    endRunLocked();
}

void ProcessRunner::endRunLocked() {
    if (reaper_ < 0 || reaped_ || !control_.valid()) {
        return;
    }
    // One byte asks the reaper to end it all; a full pipe already asks.
    const char end = 'x';
    [[maybe_unused]] const ssize_t n = ::write(control_.get(), &end, 1);
}

}  // namespace velk::core::infra::java
