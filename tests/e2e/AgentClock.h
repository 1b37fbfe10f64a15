#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace velk::test {

// The agent's monotonic clock for its local API, in a file that the agent
// maps (VELK_TEST_CLOCK_FILE): it stands still unless the test moves it, so
// a hold ends when the test says, never because a busy machine was slow.
class AgentClock {
public:
    // Throws std::runtime_error when the file cannot be made and mapped.
    explicit AgentClock(std::string path);
    ~AgentClock();
    AgentClock(const AgentClock&) = delete;
    AgentClock& operator=(const AgentClock&) = delete;

    void advance(std::chrono::nanoseconds by);
    // The variable that points the agent at this clock.
    std::map<std::string, std::string> environment() const { return {{"VELK_TEST_CLOCK_FILE", path_}}; }

private:
    std::string path_;
    std::int64_t* now_ = nullptr;
};

}  // namespace velk::test
