#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/UniqueFd.h"

namespace velk::test {

// A loopback port that listens and accepts nothing: it tells whether any
// client has connected, whatever it meant to send. Given a port, it is
// another program holding that port until released; a connection to it
// waits in its queue, unanswered.
class SilentListener {
public:
    // Port 0: the system chooses one.
    explicit SilentListener(int port = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd_.get(), 8) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback listener on port " + std::to_string(port));
        }
        port_ = ntohs(address.sin_port);
    }

    int port() const { return port_; }

    // A connection waits in the backlog from the moment the client's
    // connect has returned, accepted or not.
    bool connected() const {
        pollfd entry{fd_.get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    }

    // The port is free from now.
    void release() { fd_.reset(); }

private:
    platform::UniqueFd fd_;
    int port_ = 0;
};

}  // namespace velk::test
