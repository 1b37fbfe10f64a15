#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/UniqueFd.h"

namespace velk::agent {

// The last word of a quit: when an orderly quit (SIGTERM, SIGINT, the tray's
// Quit) has not ended kLimit after it began, one line goes to the log, the
// log is flushed and the process ends itself with kExitCode. Whatever held it
// up (a worker the server joins, a GUI thread stuck in a file no bound
// foresaw) then holds nothing more. The agent writes its files atomically, so
// ending it midway loses nothing.
//
// A thread of its own sleeps until arm(); from then on it watches the
// system's monotonic clock, never a test's (VELK_TEST_CLOCK_FILE), which
// stands still unless moved and would leave a stuck quit running for good.
// Destroying the object (the quit ended) ends the watch.
class QuitBackstop {
public:
    static constexpr std::chrono::seconds kLimit{10};
    // Apart from the agent's own exit codes (0, 1 cannot start, 2 bad test port).
    static constexpr int kExitCode = 3;

    // Monotonic nanoseconds.
    using Clock = std::function<std::int64_t()>;
    // Ends the process with the code; a test's may return.
    using Exit = std::function<void(int)>;

    // The system's monotonic clock; ends with _exit.
    QuitBackstop();
    QuitBackstop(Clock nowNs, Exit exit, std::chrono::nanoseconds limit = kLimit);
    // Ends the watch and joins its thread.
    ~QuitBackstop();
    QuitBackstop(const QuitBackstop&) = delete;
    QuitBackstop& operator=(const QuitBackstop&) = delete;

    // The quit has begun: signalNumber names the signal that began it, 0 a
    // quit of the program's own (the tray's Quit). Only the first call counts.
    // Async-signal-safe: one write to a pipe.
    void arm(int signalNumber = 0) noexcept;

private:
    void watch();
    // Armed: returns when the quit ended in time, else expires.
    void watchArmed(int signalNumber);
    void expire(int signalNumber);

    Clock nowNs_;
    Exit exit_;
    std::chrono::nanoseconds limit_;
    platform::UniqueFd readEnd_;
    platform::UniqueFd writeEnd_;
    std::thread thread_;
};

}  // namespace velk::agent
