#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace velk::test {

// A local program that keeps connections to 127.0.0.1:port sending HTTP
// requests that never end: each connection sends `atOnce` when it opens, then
// `trickled` one byte per interval, then `filler` bytes, one per interval,
// for as long as it lives. Each pause is far shorter than any wait for the
// next byte. One thread drives every connection.
class TricklingRequests {
public:
    struct Options {
        int connections = 64;
        std::chrono::milliseconds interval{2000};
        std::string atOnce;
        std::string trickled = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        char filler = 'a';
        // A connection the server closes is opened again at the next byte:
        // new slow connections as fast as old ones close.
        bool reopen = false;
    };

    TricklingRequests(int port, Options options) : port_(port), options_(std::move(options)) {
        connections_.resize(static_cast<std::size_t>(options_.connections));
        thread_ = std::thread([this] { run(); });
    }
    ~TricklingRequests() { stop(); }
    TricklingRequests(const TricklingRequests&) = delete;
    TricklingRequests& operator=(const TricklingRequests&) = delete;

    // Ends the sending and closes every connection.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        const std::lock_guard lock(mutex_);
        for (Connection& connection : connections_) {
            connection.socket.reset();
        }
    }

    int opened() const { return opened_; }
    // Bytes sent on every connection so far.
    long sent() const { return sent_; }
    // Connections that saw the server close them (end of stream or reset).
    int closedByServer() const { return closedByServer_; }
    // Connections open now that have sent at least `bytes` of their request.
    int openWithSent(std::size_t bytes) const {
        const std::lock_guard lock(mutex_);
        return static_cast<int>(
            std::count_if(connections_.begin(), connections_.end(),
                          [&](const Connection& c) { return c.socket.valid() && c.sent >= bytes; }));
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Connection {
        platform::UniqueFd socket;
        std::size_t sent = 0;
        bool everOpened = false;
    };

    void open(Connection& connection) {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd.valid() ||
            (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
             errno != EINPROGRESS)) {
            return;
        }
        connection.socket = std::move(fd);
        connection.sent = 0;
        connection.everOpened = true;
        ++opened_;
    }

    // What the connection sends next: the opening at once, then one byte.
    std::string nextBytes(const Connection& connection) const {
        const std::size_t opening = options_.atOnce.size();
        if (connection.sent < opening) {
            return options_.atOnce.substr(connection.sent);
        }
        const std::size_t trickledAt = connection.sent - opening;
        return trickledAt < options_.trickled.size() ? std::string(1, options_.trickled[trickledAt])
                                                     : std::string(1, options_.filler);
    }

    void sendNext(Connection& connection) {
        const std::string bytes = nextBytes(connection);
        const ssize_t n = ::send(connection.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            connection.sent += static_cast<std::size_t>(n);
            sent_ += n;
            if (connection.sent < options_.atOnce.size()) {
                sendNext(connection);  // the rest of the opening as soon as there is room
            }
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) {
            closed(connection);
        }
    }

    void closed(Connection& connection) {
        connection.socket.reset();
        ++closedByServer_;
    }

    void tick() {
        const std::lock_guard lock(mutex_);
        for (Connection& connection : connections_) {
            if (!connection.socket.valid() && (!connection.everOpened || options_.reopen)) {
                open(connection);
            }
            if (connection.socket.valid()) {
                sendNext(connection);
            }
        }
    }

    // Reads what the server sends (an answer, the end of the stream) until
    // `until`, noting each connection it closes.
    void watch(Clock::time_point until) {
        std::vector<pollfd> entries;
        {
            const std::lock_guard lock(mutex_);
            for (const Connection& connection : connections_) {
                if (connection.socket.valid()) {
                    entries.push_back({connection.socket.get(), POLLIN, 0});
                }
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 50));
        if (::poll(entries.data(), entries.size(), timeout) <= 0) {
            return;
        }
        const std::lock_guard lock(mutex_);
        for (const pollfd& entry : entries) {
            if (entry.revents == 0) {
                continue;
            }
            for (Connection& connection : connections_) {
                if (connection.socket.get() != entry.fd) {
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    closed(connection);
                }
            }
        }
    }

    void run() {
        auto next = Clock::now();
        while (!stop_) {
            if (Clock::now() >= next) {
                tick();
                next += options_.interval;
            }
            watch(next);
        }
    }

    const int port_;
    const Options options_;
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    std::atomic<int> opened_{0};
    std::atomic<long> sent_{0};
    std::atomic<int> closedByServer_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace velk::test
