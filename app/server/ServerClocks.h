#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "server/TokenReplayCache.h"

namespace velk::server {

// The clocks and time limits the local API keeps; an empty clock stands for
// the system's.
struct ServerClocks {
    // Wall-clock seconds since 1970-01-01 UTC: token expiry.
    std::function<std::int64_t()> wallSeconds;
    // Monotonic nanoseconds: the replay guard and the dialog gate's hold on a
    // requester the user declined.
    TokenReplayCache::SteadyClock steadyNs;
    // How long a dialog waits for the user before it closes as cancelled;
    // zero stands for kDialogTimeLimit.
    std::chrono::milliseconds dialogTimeLimit{0};
    // The dialog time limit's own clock: a token, asked for each dialog,
    // whose stop counts as the limit having passed; empty: the time limit on
    // the steady clock alone.
    std::function<std::stop_token()> dialogTimeUp;
    // How long a request may take to arrive, from its first byte: its head
    // (request line and headers), and the whole of it with its body; zero
    // stands for kRequestHeadLimit and kRequestLimit.
    std::chrono::milliseconds requestHeadLimit{0};
    std::chrono::milliseconds requestLimit{0};
    // How long a connection may wait for its next request (its first one
    // included); zero stands for kConnectionIdleLimit.
    std::chrono::seconds connectionIdleLimit{0};

    static constexpr std::chrono::minutes kDialogTimeLimit{5};
    // A local client sends a request's head at once and 16 MiB of body in
    // well under a second; these leave a slow but honest one ample room.
    static constexpr std::chrono::seconds kRequestHeadLimit{10};
    static constexpr std::chrono::seconds kRequestLimit{30};
    // Short, so that a kept-open connection a client has forgotten gives
    // back its descriptor soon.
    static constexpr std::chrono::seconds kConnectionIdleLimit{1};
};

}  // namespace velk::server
