#include "server/transport/WaitingConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/UniqueFd.h"
#include "server_http/RawHttp.h"
#include "server_http/ServerHarness.h"
#include "support/DescriptorLimit.h"
#include "support/PollUntil.h"
#include "support/SilentConnections.h"

namespace velk::test {
namespace {

using server::transport::DescriptorRoom;
using server::transport::WaitingConnections;
using namespace std::chrono_literals;

template <class Done>
bool eventually(Done done) {
    return pollUntil(done, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

// True when the peer's end has been closed (end of stream or reset); false
// while it is open with nothing to read.
bool closedByPeer(int socket) {
    char byte = 0;
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits, without a bound of its own, until the peer's end has been closed:
// false only when the test's deadline passes first.
bool waitForPeerClose(int socket) {
    const auto end = std::chrono::steady_clock::now() + kPollDeadline;
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, 100) > 0 && closedByPeer(socket)) {
            return true;
        }
    }
    return false;
}

// The descriptors this process has open.
std::size_t openDescriptors() {
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// A loopback listener, the waiting set's loop on a thread of its own, and
// what it hands on.
class WaitingLoop {
public:
    explicit WaitingLoop(std::chrono::milliseconds idleLimit,
                         WaitingConnections::Room room = DescriptorRoom::now)
        : waiting_(std::move(room)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), SOMAXCONN), 0);
        EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, idleLimit] {
            ran_ = waiting_.run(listener_.get(), idleLimit, [this](int socket, std::size_t requests) {
                const std::lock_guard lock(mutex_);
                ready_.emplace_back(socket, requests);
            });
        });
    }
    ~WaitingLoop() {
        stop();
        for (const auto& [socket, requests] : ready_) {
            if (socket >= 0) {
                ::close(socket);
            }
        }
    }

    void stop() {
        waiting_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // A connection of the test's, once the loop holds it: accepted, which
    // gives this process one more descriptor, and in the set before the
    // loop waits again.
    platform::UniqueFd connect() {
        const std::size_t before = openDescriptors();
        platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        connectSocket(client.get());
        EXPECT_TRUE(eventually([&] { return openDescriptors() >= before + 2; }));
        return client;
    }
    void connectSocket(int client) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    std::size_t readyCount() {
        const std::lock_guard lock(mutex_);
        return ready_.size();
    }
    // The server's end of the i-th connection handed on, and how many
    // requests it had carried.
    std::pair<int, std::size_t> readyAt(std::size_t i) {
        const std::lock_guard lock(mutex_);
        return ready_.at(i);
    }
    // Hands the i-th connection back, as served, to wait for its next request.
    void putBack(std::size_t i, std::size_t requests) {
        int socket = -1;
        {
            const std::lock_guard lock(mutex_);
            std::swap(socket, ready_.at(i).first);
        }
        waiting_.putBack(socket, requests);
    }

    WaitingConnections waiting_;
    bool ran_ = false;

private:
    platform::UniqueFd listener_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::pair<int, std::size_t>> ready_;  // owned until handed back
    std::thread thread_;
};

