#include "agent/QuitBackstop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "agent/SignalName.h"
#include "common/Logger.h"

namespace velk::agent {

namespace {

using namespace std::chrono_literals;

// The pipe's messages: the end of the watch, or the quit's start, one byte
// each (1 + the signal's number; signal numbers are below 65).
constexpr unsigned char kStop = 0;

// How often an armed watch reads the clock: a test's clock moves without
// waking anyone.
constexpr std::chrono::milliseconds kClockReadInterval{50};

// Should writing the last line block (another thread stuck inside the
// logger), SIGALRM's default action still ends the process.
constexpr unsigned kLastLineSeconds = 5;

std::int64_t systemMonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string quitName(int signalNumber) {
    return signalNumber == 0 ? "the quit" : "the quit after " + signalName(signalNumber);
}

// Waits up to timeout for a byte; kStop also when the pipe is gone.
// Nothing when none came.
std::optional<unsigned char> readMessage(int fd, int timeoutMs) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, timeoutMs);
    if (ready <= 0) {
        return std::nullopt;  // timed out, or interrupted: the caller looks again
    }
    unsigned char byte = kStop;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got == 1) {
        return byte;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return std::nullopt;
    }
    return kStop;
}

}  // namespace

QuitBackstop::QuitBackstop() : QuitBackstop(systemMonotonicNs, [](int code) { ::_exit(code); }) {}

QuitBackstop::QuitBackstop(Clock nowNs, Exit exit, std::chrono::nanoseconds limit)
    : nowNs_(std::move(nowNs)), exit_(std::move(exit)), limit_(limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        core::logLine(
            core::LogLevel::Error,
            std::string("VezoRodarC: no quit backstop, a stuck quit is not ended: ") + std::strerror(errno));
        return;
    }
    readEnd_ = platform::UniqueFd(fds[0]);
    writeEnd_ = platform::UniqueFd(fds[1]);
    // The handler's write must never block: a full pipe already holds the
    // quit's start.
    ::fcntl(writeEnd_.get(), F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { watch(); });
}

QuitBackstop::~QuitBackstop() {
    if (!thread_.joinable()) {
        return;
    }
    // Closing the write end would do too, but the byte also reaches a watch
    // that has a full pipe to read first.
    const unsigned char stop = kStop;
    if (::write(writeEnd_.get(), &stop, 1) != 1) {
        writeEnd_.reset();
    }
    thread_.join();
}

void QuitBackstop::arm(int signalNumber) noexcept {
    if (!writeEnd_.valid()) {
        return;
    }
    const int savedErrno = errno;
    const auto message = static_cast<unsigned char>(1 + std::clamp(signalNumber, 0, 200));
    [[maybe_unused]] const ssize_t written = ::write(writeEnd_.get(), &message, 1);
    errno = savedErrno;
}

void QuitBackstop::watch() {
    for (;;) {
        const std::optional<unsigned char> message = readMessage(readEnd_.get(), -1);
        if (!message) {
            continue;
        }
        if (*message == kStop) {
            return;
        }
        watchArmed(*message - 1);
        return;
    }
}

void QuitBackstop::watchArmed(int signalNumber) {
    const std::int64_t armedAt = nowNs_();
    for (;;) {
        const std::chrono::nanoseconds elapsed(nowNs_() - armedAt);
        if (elapsed >= limit_) {
            expire(signalNumber);
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit_ - elapsed);
        const auto wait = std::min<std::chrono::milliseconds>(left, kClockReadInterval);
        // A later arm (a second signal) changes nothing.
        if (readMessage(readEnd_.get(), static_cast<int>(wait.count())) == kStop) {
            return;
        }
    }
}

void QuitBackstop::expire(int signalNumber) {
    ::alarm(kLastLineSeconds);
    core::logLine(core::LogLevel::Error,
                  "VezoRodarC: " + quitName(signalNumber) + " did not end within " +
                      std::to_string(std::chrono::round<std::chrono::seconds>(limit_).count()) +
                      " s; ending the process");
    core::flushLog();
    ::alarm(0);
    exit_(kExitCode);
}

}  // namespace velk::agent
