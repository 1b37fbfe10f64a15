// Many PIN saves and removals through the local API at once, as pages and the
// web application send them: saves that arrive together share writes of
// pins.dat, and still each one lands as if it had been alone. Also run under
// ThreadSanitizer.
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/signing/pins/ListingRecordingSigner.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/AtomicFile.h"
#include "server_http/ServerHarness.h"
#include "support/FileText.h"
#include "support/ListingSigner.h"
#include "support/MadeUpPinsPage.h"

namespace velk::test {
namespace {

using signing::PinStore;

// No more requests at once than the server has workers (32): past that, the
// server may cut a connection whose body is still on its way, which is its
// own matter, not the PIN store's.
constexpr int kSaves = 26;
constexpr int kRemovals = 4;

std::string savedId(int i) {
    return "0:5A" + std::to_string(1000 + i);
}
std::string savedPin(int i) {
    return "pin-" + std::to_string(i);
}
std::string removedId(int i) {
    return "0:DE" + std::to_string(1000 + i);
}

struct FileCase {
    const char* name;
    // pins.dat as the saves find it (the earlier entries are in it already),
    // and the signer, when there is one, kept for the test.
    std::function<std::unique_ptr<signing::ListingRecordingSigner>()> prepare;
};

std::unique_ptr<signing::ListingRecordingSigner> listingTheSavesInAFullFile() {
    EXPECT_EQ(MadeUpPinsPage::fillWithSmallIds(PinStore::path()), "");
    std::vector<std::string> ids;
    for (int i = 0; i < kSaves; ++i) {
        ids.push_back(savedId(i));
    }
    auto signer = std::make_unique<signing::ListingRecordingSigner>(std::make_unique<ListingSigner>(ids));
    PinStore::setListedIds([ids] { return ids; });
    // As the main window lists them.
    signer->listCertificates();
    return signer;
}

void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

class PinSaveConcurrencyTest : public testing::TestWithParam<FileCase> {
protected:
    void TearDown() override {
        PinStore::setListedIds({});
        signer_.reset();
    }

    std::string pinPath(const std::string& id) const { return "/api/certificates/" + id + "/pin"; }

    ServerHarness harness_;
    std::unique_ptr<signing::ListingRecordingSigner> signer_;
};

TEST_P(PinSaveConcurrencyTest, EverySaveAndRemovalLandsAndTheFileStaysWhole) {
    // A person's PIN, and PINs the saves' removals take away.
    ASSERT_TRUE(PinStore::storeChosen("0:CAFE", "person"));
    for (int i = 0; i < kRemovals; ++i) {
        ASSERT_TRUE(PinStore::store(removedId(i), "gone"));
    }
    signer_ = GetParam().prepare();
    ASSERT_FALSE(HasFatalFailure());

    std::latch go(kSaves + kRemovals);
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    const auto request = [&](const std::function<Answer()>& send, int expected) {
        go.arrive_and_wait();
        const Answer answer = send();
        if (answer.status != expected) {
            std::lock_guard lock(failuresMutex);
            failures.push_back(std::to_string(answer.status) + " " + answer.body);
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < kSaves; ++i) {
        clients.emplace_back(
            request,
            [this, i] {
                return harness_.post(pinPath(savedId(i)), nlohmann::json{{"pin", savedPin(i)}}.dump());
            },
            204);
    }
    for (int i = 0; i < kRemovals; ++i) {
        clients.emplace_back(
            request, [this, i] { return harness_.del(pinPath(removedId(i))); }, 204);
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_TRUE(failures.empty()) << failures.front();

    const std::string text = readFileText(PinStore::path());
    EXPECT_LE(text.size(), platform::kMaxSmallFileBytes);
    const nlohmann::json file = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(file.is_object());
    for (int i = 0; i < kSaves; ++i) {
        EXPECT_EQ(PinStore::get(savedId(i)), savedPin(i)) << i;
    }
    for (int i = 0; i < kRemovals; ++i) {
        EXPECT_FALSE(file.contains(removedId(i))) << i;
    }
    EXPECT_EQ(PinStore::get("0:CAFE"), "person");
}

INSTANTIATE_TEST_SUITE_P(File, PinSaveConcurrencyTest,
                         testing::Values(FileCase{"WithRoom", [] { return nullptr; }},
                                         // A page has filled it with small made-up ids; the signer
                                         // lists the saves' certificates (a listing showed them
                                         // before), so the page's ids give way.
                                         FileCase{"FullOfMadeUpIds", listingTheSavesInAFullFile}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::test
