#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace velk::test {

// A local program that keeps connections to 127.0.0.1:port open and never
// writes on them. Each one the server closes is counted, and opened again at
// once when `reopen` is set, so that as many stay open as the server lets
// it. One thread drives them all.
class SilentConnections {
public:
    SilentConnections(int port, int connections, bool reopen)
        : port_(port), reopen_(reopen), sockets_(static_cast<std::size_t>(connections)) {
        thread_ = std::thread([this] { run(); });
    }
    ~SilentConnections() {
        stop_ = true;
        thread_.join();
    }
    SilentConnections(const SilentConnections&) = delete;
    SilentConnections& operator=(const SilentConnections&) = delete;

    // Connections opened so far (reopened ones included), and those of them
    // the server closed (end of stream or reset).
    int opened() const { return opened_; }
    int closedByServer() const { return closedByServer_; }

private:
    void open(platform::UniqueFd& socket) {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd.valid() &&
            (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
             errno == EINPROGRESS)) {
            socket = std::move(fd);
            ++opened_;
        }
    }

    void run() {
        for (platform::UniqueFd& socket : sockets_) {
            open(socket);
        }
        std::vector<pollfd> entries;
        while (!stop_) {
            entries.clear();
            for (const platform::UniqueFd& socket : sockets_) {
                entries.push_back({socket.get(), POLLIN, 0});  // a closed one (-1) is skipped
            }
            if (::poll(entries.data(), entries.size(), 20) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].revents == 0) {
                    continue;
                }
                char byte = 0;
                const ssize_t n = ::recv(entries[i].fd, &byte, 1, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    sockets_[i].reset();
                    ++closedByServer_;
                    if (reopen_) {
                        open(sockets_[i]);
                    }
                }
            }
        }
    }

    const int port_;
    const bool reopen_;
    std::vector<platform::UniqueFd> sockets_;  // the thread's own
    std::atomic<int> opened_{0};
    std::atomic<int> closedByServer_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace velk::test
