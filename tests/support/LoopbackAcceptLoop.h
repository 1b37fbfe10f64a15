#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/UniqueFd.h"

namespace velk::test {

// A port on the loopback address and a thread of its own that accepts each
// connection there and hands it to serve, one at a time; the connection is
// closed once serve returns. The thread ends, and the port closes, when the
// loop goes: whatever serve uses must outlive it.
class LoopbackAcceptLoop {
public:
    // serve gets the connection's descriptor. Throws std::runtime_error when
    // no loopback port can be had.
    explicit LoopbackAcceptLoop(std::function<void(int connection)> serve);
    ~LoopbackAcceptLoop();
    LoopbackAcceptLoop(const LoopbackAcceptLoop&) = delete;
    LoopbackAcceptLoop& operator=(const LoopbackAcceptLoop&) = delete;

    int port() const { return port_; }

private:
    void run();

    std::function<void(int)> serve_;
    platform::UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velk::test
