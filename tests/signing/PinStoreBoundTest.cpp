// pins.dat is read whole and refused past a bound, which would lose every PIN
// in it: a store that would write such a file is refused instead, and so is a
// PIN no card takes, leaving the PINs already saved as they were.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/signing/PinStore.h"
#include "platform/AtomicFile.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace velk::signing {
namespace {

using test::LogCapture;
using test::readFileText;
using test::writeFileText;

constexpr const char* kSavedPinA = "1234";
constexpr const char* kSavedPinB = "пин-5678";

class PinStoreBoundTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(PinStore::store("CERT-A", kSavedPinA));
        ASSERT_TRUE(PinStore::store("CERT-B", kSavedPinB));
        before_ = readFileText(PinStore::path());
    }

    // The file as the user's earlier stores left it, every PIN in it readable.
    void expectSavedPinsKept() const {
        EXPECT_EQ(readFileText(PinStore::path()), before_);
        LogCapture log;
        EXPECT_EQ(PinStore::get("CERT-A"), kSavedPinA);
        EXPECT_EQ(PinStore::get("CERT-B"), kSavedPinB);
        EXPECT_EQ(log.count("WARN", "Corrupt pins.dat"), 0);
    }

    test::IsolatedHome home_;
    std::string before_;
};

TEST_F(PinStoreBoundTest, APinLongerThanAnyCardTakesIsRefused) {
    for (const std::size_t size : {PinStore::kMaxPinBytes + 1, std::size_t{3'200'000}}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(PinStore::store("CERT-C", std::string(size, '7')));
        expectSavedPinsKept();
        EXPECT_EQ(PinStore::get("CERT-C"), std::nullopt);
    }
    const std::string longest(PinStore::kMaxPinBytes, '7');
    ASSERT_TRUE(PinStore::store("CERT-C", longest));
    EXPECT_EQ(PinStore::get("CERT-C"), longest);
}

// Other certificates' entries fill the file to exactly the bound its reader
// keeps: one more entry would pass it.
TEST_F(PinStoreBoundTest, AStoreThatWouldPassTheFileBoundIsRefused) {
    nlohmann::json document = nlohmann::json::parse(before_);
    document["CERT-FILL"] = "";
    const std::size_t filled = document.dump(2, ' ', false).size();
    ASSERT_LT(filled, platform::kMaxSmallFileBytes);
    document["CERT-FILL"] = std::string(platform::kMaxSmallFileBytes - filled, 'A');
    before_ = document.dump(2, ' ', false);
    ASSERT_EQ(before_.size(), platform::kMaxSmallFileBytes);
    writeFileText(PinStore::path(), before_);
    expectSavedPinsKept();

    EXPECT_FALSE(PinStore::store("CERT-C", "9999"));
    expectSavedPinsKept();
    EXPECT_EQ(PinStore::get("CERT-C"), std::nullopt);
}

}  // namespace
}  // namespace velk::signing
