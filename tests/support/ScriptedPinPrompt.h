#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "infrastructure/signing/pins/CertificatePins.h"
#include "platform/certstore/PinPrompt.h"

namespace velk::test {

// The process's PIN prompt for the life of an object: the person gives the
// answers in turn, then whenOut to every prompt after them (a cancel unless
// told otherwise), and every request is recorded. On destruction nobody is
// left to ask, also when an assertion ends the test early, so no prompt
// outlives the locals it reports to. Prompts may come from any thread; the
// object must outlive every prompt in flight.
class ScriptedPinPrompt {
public:
    explicit ScriptedPinPrompt(std::vector<platform::PinAnswer> answers = {},
                               platform::PinAnswer whenOut = {})
        : answers_(std::move(answers)), whenOut_(std::move(whenOut)) {
        signing::CertificatePins::setPrompt(
            [this](const platform::PinRequest& request) { return answer(request); });
    }
    ~ScriptedPinPrompt() { signing::CertificatePins::setPrompt({}); }
    ScriptedPinPrompt(const ScriptedPinPrompt&) = delete;
    ScriptedPinPrompt& operator=(const ScriptedPinPrompt&) = delete;

    // The person answers differently from the next prompt on; the requests
    // so far stay recorded.
    void script(std::vector<platform::PinAnswer> answers, platform::PinAnswer whenOut = {}) {
        const std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
        whenOut_ = std::move(whenOut);
        next_ = 0;
    }
    // Forgets the requests so far, for a check of what one step asks; the
    // script goes on where it was.
    void clearRequests() {
        const std::lock_guard lock(mutex_);
        requests_.clear();
    }

    std::vector<platform::PinRequest> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<platform::PinAsk> reasons() const {
        const std::lock_guard lock(mutex_);
        std::vector<platform::PinAsk> reasons;
        for (const platform::PinRequest& request : requests_) {
            reasons.push_back(request.reason);
        }
        return reasons;
    }
    int asked() const {
        const std::lock_guard lock(mutex_);
        return static_cast<int>(requests_.size());
    }

private:
    platform::PinAnswer answer(const platform::PinRequest& request) {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
        return next_ < answers_.size() ? answers_[next_++] : whenOut_;
    }

    mutable std::mutex mutex_;
    std::vector<platform::PinAnswer> answers_;
    platform::PinAnswer whenOut_;
    std::size_t next_ = 0;
    std::vector<platform::PinRequest> requests_;
};

// A prompt that cancels every time and counts how often it is asked, with
// the PIN cache empty at its start and its end.
class CountedPinPrompt : public ScriptedPinPrompt {
public:
    CountedPinPrompt() { signing::CertificatePins::clear(); }
    ~CountedPinPrompt() { signing::CertificatePins::clear(); }
};

}  // namespace velk::test
