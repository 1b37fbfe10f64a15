/*
 * Turns the process's soft descriptor limit into how many connections may wait for a request.
 */
#include "server/transport/DescriptorRoom.h"

#include <algorithm>
#include <limits>

#include "platform/OpenFileLimit.h"

namespace velk::server::transport {

std::size_t DescriptorRoom::forLimit(std::uint64_t limit) {
    // For example, 1024 gives 1024-256=768, 300 gives 300-150=150, and 0 gives 0, which is clamped
    // to 1.
    const std::uint64_t room = limit - std::min<std::uint64_t>(kReserve, limit / 2);
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(room, 1, std::numeric_limits<std::size_t>::max()));
}

std::size_t DescriptorRoom::now() {
    return forLimit(platform::OpenFileLimit::current());
}

}  // namespace velk::server::transport
