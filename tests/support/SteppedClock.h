#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "support/PollUntil.h"

namespace velk::test {

// A monotonic clock in nanoseconds that moves only when the test moves it,
// and counts how often it was read: a thread that reads it in a loop has
// seen a new time once it has read it twice since (the first read may have
// begun before the move).
class SteppedClock {
public:
    explicit SteppedClock(std::int64_t startNs = 1'000'000'000) : now_(startNs) {}

    // The clock to hand to the code under test; it must not outlive this.
    std::function<std::int64_t()> function() {
        return [this] {
            reads_.fetch_add(1);
            return now_.load();
        };
    }

    void advance(std::chrono::nanoseconds by) { now_.fetch_add(by.count()); }
    int reads() const { return reads_.load(); }

    // True once the clock has been read at least count times in all.
    [[nodiscard]] bool waitForReads(int count) const {
        return pollUntil([&] { return reads() >= count; },
                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    }
    // True once whoever reads it has read it twice more.
    [[nodiscard]] bool waitUntilSeen() const { return waitForReads(reads() + 2); }

private:
    std::atomic<std::int64_t> now_;
    std::atomic<int> reads_{0};
};

}  // namespace velk::test
