// pins.dat is read whole and refused past a bound, which would lose every PIN
// in it: a store that would write such a file is refused instead, and so is a
// PIN no card takes, leaving the PINs already saved as they were.
#include <cstddef>
#include <string>
#include <vector>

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

    {
        LogCapture log;
        EXPECT_FALSE(PinStore::store("CERT-C", "9999"));
        // A page that keeps asking writes one WARN, not one a request.
        EXPECT_FALSE(PinStore::store("CERT-D", "9999"));
        EXPECT_EQ(log.count("WARN", "PinStore: pins.dat is full (4 MiB)"), 1);
    }
    expectSavedPinsKept();
    EXPECT_EQ(PinStore::get("CERT-C"), std::nullopt);

    // Once a PIN is stored again, a full file is told again.
    document.erase("CERT-FILL");
    writeFileText(PinStore::path(), document.dump(2, ' ', false));
    ASSERT_TRUE(PinStore::store("CERT-C", "9999"));
    writeFileText(PinStore::path(), before_);
    LogCapture log;
    EXPECT_FALSE(PinStore::store("CERT-D", "9999"));
    EXPECT_EQ(log.count("WARN", "PinStore: pins.dat is full (4 MiB)"), 1);
}

// Each member of pins.dat costs its id as written: an id of control
// characters is written six times its size, and no certificate has one.
TEST_F(PinStoreBoundTest, OnlyIdsACertificateCanHaveAreStored) {
    struct Case {
        std::string id;
        bool storable;
    };
    const std::string cyrillic = "\xD0\xB0";  // one character, two bytes
    std::string cyrillic128;
    for (int i = 0; i < 128; ++i) {
        cyrillic128 += cyrillic;
    }
    const std::vector<Case> cases = {
        {"3F2A9C0B7D41E5A8C6B2D9F0E1A7C4B3D2E1F0A9", true},  // a store thumbprint
        {"0:0A1B2C", true},                                  // a token's slot and key id
        {std::string(PinStore::kMaxIdBytes, 'a'), true},
        {cyrillic128, true},
        {"", false},
        {std::string(PinStore::kMaxIdBytes + 1, 'a'), false},
        {std::string(PinStore::kMaxIdBytes, '\x01'), false},
        {"CERT\n1", false},
        {"CERT\x7F", false},
        {"CERT\"1", false},
        {"CERT\\1", false},
        {"CERT\xFF\xFE", false},  // not UTF-8
        {std::string("CERT\0", 5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.id));
        EXPECT_EQ(PinStore::isStorableId(c.id), c.storable);
        EXPECT_EQ(PinStore::store(c.id, "2468"), c.storable);
        EXPECT_EQ(PinStore::get(c.id).has_value(), c.storable);
    }
    EXPECT_EQ(PinStore::get("CERT-A"), kSavedPinA);
    EXPECT_EQ(PinStore::get("CERT-B"), kSavedPinB);
}

}  // namespace
}  // namespace velk::signing
