#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace velk::test {

// Generous for any machine, yet well short of ctest's own time-out, so a
// regression fails with a message instead of hanging the run.
inline constexpr std::chrono::seconds kPollDeadline{60};

// Checks `done` until it holds, running `between` after each miss (a sleep,
// or a turn of the event loop). False when the deadline passes first.
template <class Done, class Between>
[[nodiscard]] bool pollUntil(Done done, Between between) {
    const auto end = std::chrono::steady_clock::now() + kPollDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        between();
    }
    return true;
}

// True once a file exists at path (a child process's sign that it runs);
// false when the deadline passes first.
[[nodiscard]] inline bool waitForFile(const std::string& path) {
    return pollUntil([&] { return std::filesystem::exists(path); },
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
}

}  // namespace velk::test
