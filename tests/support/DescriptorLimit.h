#pragma once

#include <sys/resource.h>

#include <algorithm>

namespace velk::test {

// Raises this process's soft limit on open descriptors to at least `wanted`
// (within the hard limit) while it lives; programs started meanwhile inherit
// it. reached() tells whether `wanted` could be had.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t wanted) {
        saved_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
        if (!saved_) {
            return;
        }
        rlimit raised = old_;
        raised.rlim_cur = std::max(old_.rlim_cur, std::min(wanted, old_.rlim_max));
        reached_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 && raised.rlim_cur >= wanted;
    }
    ~DescriptorLimit() {
        if (saved_) {
            ::setrlimit(RLIMIT_NOFILE, &old_);
        }
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool reached() const { return reached_; }

private:
    rlimit old_{};
    bool saved_ = false;
    bool reached_ = false;
};

}  // namespace velk::test
