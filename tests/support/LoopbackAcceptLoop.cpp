/*
 * Binds a listener on a loopback port the kernel picks and runs the accept loop on a thread of its
 * own until destruction. The destructor sets stopping_ before the shutdown that wakes the loop, so
 * the woken thread sees the flag and ends before the join.
 */
#include "support/LoopbackAcceptLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace velk::test {

LoopbackAcceptLoop::LoopbackAcceptLoop(std::function<void(int connection)> serve)
    : serve_(std::move(serve)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port is left at zero so the kernel picks one, and getsockname then reads it back into
    // address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("LoopbackAcceptLoop: no loopback listener: ") +
                                 std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    // The thread is started last, so it sees listener_ and port_ already set, and a throw above
    // leaves no thread to join.
    thread_ = std::thread([this] { run(); });
}

LoopbackAcceptLoop::~LoopbackAcceptLoop() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
}

void LoopbackAcceptLoop::run() {
    while (!stopping_) {
        // Woken by a caller, or by the shutdown that stops the loop.
        pollfd entry{listener_.get(), POLLIN, 0};
        if (::poll(&entry, 1, -1) < 0) {
            continue;
        }
        const platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (stopping_ || !connection.valid()) {
            continue;
        }
        // serve runs on the loop's own thread, so the next connection waits in the queue until it
        // returns.
        serve_(connection.get());
    }
}

}  // namespace velk::test
