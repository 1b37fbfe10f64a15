#include "platform/QuitRequest.h"

#include <atomic>

namespace velk::platform {

namespace {

// Lock-free, so a signal handler may set it.
std::atomic<bool> quitRaised{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void QuitRequest::raise() noexcept {
    quitRaised.store(true, std::memory_order_relaxed);
}

bool QuitRequest::raised() noexcept {
    return quitRaised.load(std::memory_order_relaxed);
}

}  // namespace velk::platform
