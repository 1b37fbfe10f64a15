#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velk::signing {

// Changes handed in while a write is under way share the next write: the
// first caller to find no write under way applies every change waiting, its
// own among them, in the order they came, while the others wait for theirs.
// So however many callers come at once, none waits for more than the write
// under way and its own; a caller whose write is done leaves at once and
// another caller writes the changes that came meanwhile.
template <class Change, class Outcome>
class GroupCommit {
public:
    // Applies a batch and gives one outcome per change, in their order. An
    // exception counts as failed for the whole batch.
    using Commit = std::function<std::vector<Outcome>(const std::vector<Change*>&)>;

    GroupCommit(Commit commit, Outcome failed) : commit_(std::move(commit)), failed_(std::move(failed)) {}
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // change stays the caller's; it is read only until submit returns.
    Outcome submit(Change& change) {
        Waiting waiting{&change, std::nullopt};
        std::unique_lock lock(mutex_);
        queued_.push_back(&waiting);
        ended_.wait(lock, [&] { return waiting.outcome.has_value() || !committing_; });
        if (waiting.outcome) {
            return *waiting.outcome;
        }
        committing_ = true;
        std::vector<Waiting*> batch;
        batch.swap(queued_);
        lock.unlock();
        std::vector<Change*> changes;
        changes.reserve(batch.size());
        for (Waiting* each : batch) {
            changes.push_back(each->change);
        }
        std::vector<Outcome> outcomes;
        try {
            outcomes = commit_(changes);
        } catch (...) {
            outcomes.clear();
        }
        lock.lock();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]->outcome = i < outcomes.size() ? outcomes[i] : failed_;
        }
        committing_ = false;
        ended_.notify_all();
        return *waiting.outcome;
    }

private:
    struct Waiting {
        Change* change;
        std::optional<Outcome> outcome;  // under mutex_
    };

    const Commit commit_;
    const Outcome failed_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<Waiting*> queued_;
    bool committing_ = false;
};

}  // namespace velk::signing
