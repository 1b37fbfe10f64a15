#include "server/transport/ConnectionRegistry.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/UniqueFd.h"

namespace velk::test {
namespace {

using server::transport::ConnectionRegistry;

// A connected pair of sockets: the server's end, registered, and the peer's.
struct Pair {
    Pair() {
        std::array<int, 2> fds{};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
        server = platform::UniqueFd(fds[0]);
        peer = platform::UniqueFd(fds[1]);
    }
    // True when the server's end has been shut down: the peer reads its end.
    bool cut() const {
        char byte = 0;
        return ::recv(peer.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }
    platform::UniqueFd server;
    platform::UniqueFd peer;
};

// A registered connection to a peer that has sent `bytes` of its request,
// waiting on it when `waiting`.
struct Registered {
    Registered(ConnectionRegistry& registry, std::size_t bytes, bool waiting)
        : connection(registry, pair.server.get()) {
        connection.awaitRequest();
        connection.received(bytes);
        if (waiting) {
            EXPECT_TRUE(connection.beginWait());
        }
    }
    Pair pair;
    ConnectionRegistry::Connection connection;
};

std::vector<bool> cutOnes(const std::vector<std::unique_ptr<Registered>>& connections) {
    std::vector<bool> cut;
    for (const auto& c : connections) {
        cut.push_back(c->pair.cut());
    }
    return cut;
}

// For each caller waiting for a worker one waiting connection is cut, never
// one being served nor one whose peer has not begun its request: the one
// whose peer sent least of its request, the one awaited first among equals.
TEST(ConnectionRegistryTest, CutsAWaitingConnectionForEachCallerWaitingForAWorker) {
    ConnectionRegistry registry;
    std::vector<std::unique_ptr<Registered>> connections;
    connections.push_back(std::make_unique<Registered>(registry, 5, false));  // being served
    connections.push_back(std::make_unique<Registered>(registry, 9, true));
    connections.push_back(std::make_unique<Registered>(registry, 3, true));  // awaited before the next
    connections.push_back(std::make_unique<Registered>(registry, 3, true));
    connections.push_back(std::make_unique<Registered>(registry, 0, true));  // not begun
    EXPECT_EQ(registry.waitingCount(), 4u);

    registry.setUnserved(1);
    EXPECT_EQ(cutOnes(connections), (std::vector<bool>{false, false, true, false, false}));
    registry.setUnserved(1);  // told again before the freed worker took the caller
    EXPECT_EQ(cutOnes(connections), (std::vector<bool>{false, false, true, false, false}));
    EXPECT_FALSE(connections[2]->connection.beginWait()) << "a cut connection waits no longer";
    registry.setUnserved(5);
    EXPECT_EQ(cutOnes(connections), (std::vector<bool>{false, true, true, true, false}));
    EXPECT_EQ(registry.waitingCount(), 1u);
}

// Callers that came while no connection waited yet (a burst of slow
// connections took every worker) have room made by the next to wait that
// has begun its request.
TEST(ConnectionRegistryTest, TheNextConnectionToWaitMakesRoomForCallersAlreadyWaiting) {
    ConnectionRegistry registry;
    std::vector<std::unique_ptr<Registered>> connections;
    connections.push_back(std::make_unique<Registered>(registry, 0, false));
    connections.push_back(std::make_unique<Registered>(registry, 5, false));
    connections.push_back(std::make_unique<Registered>(registry, 2, false));
    registry.setUnserved(1);
    EXPECT_EQ(cutOnes(connections), (std::vector<bool>{false, false, false}));

    EXPECT_TRUE(connections[0]->connection.beginWait()) << "a connection not begun was cut";
    EXPECT_FALSE(connections[1]->connection.beginWait());
    EXPECT_TRUE(connections[2]->connection.beginWait()) << "room was made twice for one caller";
    EXPECT_EQ(cutOnes(connections), (std::vector<bool>{false, true, false}));
    connections[2]->connection.endWait();

    connections.erase(connections.begin() + 1);  // its worker takes the caller
    registry.setUnserved(0);
    EXPECT_TRUE(connections[1]->connection.beginWait());
    EXPECT_EQ(cutOnes(connections), (std::vector<bool>{false, false}));
}

// The stop cuts every waiting connection, and one being served waits no
// longer once it is done.
TEST(ConnectionRegistryTest, StopCutsEveryWaitingConnectionAndRefusesLaterWaits) {
    ConnectionRegistry registry;
    Registered waiting(registry, 0, true);
    Registered served(registry, 5, false);
    registry.stop();
    EXPECT_TRUE(waiting.pair.cut());
    EXPECT_FALSE(served.pair.cut());
    EXPECT_FALSE(served.connection.beginWait());
}

// A connection that has gone is never cut, even when its descriptor number
// now belongs to another socket.
TEST(ConnectionRegistryTest, NeverCutsADescriptorWhoseConnectionHasGone) {
    ConnectionRegistry registry;
    auto gone = std::make_unique<Registered>(registry, 1, true);
    const int number = gone->pair.server.get();
    gone.reset();  // the connection ends while it waits, then its socket is closed

    Pair reused;
    platform::UniqueFd atSameNumber;
    if (reused.server.get() == number) {
        atSameNumber = std::move(reused.server);
    } else {
        ASSERT_EQ(::dup2(reused.server.get(), number), number);
        atSameNumber = platform::UniqueFd(number);
        reused.server.reset();
    }
    registry.setUnserved(1);
    registry.stop();
    char byte = 0;
    EXPECT_EQ(::send(atSameNumber.get(), "x", 1, MSG_NOSIGNAL), 1) << "the reused socket was shut down";
    EXPECT_EQ(::recv(reused.peer.get(), &byte, 1, MSG_DONTWAIT), 1);
}

}  // namespace
}  // namespace velk::test
