// PIN saves beside the health probe: 40 pages post PINs at once, each again as
// soon as it is answered, on a pins.dat full to its 4 MiB bound, while one
// client asks /api/health one request after the other. Two kinds of save:
// made-up ids, refused once the signer's list (a card driver answering in
// 1 ms) shows they are no certificate's, and ids of listed certificates, for
// which made-up ids give way. The server is the real one of app/server, built
// as the server tests build it. The floor is the slowest atomic write of the
// full file while such writes follow one another for as long as a round (as
// the saves' writes do), measured just before each round: no save should wait
// for much more than the write under way and its own, and the health probe
// for hardly more than one. Best of three rounds, so that a neighbour's load
// hits the measurement less.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchReport.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/AtomicFile.h"
#include "server_http/ServerHarness.h"
#include "support/FileText.h"
#include "support/MadeUpPinsPage.h"

namespace {

using Clock = std::chrono::steady_clock;
using velk::bench::printRow;
using velk::signing::PinStore;

constexpr int kPages = 40;
constexpr int kRounds = 3;

std::chrono::milliseconds roundLength() {
    const char* text = std::getenv("VELK_BENCH_MS");
    return std::chrono::milliseconds(text != nullptr ? std::atoi(text) : 1500);
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string listedId(int page) {
    return "0:C0DE" + std::to_string(1000 + page);
}

// The slowest of atomic writes of the file's text beside it, one after the
// other for as long as a round.
double slowestWriteMs(const std::string& text) {
    const std::string scratch = PinStore::path() + ".bench";
    double slowest = 0;
    for (const auto end = Clock::now() + roundLength(); Clock::now() < end;) {
        const auto start = Clock::now();
        if (velk::platform::writeSmallFileAtomically(scratch, text) != 0) {
            std::fprintf(stderr, "the scratch copy of pins.dat could not be written\n");
            std::exit(1);
        }
        slowest = std::max(slowest, millisecondsSince(start));
    }
    return slowest;
}

struct Round {
    double slowestSaveMs = 0;
    double slowestHealthMs = 0;
    long saves = 0;
    long failures = 0;
    // Connections the server closed without an answer: with more callers
    // than workers it cuts those that wait for the rest of a request.
    long cut = 0;
};

// One round: the pages post for the round's length while health is asked.
Round runRound(int port, bool listedIds) {
    Round round;
    std::atomic<bool> done{false};
    std::atomic<long> saves{0};
    std::atomic<long> failures{0};
    std::atomic<long> cut{0};
    std::vector<double> slowest(kPages, 0.0);
    std::vector<std::thread> pages;
    for (int page = 0; page < kPages; ++page) {
        pages.emplace_back([&, page] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(60);
            const std::string path = "/api/certificates/" +
                                     (listedIds ? listedId(page) : "made-up-" + std::to_string(page)) +
                                     "/pin";
            while (!done) {
                const auto start = Clock::now();
                const auto answer = client.Post(path, R"({"pin":"0000"})", "application/json");
                slowest[page] = std::max(slowest[page], millisecondsSince(start));
                const int expected = listedIds ? 204 : 500;
                if (!answer) {
                    ++cut;
                } else if (answer->status != expected) {
                    std::fprintf(stderr, "a save was answered %d %s\n", answer->status, answer->body.c_str());
                    ++failures;
                }
                ++saves;
            }
        });
    }
    httplib::Client health("127.0.0.1", port);
    health.set_read_timeout(60);
    const auto end = Clock::now() + roundLength();
    while (Clock::now() < end) {
        const auto start = Clock::now();
        const auto answer = health.Get("/api/health");
        round.slowestHealthMs = std::max(round.slowestHealthMs, millisecondsSince(start));
        if (!answer || answer->status != 200) {
            std::fprintf(
                stderr, "health was answered %s\n",
                answer ? std::to_string(answer->status).c_str() : httplib::to_string(answer.error()).c_str());
            ++failures;
        }
    }
    done = true;
    for (std::thread& page : pages) {
        page.join();
    }
    round.slowestSaveMs = *std::max_element(slowest.begin(), slowest.end());
    round.saves = saves;
    round.failures = failures;
    round.cut = cut;
    return round;
}

}  // namespace

int main() {
    velk::test::ServerHarness agent;
    // The signer as a card driver that answers in a millisecond lists the
    // certificates of the listed ids.
    PinStore::setListedIds([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<std::string> ids;
        for (int page = 0; page < kPages; ++page) {
            ids.push_back(listedId(page));
        }
        return ids;
    });

    for (const bool listedIds : {false, true}) {
        // Full to the last byte with small made-up ids, as a page leaves it.
        velk::test::writeFileText(PinStore::path(), "{\n  \"0:C0FFEE\": \"QUFBQQ==\"\n}");
        const std::string error = velk::test::MadeUpPinsPage::fillWithSmallIds(PinStore::path());
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const std::string text = velk::test::readFileText(PinStore::path());
        // Each measurement beside the writes just before its round: the disk
        // is shared, and its pace changes.
        double saveRatio = 0;
        double healthRatio = 0;
        Round best;
        double bestSaveFloor = 0;
        double bestHealthFloor = 0;
        for (int i = 0; i < kRounds; ++i) {
            const double writeMs = slowestWriteMs(text);
            const Round round = runRound(agent.port(), listedIds);
            std::printf(
                "round %d (%s): %ld saves, %ld wrongly answered, %ld cut unanswered, slowest save "
                "%.1f ms, slowest health %.1f ms, slowest write %.1f ms\n",
                i, listedIds ? "listed ids" : "made-up ids", round.saves, round.failures, round.cut,
                round.slowestSaveMs, round.slowestHealthMs, writeMs);
            if (round.failures > 0) {
                return 1;
            }
            if (i == 0 || round.slowestSaveMs / writeMs < saveRatio) {
                saveRatio = round.slowestSaveMs / writeMs;
                best.slowestSaveMs = round.slowestSaveMs;
                bestSaveFloor = writeMs;
            }
            if (i == 0 || round.slowestHealthMs / writeMs < healthRatio) {
                healthRatio = round.slowestHealthMs / writeMs;
                best.slowestHealthMs = round.slowestHealthMs;
                bestHealthFloor = writeMs;
            }
        }
        const std::string kind = listedIds ? "listed certificates' ids" : "made-up ids";
        printRow("pins: slowest of 40 PIN saves at once (" + kind + ", full file) vs slowest write of it",
                 best.slowestSaveMs, bestSaveFloor, "ms", "<= 4");
        printRow("pins: slowest /api/health beside them vs slowest write of pins.dat", best.slowestHealthMs,
                 bestHealthFloor, "ms", "<= 3");
    }
    PinStore::setListedIds({});
    return 0;
}
