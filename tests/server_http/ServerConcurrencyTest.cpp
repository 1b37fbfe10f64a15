#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/TestOperations.h"
#include "server_http/RawHttp.h"
#include "server_http/ServerHarness.h"
#include "support/PollUntil.h"
#include "support/TokenMinter.h"
#include "support/TricklingRequests.h"

namespace velk::test {
namespace {

// Twice the server's workers.
constexpr int kSlowConnections = 64;
// Longer than any test waits: only the server's freeing of workers can let
// another caller through.
constexpr std::chrono::minutes kNoTimeLimit{10};

// An answer on a new connection to the server at port, or status 0 when none
// comes within the generous deadline.
RawAnswer askOnce(int port, const std::string& path) {
    RawConnection connection(port);
    connection.setReceiveTimeout(kPollDeadline);
    connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return connection.readAnswer();
}

// A local program that keeps more slow connections open than the server has
// workers, opening a new one whenever one closes, holds up neither the
// routes nor the runs in progress, which are never closed to make room.
TEST(SlowConnectionsTest, HoldUpNeitherTheRoutesNorRunsInProgress) {
    ServerHarness::Options options;
    options.requestHeadLimit = kNoTimeLimit;
    options.requestLimit = kNoTimeLimit;
    ServerHarness harness(options);
    harness.addSenders({"a"}, "a");
    gate().reset();
    constexpr int kRuns = 4;
    std::vector<std::unique_ptr<RawConnection>> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(std::make_unique<RawConnection>(harness.port()));
        runs.back()->setReceiveTimeout(kPollDeadline);
        runs.back()->send(
            "POST /api/v1/operations/" + std::string(kGateOp) +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velk-Sender-Id: a\r\nContent-Length: 2\r\n\r\n{}");
    }
    ASSERT_TRUE(gate().waitForArrivals(1)) << "no run reached the gate";

    TricklingRequests::Options slow;
    slow.connections = kSlowConnections;
    slow.reopen = true;
    TricklingRequests peers(harness.port(), slow);
    // Under way: as many again as there are workers would be waiting for one.
    ASSERT_TRUE(
        pollUntil([&] { return peers.opened() >= kSlowConnections && peers.sent() >= kSlowConnections; },
                  [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
        << peers.opened() << " slow connections opened";

    for (const char* path : {"/api/health", "/api/info", "/api/operations"}) {
        EXPECT_EQ(askOnce(harness.port(), path).status, 200) << path;
    }
    EXPECT_EQ(gate().passedUnopened(), 0) << "answered only once the runs had given up";
    gate().open();
    for (const auto& run : runs) {
        EXPECT_EQ(run->readAnswer().status, 200);
    }
}

// Runs for two senders over HTTP and settings changes from a third thread:
// each run answers with its own sender's session.
TEST(ServerConcurrencyTest, ConcurrentRunsForTwoSenders) {
    ServerHarness harness;
    harness.addSenders({"a", "b"}, "a");
    gate().reset();
    gate().open();
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; !done; ++i) {
            auto sender = testSender("b");
            sender.signerEmail = std::to_string(i);
            harness.settings().upsertSender(sender);
            harness.engine().setPin("CERT-b", std::to_string(i));
        }
    });
    auto runner = [&](const std::string& id) {
        for (int i = 0; i < 20; ++i) {
            const Answer answer =
                harness.post(std::string("/api/v1/operations/") + kGateOp, "{}", {{"X-Velk-Sender-Id", id}});
            ASSERT_EQ(answer.status, 200) << answer.body;
            EXPECT_EQ(answer.json().at("metadata").at("identity"),
                      "EIK-" + id + "|5|CERT-" + id + "|KEY-" + id);
        }
    };
    std::thread runA(runner, "a");
    std::thread runB(runner, "b");
    runA.join();
    runB.join();
    done = true;
    changer.join();
    EXPECT_EQ(gate().maxInside(), 1);
}

// One token presented by several requests at once passes exactly once.
TEST(ServerConcurrencyTest, ARacedTokenPassesOnce) {
    ServerHarness harness;
    harness.addSenders({"a"}, "a");
    TokenMinter minter;
    harness.settings().setCloud(true, minter.publicKeyPem(), "velk-cloud");
    const std::string token = "Bearer " + minter.mint({{"iss", "velk-cloud"},
                                                       {"exp", harness.wallSeconds + 60},
                                                       {"typeId", kTokenEchoOp},
                                                       {"jti", "raced"}});
    constexpr int kRequests = 8;
    std::atomic<int> passed{0};
    std::atomic<int> replays{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&] {
            const Answer answer = harness.post(std::string("/api/v1/operations/") + kTokenEchoOp, "{}",
                                               {{"Authorization", token}});
            if (answer.status == 200) {
                ++passed;
            } else if (answer.status == 401 && answer.error() == "Submission token already used (replay)") {
                ++replays;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(replays.load(), kRequests - 1);
}

}  // namespace
}  // namespace velk::test
