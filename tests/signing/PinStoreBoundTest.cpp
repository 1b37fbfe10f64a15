// pins.dat is read whole and refused past a bound, which would lose every PIN
// in it: a store that would write such a file is refused instead, and so is a
// PIN no card takes, leaving the PINs already saved as they were.
#include <cstddef>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/signing/pins/PinStore.h"
#include "platform/AtomicFile.h"
#include "support/ChildProcess.h"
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

// Whether a store fits is known before anything is written, also for entries
// the file writer escapes or that are no text (a file edited by hand, or
// written in another layout): a store that fills the file to its last byte is
// taken, and the file is written as the JSON library writes it; one byte more
// is refused and the file stays.
TEST(PinFileSize, AStoreThatFillsTheFileToItsLastByteIsTakenWhateverTheFileHolds) {
    struct Case {
        const char* name;
        nlohmann::json members;
    };
    const std::vector<Case> cases = {
        {"plain texts", {{"CERT-A", "QUFB"}, {"0:0A1B", "QkJC"}}},
        {"escaped ids and texts", {{"quote\"d", "tab\there"}, {"ctl\u0001", "back\\slash"}}},
        {"other values", {{"n", 5}, {"z", nullptr}, {"list", {1, "two", {{"x", 3}}}}, {"obj", {{"a", {}}}}}},
        {"non-ASCII", {{"Иван", "Петров"}, {"\u00e9", "\u20ac"}}},
    };
    for (const Case& c : cases) {
        for (const std::size_t over : {std::size_t{0}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + (over > 0 ? ", one byte over" : ", to the last byte"));
            test::IsolatedHome home;
            ASSERT_TRUE(PinStore::store("NEW", "1234"));
            const std::string entry = nlohmann::json::parse(readFileText(PinStore::path())).at("NEW");
            nlohmann::json document = c.members;
            document["PAD"] = "";
            document["NEW"] = entry;
            const std::size_t unpadded = document.dump(2, ' ', false).size();
            // Each 'A' of the padding takes one byte as written.
            document["PAD"] = std::string(platform::kMaxSmallFileBytes + over - unpadded, 'A');
            document.erase("NEW");
            // Compact: the size counted is the one the store writes.
            const std::string before = document.dump();
            writeFileText(PinStore::path(), before);

            EXPECT_EQ(PinStore::store("NEW", "1234"), over == 0);
            const std::string after = readFileText(PinStore::path());
            if (over == 0) {
                EXPECT_EQ(after.size(), platform::kMaxSmallFileBytes);
                EXPECT_TRUE(after == nlohmann::json::parse(after).dump(2, ' ', false));
                EXPECT_EQ(PinStore::get("NEW"), "1234");
            } else {
                EXPECT_TRUE(after == before);
            }
        }
    }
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

// What the signer lists when a PIN for kNewListed would pass the bound.
enum class Listing { ThatCertificate, OthersOnly, EveryIdInTheFile, Fails };

struct RoomCase {
    const char* name;
    Listing listing;
    bool saved;
};

void PrintTo(const RoomCase& c, std::ostream* out) {
    *out << c.name;
}

// pins.dat as a page leaves it after posting PINs for made-up ids of the
// longest kind the routes take until one was refused: full to its last byte,
// besides the PINs the user saved for two certificates the signer lists (one
// with an id as long as any) and for a token that is not plugged in now.
class FullPinsFileTest : public testing::Test {
protected:
    static constexpr const char* kListed = "3F2A9C0B7D41E5A8C6B2D9F0E1A7C4B3D2E1F0A9";
    static constexpr const char* kUnplugged = "0:0A1B2C";
    static constexpr const char* kNewListed = "9C0B7D41E5A8C6B2D9F0E1A7C4B3D2E1F0A93F2A";
    static constexpr const char* kMadeUp = "MADE-UP-";
    const std::string kListedLong = "0:" + std::string(PinStore::kMaxIdBytes - 2, 'E');

    void SetUp() override {
        for (const auto& [id, pin] : savedPins()) {
            ASSERT_TRUE(PinStore::store(id, pin));
        }
        // Written as the store writes it, entry by entry: each adds its id,
        // its text and ten bytes. The last one takes what the others leave.
        std::string saved = readFileText(PinStore::path());
        ASSERT_TRUE(saved.ends_with("\n}"));
        savedEntries_ = nlohmann::json::parse(saved);
        full_ = saved.substr(0, saved.size() - 2);
        const std::string text(64, 'A');
        constexpr std::size_t kEntryBytes = PinStore::kMaxIdBytes + 64 + 10;
        const std::size_t entries = (platform::kMaxSmallFileBytes - saved.size()) / kEntryBytes - 1;
        const auto add = [this](const std::string& id, const std::string& value) {
            full_ += ",\n  \"" + id + "\": \"" + value + "\"";
            madeUpIds_.push_back(id);
        };
        for (std::size_t i = 0; i < entries; ++i) {
            add(madeUpId(i), text);
        }
        const std::string last = std::string(kMadeUp) + "LAST";
        add(last, std::string(platform::kMaxSmallFileBytes - full_.size() - 2 - last.size() - 10, 'A'));
        full_ += "\n}";
        ASSERT_EQ(full_.size(), platform::kMaxSmallFileBytes);
        writeFileText(PinStore::path(), full_);
    }

    void TearDown() override { PinStore::setListedIds({}); }

    std::vector<std::pair<std::string, std::string>> savedPins() const {
        return {{kListed, "1234"}, {kListedLong, "пин-5678"}, {kUnplugged, "0000"}};
    }

    static std::string madeUpId(std::size_t i) {
        std::string id = kMadeUp + std::to_string(i) + "-";
        id.resize(PinStore::kMaxIdBytes, 'X');
        return id;
    }

    std::vector<std::string> listedIds(Listing listing) const {
        switch (listing) {
            case Listing::ThatCertificate:
                return {kListed, kListedLong, kNewListed};
            case Listing::OthersOnly:
                return {kListed, kListedLong};
            case Listing::EveryIdInTheFile: {
                std::vector<std::string> ids = madeUpIds_;
                ids.emplace_back(kNewListed);
                for (const auto& [id, text] : savedEntries_.items()) {
                    ids.push_back(id);
                }
                return ids;
            }
            case Listing::Fails:
                break;
        }
        throw std::runtime_error("the token went away");
    }

    test::IsolatedHome home_;
    std::string full_;
    nlohmann::json savedEntries_;  // as the store wrote them
    std::vector<std::string> madeUpIds_;
};

class ListedCertificateRoomTest : public FullPinsFileTest, public testing::WithParamInterface<RoomCase> {};

TEST_P(ListedCertificateRoomTest, OnlyAListedCertificatesPinIsSavedAndMadeUpIdsGiveWayToIt) {
    const RoomCase& c = GetParam();
    int listings = 0;
    PinStore::setListedIds([&] {
        ++listings;
        return listedIds(c.listing);
    });

    LogCapture log;
    EXPECT_EQ(PinStore::store(kNewListed, "2468"), c.saved);
    EXPECT_EQ(listings, 1);
    const std::string after = readFileText(PinStore::path());
    if (!c.saved) {
        EXPECT_TRUE(after == full_);
        EXPECT_EQ(log.count("WARN", "PinStore: pins.dat is full (4 MiB)"), 1);
        return;
    }
    EXPECT_LE(after.size(), platform::kMaxSmallFileBytes);
    EXPECT_EQ(PinStore::get(kNewListed), "2468");
    // The fewest made-up ids went, one or two of the largest; every PIN saved
    // before stays as it was.
    const nlohmann::json kept = nlohmann::json::parse(after);
    for (const auto& [id, text] : savedEntries_.items()) {
        EXPECT_EQ(kept.value(id, nlohmann::json()), text) << id;
    }
    const std::size_t madeUpKept = kept.size() - savedEntries_.size() - 1;
    EXPECT_GE(madeUpIds_.size() - madeUpKept, 1u);
    EXPECT_LE(madeUpIds_.size() - madeUpKept, 2u);
    EXPECT_EQ(log.count("WARN", "ids that neither a person nor a listed certificate backed were removed"), 1);
}

INSTANTIATE_TEST_SUITE_P(Signer, ListedCertificateRoomTest,
                         testing::Values(RoomCase{"ListsTheCertificate", Listing::ThatCertificate, true},
                                         RoomCase{"DoesNotListTheCertificate", Listing::OthersOnly, false},
                                         RoomCase{"ListsEveryIdSoNoneCanGiveWay", Listing::EveryIdInTheFile,
                                                  false},
                                         RoomCase{"CannotList", Listing::Fails, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card reader busy with another call, or one that does not answer, gives
// no list: that tells nothing of what the signer lists, and the certificate of
// the latest listing still finds room (a busy reader's empty answer is no
// empty listing).
TEST_F(FullPinsFileTest, ASignerThatGivesNoListLeavesItsLatestListing) {
    int listings = 0;
    PinStore::setListedIds([&]() -> std::optional<std::vector<std::string>> {
        switch (listings++) {
            case 0:
                return listedIds(Listing::ThatCertificate);
            case 1:
                return std::nullopt;  // busy
            default:
                return listedIds(Listing::Fails);
        }
    });
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(PinStore::store("page-new-" + std::to_string(i), "0000")) << i;
    }
    EXPECT_EQ(listings, 3);
    EXPECT_TRUE(PinStore::store(kNewListed, "2468"));
    EXPECT_EQ(listings, 3);
    EXPECT_EQ(PinStore::get(kNewListed), "2468");
    EXPECT_EQ(log.count("INFO", "PinStore: the signer gave no list for a PIN save"), 1);
}

// Listing may take long (a whole store folder to read, a token busy signing):
// the other calls go on meanwhile, and what they change is kept. In a child,
// so that a store holding its lock fails the test rather than hangs it.
TEST_F(FullPinsFileTest, OtherCallsGoOnWhileTheSignerListsAndWhatTheyChangeIsKept) {
    const std::string removedMeanwhile = madeUpId(9999);
    const test::ChildOutput out = test::runInChildForText([&] {
        bool removed = false;
        PinStore::setListedIds([&] {
            removed = PinStore::remove(removedMeanwhile);
            return std::vector<std::string>{kListed, kListedLong, kNewListed};
        });
        const bool saved = PinStore::store(kNewListed, "2468");
        const nlohmann::json file = nlohmann::json::parse(readFileText(PinStore::path()));
        return nlohmann::json{saved, removed, file.contains(removedMeanwhile), file.size()}.dump();
    });
    ASSERT_EQ(out.end, 0) << out.text;
    // The PIN took the room the removal left: nothing else went.
    const std::size_t entries = savedEntries_.size() + madeUpIds_.size();
    EXPECT_EQ(nlohmann::json::parse(out.text), (nlohmann::json{true, true, false, entries}));
}

// Listing may read a whole store of certificates: it is left for the one
// store that would otherwise be refused.
TEST(ListedCertificateRoom, TheSignerIsAskedOnlyWhenAStoreWouldPassTheBound) {
    test::IsolatedHome home;
    int listings = 0;
    PinStore::setListedIds([&listings] {
        ++listings;
        return std::vector<std::string>{"3F2A9C0B7D41E5A8C6B2D9F0E1A7C4B3D2E1F0A9"};
    });
    for (const auto& [id, pin] :
         {std::pair{"3F2A9C0B7D41E5A8C6B2D9F0E1A7C4B3D2E1F0A9", "1234"}, std::pair{"0:0A1B2C", "0000"}}) {
        ASSERT_TRUE(PinStore::store(id, pin));
        EXPECT_EQ(PinStore::get(id), pin);
        EXPECT_TRUE(PinStore::remove(id));
    }
    PinStore::setListedIds({});
    EXPECT_EQ(listings, 0);
}

}  // namespace
}  // namespace velk::signing
