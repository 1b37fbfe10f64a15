#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/TestOperations.h"
#include "server/HttpServer.h"
#include "server/transport/ConnectionStream.h"
#include "server_http/RawHttp.h"
#include "server_http/ServerHarness.h"
#include "support/FileText.h"
#include "support/PollUntil.h"
#include "support/TricklingRequests.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

// More than the library's own pool on machines of up to 17 cores: its
// default is max(8, cores - 1) workers.
constexpr int kHeldConnections = 16;
// Rounds in which the server, on a busy machine, closed an idle connection
// before the probe had its answer, so that the round shows nothing.
constexpr int kIdleRounds = 10;

std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The server's ends of its open connections, found among this process's
// descriptors: local port the server's, with a peer.
std::vector<int> serverSideSockets(int serverPort) {
    std::vector<int> sockets;
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localLength = sizeof(local);
        socklen_t peerLength = sizeof(peer);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
            sockets.push_back(fd);
        }
    }
    return sockets;
}

template <class Done>
bool eventually(Done done) {
    return pollUntil(done, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

class ServerConnectionTest : public ::testing::Test {
protected:
    ServerConnectionTest() { harness.addSenders({"a"}, "a"); }

    // An answer on a new connection, however long it takes: what held it up
    // is told by what the server did before answering.
    RawAnswer probe() {
        RawConnection connection(harness.port());
        connection.send(get("/api/health"));
        return connection.readAnswer();
    }

    ServerHarness harness;
};

// Browsers keep up to six connections per host open after their requests;
// several browsers or profiles hold more.
TEST_F(ServerConnectionTest, IdleKeptOpenConnectionsDoNotHoldUpOthers) {
    // A server whose workers all wait on idle connections answers the probe
    // only once it has closed one of them.
    int inconclusive = 0;
    for (int round = 0; round < kIdleRounds; ++round) {
        // Opened one at a time, as the server's listen queue is short...
        std::vector<std::unique_ptr<RawConnection>> idle;
        for (int i = 0; i < kHeldConnections; ++i) {
            idle.push_back(std::make_unique<RawConnection>(harness.port()));
            idle.back()->send(get("/api/info"));
            ASSERT_EQ(idle.back()->readAnswer().status, 200);
        }
        // ...then used once more all together, so that they all go idle at
        // nearly the same moment, just before the probe.
        for (const auto& connection : idle) {
            connection->send(get("/api/info"));
        }
        bool allAnswered = true;
        for (const auto& connection : idle) {
            allAnswered = connection->readAnswer().status == 200 && allAnswered;
        }
        ASSERT_EQ(probe().status, 200);
        const bool noneClosed = std::none_of(
            idle.begin(), idle.end(), [](const auto& connection) { return connection->closedByServer(); });
        if (allAnswered && noneClosed) {
            return;
        }
        ++inconclusive;
    }
    ADD_FAILURE() << "in each of " << inconclusive
                  << " rounds the probe was answered only after an idle connection had been closed";
}

TEST_F(ServerConnectionTest, RequestsInProgressDoNotHoldUpOthers) {
    gate().reset();
    std::vector<std::unique_ptr<RawConnection>> running;
    for (int i = 0; i < kHeldConnections; ++i) {
        running.push_back(std::make_unique<RawConnection>(harness.port()));
        running.back()->send(
            "POST /api/v1/operations/" + std::string(kGateOp) +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velk-Sender-Id: a\r\nContent-Length: 2\r\n\r\n{}");
    }
    ASSERT_TRUE(gate().waitForArrivals(1)) << "the run never reached the gate";
    const RawAnswer answer = probe();
    EXPECT_EQ(gate().passedUnopened(), 0) << "the probe was answered only once held runs had given up";
    gate().open();
    EXPECT_EQ(answer.status, 200);
    for (const auto& connection : running) {
        EXPECT_EQ(connection->readAnswer().status, 200);
    }
}

// Idle connections are closed soon, so that shut-down does not wait on them:
// the server says so, and does it.
TEST_F(ServerConnectionTest, KeptOpenConnectionsIdleOnlyBriefly) {
    RawConnection connection(harness.port());
    connection.send(get("/api/health"));
    const RawAnswer answer = connection.readAnswer();
    ASSERT_EQ(answer.status, 200);
    const std::string keepAlive = answer.header("keep-alive");
    ASSERT_TRUE(keepAlive.starts_with("timeout=")) << keepAlive;
    const int seconds = std::stoi(keepAlive.substr(8));
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, 2);
    EXPECT_TRUE(connection.waitForClose(60s)) << "the server kept an idle connection open";
}

// The library writes an answer's head and body apart: with Nagle's algorithm
// on, every later answer on a kept-open connection waits for a delayed ACK.
TEST_F(ServerConnectionTest, AnswersAreNotDelayedByNagle) {
    RawConnection connection(harness.port());
    connection.send(get("/api/health"));
    ASSERT_EQ(connection.readAnswer().status, 200);

    const std::vector<int> sockets = serverSideSockets(harness.port());
    ASSERT_FALSE(sockets.empty());
    for (const int fd : sockets) {
        int noDelay = 0;
        socklen_t length = sizeof(noDelay);
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0) << "socket " << fd;
    }
}

// However steadily its bytes come, each well within any wait for the next, a
// request that has not arrived whole in its time is closed: its head within
// one limit, the whole of it within another. The cases run side by side.
TEST(SlowRequestTest, IsClosedOnceItsTimeIsUp) {
    struct Case {
        const char* name;
        const char* atOnce;
        const char* trickled;
    };
    const Case cases[] = {
        {"request line", "", "GET /api/info?q=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"headers", "GET /api/info HTTP/1.1\r\n", "Host: 127.0.0.1\r\nX-Slow: "},
        {"body of a route", "POST /api/pick-file HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "{"},
        {"chunked body",
         "POST /api/v1/operations/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n", "{"},
        {"body without a length", "POST /api/pick-folder HTTP/1.1\r\n\r\n", "{"},
        {"body of a delete", "DELETE /api/submissions/x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "{"},
    };
    ServerHarness::Options options;
    options.requestHeadLimit = std::chrono::milliseconds(500);
    options.requestLimit = std::chrono::milliseconds(1000);
    ServerHarness harness(options);
    std::vector<std::unique_ptr<TricklingRequests>> peers;
    for (const Case& c : cases) {
        TricklingRequests::Options slow;
        slow.connections = 1;
        slow.interval = std::chrono::milliseconds(100);
        slow.atOnce = c.atOnce;
        slow.trickled = c.trickled;
        peers.push_back(std::make_unique<TricklingRequests>(harness.port(), slow));
    }
    eventually([&] {
        return std::all_of(peers.begin(), peers.end(),
                           [](const auto& peer) { return peer->closedByServer() == 1; });
    });
    for (std::size_t i = 0; i < peers.size(); ++i) {
        EXPECT_EQ(peers[i]->closedByServer(), 1) << cases[i].name << ": still open";
        EXPECT_EQ(peers[i]->opened(), 1) << cases[i].name;
    }
}

// A request's head is bounded in bytes as well as in time: one as large as
// clients send is answered, one past the bound is refused and its connection
// closed, however fast its header lines come, so that a local program cannot
// have the server keep gigabytes of them.
TEST(LargeRequestHeadTest, IsRefusedPastItsBound) {
    struct Case {
        const char* name;
        std::size_t headerBytes;  // of header lines besides Host and Connection
        bool answered;
    };
    constexpr std::size_t kBound = server::transport::ConnectionStream::kMaxHeadBytes;
    const Case cases[] = {
        {"a large head within the bound", kBound / 2, true},
        {"just past the bound", kBound, false},
        {"many times the bound", 64 * kBound, false},
    };
    ServerHarness harness;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        for (int i = 0; request.size() < c.headerBytes; ++i) {
            request += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
        }
        request += "\r\n";
        RawConnection connection(harness.port());
        connection.setReceiveTimeout(kPollDeadline);
        // Sent beside the reading: the server may refuse before it is all sent.
        std::thread sender([&] { connection.send(request); });
        const RawAnswer answer = connection.readAnswer();
        connection.shutdown();
        sender.join();
        if (c.answered) {
            EXPECT_EQ(answer.status, 200) << answer.body;
        } else {
            // The refusal, unless the close came first and the system dropped it.
            EXPECT_TRUE(answer.status == 400 || answer.status == 0) << answer.status << " " << answer.body;
        }
    }
}

// A chunked body's size line that never ends, which the library would keep
// whole however long it grew: the server stops taking its bytes at the
// request's bound (the body's and a quarter), far short of what the program
// sends, and refuses the request.
TEST(EndlessChunkSizeLineTest, IsCutOffAtTheRequestsBound) {
    constexpr std::size_t kBound = server::HttpServer::kMaxBodyBytes + server::HttpServer::kMaxBodyBytes / 4;
    // Past the bound by more than any buffers of the system's between the
    // two ends hold.
    constexpr std::size_t kSent = 6 * server::HttpServer::kMaxBodyBytes;
    ServerHarness harness;
    RawConnection connection(harness.port());
    connection.send(
        "POST /api/pick-folder HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string zeros(1 << 20, '0');
    std::size_t taken = 0;
    while (taken < kSent) {
        const std::size_t part = connection.send(zeros);
        taken += part;
        if (part < zeros.size()) {
            break;
        }
    }
    EXPECT_LT(taken, kSent) << "the server took every byte of the line";
    EXPECT_GE(taken, kBound) << "the server closed before the bound";
    // The refusal, unless the close came first and the system dropped it.
    connection.setReceiveTimeout(kPollDeadline);
    const RawAnswer answer = connection.readAnswer();
    EXPECT_TRUE(answer.status == 400 || answer.status == 0) << answer.status << " " << answer.body;
}

// Requests a program sends together, without waiting for each answer, are
// each answered in turn.
TEST(PipelinedRequestsTest, AreEachAnswered) {
    ServerHarness harness;
    RawConnection connection(harness.port());
    connection.setReceiveTimeout(kPollDeadline);
    connection.send(
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "POST /api/pick-file HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"
        "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answers = connection.readToEnd();
    EXPECT_EQ(occurrences(answers, "HTTP/1.1 200 OK\r\n"), 3) << answers;
    EXPECT_NE(answers.find("agentVersion"), std::string::npos) << answers;
}

}  // namespace
}  // namespace velk::test