// A connection is handed on once its first byte comes, with the requests it
// has carried; one whose peer closes, or that stays idle past the limit, is
// closed; one handed back waits again; the stop closes all that wait, and
// what is handed back afterwards.
TEST(WaitingConnectionsTest, HandsOnWhatHasABytePutsBackAndClosesTheRest) {
    WaitingLoop loop(10min);
    platform::UniqueFd sends = loop.connect();
    platform::UniqueFd leaves = loop.connect();
    platform::UniqueFd silent = loop.connect();

    ASSERT_EQ(::send(sends.get(), "G", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(eventually([&] { return loop.readyCount() == 1; }));
    EXPECT_EQ(loop.readyAt(0).second, 0u);
    char byte = 0;
    EXPECT_EQ(::recv(loop.readyAt(0).first, &byte, 1, MSG_DONTWAIT), 1) << "the byte was taken";
    // The peer ends its side: the loop closes the connection, handing nothing on.
    ASSERT_EQ(::shutdown(leaves.get(), SHUT_WR), 0);
    ASSERT_TRUE(waitForPeerClose(leaves.get()));
    EXPECT_EQ(loop.readyCount(), 1u);
    EXPECT_FALSE(closedByPeer(silent.get()));

    // Served, and kept open for its next request, which may come at once.
    loop.putBack(0, 3);
    ASSERT_EQ(::send(sends.get(), "G", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(eventually([&] { return loop.readyCount() == 2; }));
    EXPECT_EQ(loop.readyAt(1).second, 3u);

    loop.stop();
    EXPECT_TRUE(loop.ran_);
    EXPECT_TRUE(closedByPeer(silent.get()));
    loop.putBack(1, 4);
    EXPECT_TRUE(closedByPeer(sends.get())) << "handed back after the stop, and kept";
}

// Closed once idle for the limit and not before: the time from before the
// connection was made to its close bounds the idle time from above, however
// late the test or the loop runs.
TEST(WaitingConnectionsTest, ClosesAConnectionIdlePastTheLimit) {
    constexpr std::chrono::milliseconds kLimit = 200ms;
    WaitingLoop loop(kLimit);
    platform::UniqueFd idle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto opened = std::chrono::steady_clock::now();
    loop.connectSocket(idle.get());
    ASSERT_TRUE(waitForPeerClose(idle.get()));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, kLimit);
    EXPECT_EQ(loop.readyCount(), 0u);
}

// With the set as full as its room allows, each caller accepted closes the
// connection idle longest, and is served; those within the room stay.
TEST(WaitingConnectionsTest, TheLongestIdleGiveWayToNewCallersWhenTheSetIsFull) {
    constexpr std::size_t kRoom = 4;
    constexpr std::size_t kNew = 2;
    WaitingLoop loop(10min, [] { return kRoom; });
    std::vector<platform::UniqueFd> idle;
    for (std::size_t i = 0; i < kRoom; ++i) {
        idle.push_back(loop.connect());
    }
    // The callers send nothing yet: each stays in the set, which stays full.
    std::vector<platform::UniqueFd> callers;
    for (std::size_t i = 0; i < kNew; ++i) {
        callers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        loop.connectSocket(callers.back().get());
    }
    ASSERT_TRUE(waitForPeerClose(idle[kNew - 1].get())) << "the idle connections did not give way";
    for (std::size_t i = 0; i < kRoom; ++i) {
        EXPECT_EQ(closedByPeer(idle[i].get()), i < kNew) << "idle connection " << i;
    }
    for (const platform::UniqueFd& caller : callers) {
        ASSERT_EQ(::send(caller.get(), "G", 1, MSG_NOSIGNAL), 1);
    }
    ASSERT_TRUE(eventually([&] { return loop.readyCount() == kNew; }));
    for (std::size_t i = kNew; i < kRoom; ++i) {
        EXPECT_FALSE(closedByPeer(idle[i].get())) << "idle connection " << i;
    }
}

// The room is the descriptor limit less a reserve for the rest of the
// program, never less than half a low limit, and at least one.
TEST(WaitingConnectionsTest, RoomLeavesAReserveOfDescriptors) {
    struct Case {
        std::uint64_t limit;
        std::size_t room;
    };
    const std::vector<Case> cases = {
        {1024, 1024 - DescriptorRoom::kReserve},
        {524288, 524288 - DescriptorRoom::kReserve},
        {2 * DescriptorRoom::kReserve, DescriptorRoom::kReserve},
        {300, 150},
        {101, 51},
        {1, 1},
        {0, 1},
        {std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::size_t>::max() - DescriptorRoom::kReserve},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DescriptorRoom::forLimit(c.limit), c.room) << c.limit;
    }
}

// With no descriptor left, each caller accepted closes the connection idle
// longest, and is served.
TEST(WaitingConnectionsTest, TheLongestIdleGiveWayToNewCallersWhenDescriptorsRunOut) {
    constexpr int kIdle = 8;
    constexpr int kNew = 3;
    WaitingLoop loop(10min);
    std::vector<platform::UniqueFd> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(loop.connect());
    }
    // The callers' sockets are made first: once the limit is down, only the
    // loop's accepts need a descriptor.
    std::vector<platform::UniqueFd> callers;
    for (int i = 0; i < kNew; ++i) {
        callers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    // No descriptor number is left free below the limit: an accept finds one
    // only where a connection was closed.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(callers.back().get() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    std::vector<platform::UniqueFd> holes;
    for (int fd; (fd = ::dup(callers.back().get())) >= 0;) {
        holes.emplace_back(fd);
    }
    for (const platform::UniqueFd& caller : callers) {
        loop.connectSocket(caller.get());
    }
    const bool oldestGone = eventually([&] { return closedByPeer(idle[kNew - 1].get()); });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    holes.clear();
    ASSERT_TRUE(oldestGone) << "the idle connections did not give way";

    for (int i = 0; i < kIdle; ++i) {
        EXPECT_EQ(closedByPeer(idle[i].get()), i < kNew) << "idle connection " << i;
    }
    for (const platform::UniqueFd& caller : callers) {
        ASSERT_EQ(::send(caller.get(), "G", 1, MSG_NOSIGNAL), 1);
    }
    EXPECT_TRUE(eventually([&] { return loop.readyCount() == kNew; }));
}

// Connections waiting for a request hold no worker: far more than the server
// has workers, each allowed to wait far longer than the test runs, whether
// they never sent a byte or wait after an answer for their next request.
// Callers are answered ten times in a row, none of the waiting connections is
// closed to make room, those kept open carry their next request, and the
// stop closes them all.
TEST(WaitingConnectionsTest, HoldNoWorkerOfTheServerAndAllCloseAtItsStop) {
    constexpr int kSilent = 500;
    constexpr int kKeptOpen = 64;
    // Both ends of each connection are this process's.
    const DescriptorLimit limit(2 * (kSilent + kKeptOpen) + 256);
    ASSERT_TRUE(limit.reached()) << "too few descriptors allowed for the test";
    ServerHarness::Options options;
    options.connectionIdleLimit = std::chrono::minutes(10);
    ServerHarness harness(options);
    const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    SilentConnections silent(harness.port(), kSilent, false);
    std::vector<std::unique_ptr<RawConnection>> keptOpen;
    for (int i = 0; i < kKeptOpen; ++i) {
        keptOpen.push_back(std::make_unique<RawConnection>(harness.port()));
        keptOpen.back()->setReceiveTimeout(kPollDeadline);
        keptOpen.back()->send(health);
        ASSERT_EQ(keptOpen.back()->readAnswer().status, 200) << "kept-open connection " << i;
    }
    ASSERT_TRUE(eventually([&] { return silent.opened() == kSilent; })) << silent.opened();

    for (int i = 0; i < 10; ++i) {
        RawConnection probe(harness.port());
        probe.setReceiveTimeout(kPollDeadline);
        probe.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(probe.readAnswer().status, 200) << "probe " << i << " was not answered";
    }
    EXPECT_EQ(silent.closedByServer(), 0);
    for (const auto& connection : keptOpen) {
        EXPECT_FALSE(connection->closedByServer());
        connection->send(health);
        EXPECT_EQ(connection->readAnswer().status, 200);
    }

    harness.server().stop();
    EXPECT_TRUE(eventually([&] { return silent.closedByServer() == kSilent; })) << silent.closedByServer();
    for (const auto& connection : keptOpen) {
        EXPECT_TRUE(connection->waitForClose(kPollDeadline));
    }
}

}  // namespace
}  // namespace velk::test
