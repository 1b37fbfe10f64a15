#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::server::transport {

// How many connections may wait on the local API for a request: what the
// process's descriptor limit leaves beside a reserve for everything else the
// agent opens (the PIN store and other files, the agency's sockets, tokens,
// the workers' connections). Connections that never send thus never take the
// descriptors a request needs to be served.
class DescriptorRoom {
public:
    static constexpr std::size_t kReserve = 256;

    // For a soft limit of `limit` descriptors: the limit less the reserve,
    // and no less than half the limit, however low it is set; at least one.
    static std::size_t forLimit(std::uint64_t limit);
    // For the process's soft limit now, read afresh at each call.
    static std::size_t now();
};

}  // namespace velk::server::transport
