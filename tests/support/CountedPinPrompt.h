#pragma once

#include <atomic>

#include "infrastructure/signing/CertificatePins.h"
#include "platform/certstore/PinPrompt.h"

namespace velk::test {

// The store key provider's prompt for the life of a test: it counts how
// often it is asked and cancels each time. The provider's PIN cache starts
// and ends empty.
class CountedPinPrompt {
public:
    CountedPinPrompt() {
        signing::CertificatePins::clear();
        signing::CertificatePins::setPrompt([this](const platform::PinRequest&) {
            ++asked_;
            return platform::PinAnswer{};
        });
    }
    ~CountedPinPrompt() {
        signing::CertificatePins::clear();
        signing::CertificatePins::setPrompt({});
    }
    CountedPinPrompt(const CountedPinPrompt&) = delete;
    CountedPinPrompt& operator=(const CountedPinPrompt&) = delete;

    int asked() const { return asked_; }

private:
    std::atomic<int> asked_{0};
};

}  // namespace velk::test
