#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/UniqueFd.h"

namespace velk::test {

// Another program on a loopback port: it listens there and answers nothing,
// holding the port until released. A connection to it waits in its queue,
// unanswered.
class PortHolder {
public:
    explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd_.get(), 8) != 0) {
            throw std::runtime_error("port " + std::to_string(port) + " could not be held");
        }
    }

    // The port is free from now.
    void release() { fd_.reset(); }

private:
    platform::UniqueFd fd_;
};

}  // namespace velk::test
