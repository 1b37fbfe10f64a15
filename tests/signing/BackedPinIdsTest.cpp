// A PIN a person saved, or one of a certificate the signer listed, is never
// pushed out of a full pins.dat by PINs of ids nobody backed: not even when
// those are smaller, and not while its token is unplugged. The backed ids
// outlive the agent in a small file of their own, read as outside input.
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/signing/pins/BackedPinIds.h"
#include "infrastructure/signing/pins/ListingRecordingSigner.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/AtomicFile.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/ListingSigner.h"
#include "support/LogCapture.h"
#include "support/MadeUpPinsPage.h"
#include "support/TempDir.h"
#include "support/UnusualFiles.h"

namespace velk::signing {
namespace {

using test::inAnEarlierRun;
using test::LogCapture;
using test::readFileText;
using test::writeFileText;

constexpr const char* kListed = "3F2A9C0B7D41E5A8C6B2D9F0E1A7C4B3D2E1F0A9";
constexpr const char* kNewListed = "9C0B7D41E5A8C6B2D9F0E1A7C4B3D2E1F0A93F2A";
constexpr const char* kUnplugged = "0:5E1F0A93F2A9C0B7D41E5A8C6B2D9F0E1A7C4B3D";
constexpr const char* kUnpluggedPin = "0000";

// pins.dat filled to its last byte with PINs for small made-up ids, as a page
// would leave it after its requests, besides what the file held before. Each
// made-up entry is smaller than that of any real certificate id, so the
// largest-first order alone would make a real certificate's PIN go first.
void fillWithSmallMadeUpIds() {
    ASSERT_EQ(test::MadeUpPinsPage::fillWithSmallIds(PinStore::path()), "");
}

struct BackingCase {
    const char* name;
    // What an earlier run did while the token was plugged in.
    std::function<void()> earlierRun;
    bool kept;
};

void PrintTo(const BackingCase& c, std::ostream* out) {
    *out << c.name;
}

class BackedPinTest : public testing::TestWithParam<BackingCase> {
protected:
    void TearDown() override { PinStore::setListedIds({}); }

    test::IsolatedHome home_;
};

TEST_P(BackedPinTest, AnUnpluggedTokensPinIsKeptWhenSmallMadeUpIdsFillTheFile) {
    const BackingCase& c = GetParam();
    ASSERT_TRUE(PinStore::store(kListed, "1234"));
    ASSERT_NO_FATAL_FAILURE(inAnEarlierRun(c.earlierRun));
    ASSERT_NO_FATAL_FAILURE(fillWithSmallMadeUpIds());

    // The token is not plugged in now: the signer does not list it.
    PinStore::setListedIds([] { return std::vector<std::string>{kListed, kNewListed}; });
    LogCapture log;
    ASSERT_TRUE(PinStore::store(kNewListed, "2468"));
    EXPECT_EQ(log.count("WARN", "ids that neither a person nor a listed certificate backed were removed"), 1);
    // Read once: the file is of megabytes, and the sanitizer build is slow.
    const std::string after = readFileText(PinStore::path());
    EXPECT_LE(after.size(), platform::kMaxSmallFileBytes);
    const nlohmann::json kept = nlohmann::json::parse(after);
    EXPECT_TRUE(kept.contains(kNewListed));
    EXPECT_TRUE(kept.contains(kListed));
    EXPECT_EQ(kept.contains(kUnplugged), c.kept);
    if (c.kept) {
        EXPECT_EQ(PinStore::get(kUnplugged), kUnpluggedPin);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Backing, BackedPinTest,
    testing::Values(BackingCase{"SavedByAPerson",
                                [] { ASSERT_TRUE(PinStore::storeChosen(kUnplugged, kUnpluggedPin)); }, true},
                    BackingCase{"ChosenForASender",
                                [] {
                                    ASSERT_TRUE(PinStore::store(kUnplugged, kUnpluggedPin));
                                    PinStore::back(kUnplugged);
                                },
                                true},
                    // A page's request found the file full while the token was plugged
                    // in: the signer's list, asked then, backs the token's PIN.
                    BackingCase{"ListedWhenTheFileWasFullBefore",
                                [] {
                                    ASSERT_TRUE(PinStore::store(kUnplugged, kUnpluggedPin));
                                    ASSERT_NO_FATAL_FAILURE(fillWithSmallMadeUpIds());
                                    PinStore::setListedIds([] {
                                        return std::vector<std::string>{kListed, kUnplugged};
                                    });
                                    EXPECT_FALSE(PinStore::store("made-up", "0000"));
                                    PinStore::setListedIds({});
                                    // The page's ids go (it deletes them, say).
                                    const nlohmann::json full =
                                        nlohmann::json::parse(readFileText(PinStore::path()));
                                    nlohmann::json real = nlohmann::json::object();
                                    for (const char* id : {kListed, kUnplugged}) {
                                        real[id] = full.at(id);
                                    }
                                    writeFileText(PinStore::path(), real.dump(2, ' ', false));
                                },
                                true},
                    // Nobody but a caller of the local API ever backed it.
                    BackingCase{"OnlyACallersWord",
                                [] { ASSERT_TRUE(PinStore::store(kUnplugged, kUnpluggedPin)); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A new PIN for a backed id finds room in a full file while the signer does
// not list it, as a made-up id's does not.
TEST(BackedPinRoom, ABackedIdsNewPinIsSavedInAFullFileWhileItsTokenIsUnplugged) {
    test::IsolatedHome home;
    ASSERT_TRUE(PinStore::storeChosen(kUnplugged, "1111"));
    ASSERT_NO_FATAL_FAILURE(fillWithSmallMadeUpIds());
    PinStore::setListedIds([] { return std::vector<std::string>{kListed}; });
    LogCapture log;
    EXPECT_FALSE(PinStore::store(std::string(40, 'E'), "0000"));
    // Longer than the PIN it replaces: the file would pass its bound.
    EXPECT_TRUE(PinStore::store(kUnplugged, "000000000"));
    PinStore::setListedIds({});
    EXPECT_EQ(log.count("WARN", "PinStore: pins.dat is full"), 1);
    EXPECT_EQ(log.count("WARN", "ids that neither a person nor a listed certificate backed were removed"), 1);
    EXPECT_EQ(PinStore::get(kUnplugged), "000000000");
}

// ---------------------------------------------------------------------------
// The file of backed ids

class BackedPinIdsFileTest : public testing::Test {
protected:
    static std::vector<std::string> ids(std::size_t count, const std::string& prefix = "B-") {
        std::vector<std::string> made;
        for (std::size_t i = 0; i < count; ++i) {
            made.push_back(prefix + std::to_string(i));
        }
        return made;
    }
    static void writeBacked(const std::vector<std::string>& backed) {
        writeFileText(BackedPinIds::path(), nlohmann::json(backed).dump(2));
    }

    test::IsolatedHome home_;
};

TEST_F(BackedPinIdsFileTest, IsAPrivateArrayOfTheIdsOldestFirstWrittenOnlyForANewId) {
    ASSERT_TRUE(PinStore::storeChosen("B", "1"));
    ASSERT_TRUE(PinStore::storeChosen("A", "2"));
    PinStore::back("C");
    PinStore::back("B");
    ASSERT_TRUE(PinStore::store("D", "3"));  // a caller's word backs nothing
    EXPECT_EQ(BackedPinIds::path(), home_.dataHome() + "/VEZORodar/backed-ids.json");
    EXPECT_EQ(nlohmann::json::parse(readFileText(BackedPinIds::path())), nlohmann::json({"B", "A", "C"}));
    struct stat st {};
    ASSERT_EQ(::stat(BackedPinIds::path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Backed still after its PIN is removed, as a DELETE does.
    EXPECT_TRUE(PinStore::remove("A"));
    EXPECT_EQ(BackedPinIds::load(), (std::vector<std::string>{"B", "A", "C"}));
}

// What another program may leave in the file: only storable ids count, each
// once, at most the bound; nothing in it stops the next id from being backed.
TEST_F(BackedPinIdsFileTest, ReadsOnlyWhatCanBeAnIdFromWhateverTheFileHolds) {
    std::string deep;
    for (int i = 0; i < 100'000; ++i) {
        deep += '[';
    }
    nlohmann::json tooMany = ids(BackedPinIds::kMaxIds + 5);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> read;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"not JSON", "B-0, B-1", {}},
        {"an object", R"({"B-0": "B-1"})", {}},
        {"nested past any depth", deep, {}},
        {"duplicates", R"(["B-1", "B-0", "B-1"])", {"B-1", "B-0"}},
        {"other values", R"(["B-0", 1, null, ["B-1"], {"x": "B-2"}, true, "B-3"])", {"B-0", "B-3"}},
        {"no certificate's ids",
         nlohmann::json({"", "a\nb", "q\"", "s\\", std::string(PinStore::kMaxIdBytes + 1, 'a'), "B-0"})
             .dump(),
         {"B-0"}},
        {"more than the bound", tooMany.dump(), ids(BackedPinIds::kMaxIds)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BackedPinIds::parse(c.text), c.read);
        writeFileText(BackedPinIds::path(), c.text);
        EXPECT_EQ(BackedPinIds::load(), c.read);
    }

    // Past its size bound nothing is read, and the file is not kept whole in memory.
    test::writeSparseFile(BackedPinIds::path(), "[\"B-0\"", BackedPinIds::kMaxFileBytes + 1);
    {
        LogCapture log;
        EXPECT_EQ(BackedPinIds::load(), std::vector<std::string>{});
        EXPECT_EQ(log.count("WARN", "backed-ids.json"), 1);
    }
    PinStore::back("NEW");
    EXPECT_EQ(BackedPinIds::load(), std::vector<std::string>{"NEW"});
}

// A file broken by hand, or by another program, is told once with what was
// lost and replaced; the next listing of the signer backs the certificates it
// lists with a saved PIN again.
TEST_F(BackedPinIdsFileTest, ABrokenFileIsToldOnceReplacedAndBackedAgainByTheNextListing) {
    std::vector<std::string> many;
    for (std::size_t i = 0; many.size() * (PinStore::kMaxIdBytes / 2) <= BackedPinIds::kMaxFileBytes; ++i) {
        many.push_back(std::to_string(i) + std::string(PinStore::kMaxIdBytes / 2, 'F'));
    }
    struct Case {
        const char* name;
        std::string text;
        std::string lost;
    };
    const std::vector<Case> cases = {
        {"cut short", R"(["0:A1", "0:B2", "3F2A9C", "0:C)", "3 backed ids lost"},
        {"not JSON", "0:A1, 0:B2", "0 backed ids lost"},
        {"an object", R"({"0:A1": "0:B2"})", "2 backed ids lost"},
        {"empty", "", "0 backed ids lost"},
        {"too large", nlohmann::json(many).dump(2), "at least 1024 backed ids lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::IsolatedHome home;
        ASSERT_TRUE(PinStore::store(kListed, "1234"));
        ASSERT_TRUE(PinStore::store(kNewListed, "5678"));
        ASSERT_TRUE(PinStore::store("made-up", "0000"));
        writeFileText(BackedPinIds::path(), c.text);

        LogCapture log;
        EXPECT_TRUE(BackedPinIds::load().empty());
        EXPECT_EQ(readFileText(BackedPinIds::path()), "[]");
        // The next listings, as the main window asks for them.
        auto reader = std::make_unique<test::ListingSigner>(
            std::vector<std::string>{kListed, kNewListed, "0:NOT-SAVED"});
        test::ListingSigner* plugged = reader.get();
        ListingRecordingSigner signer(std::move(reader));
        signer.listCertificates();
        plugged->show({kListed});
        signer.listCertificates();
        EXPECT_EQ(BackedPinIds::load(), (std::vector<std::string>{kListed, kNewListed}));
        EXPECT_EQ(log.count("WARN", "backed-ids.json"), 1);
        EXPECT_EQ(log.count("WARN", c.lost + ", as far as can be told"), 1);
    }
}

TEST_F(BackedPinIdsFileTest, AFifoInItsPlaceIsNeitherWaitedOnNorReplaced) {
    test::makeFifo(BackedPinIds::path());
    const test::ChildOutput out = test::runInChildForText([] {
        PinStore::back("NEW");
        const bool saved = PinStore::storeChosen("NEW", "1234");
        return nlohmann::json{BackedPinIds::load().size(), saved, PinStore::get("NEW").value_or("")}.dump();
    });
    ASSERT_EQ(out.end, 0) << out.text;
    EXPECT_EQ(nlohmann::json::parse(out.text), (nlohmann::json{0, true, "1234"}));
    struct stat st {};
    ASSERT_EQ(::stat(BackedPinIds::path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// At its bound, ids whose PINs are gone make room, the oldest first; when
// every backed id still has a PIN, the new id is not recorded (told once),
// and a person's PIN is saved all the same, also in a full pins.dat.
TEST_F(BackedPinIdsFileTest, AtItsBoundOnlyIdsWithoutAPinMakeRoom) {
    std::vector<std::string> backed = ids(BackedPinIds::kMaxIds);
    nlohmann::json pins = nlohmann::json::object();
    for (std::size_t i = 3; i < backed.size(); ++i) {
        pins[backed[i]] = "QUFBQQ==";
    }
    writeFileText(PinStore::path(), pins.dump(2, ' ', false));
    writeBacked(backed);

    PinStore::back("NEW-1");
    std::vector<std::string> expected(backed.begin() + 1, backed.end());
    expected.push_back("NEW-1");
    EXPECT_EQ(BackedPinIds::load(), expected);

    // Every id without a PIN gone, and one more than there is room for.
    ASSERT_TRUE(PinStore::storeChosen("NEW-1", "1111"));
    PinStore::back("NEW-2");
    PinStore::back("NEW-3");
    expected.erase(expected.begin(), expected.begin() + 2);
    expected.push_back("NEW-2");
    expected.push_back("NEW-3");
    EXPECT_EQ(BackedPinIds::load(), expected);
    ASSERT_TRUE(PinStore::storeChosen("NEW-2", "2222"));
    ASSERT_TRUE(PinStore::storeChosen("NEW-3", "3333"));
    {
        LogCapture log;
        PinStore::back("NEW-4");
        EXPECT_TRUE(PinStore::storeChosen("NEW-5", "5555"));
        EXPECT_EQ(log.count("WARN", "backed-ids.json holds 1024 certificates with a remembered PIN"), 1);
    }
    EXPECT_EQ(BackedPinIds::load(), expected);
    EXPECT_EQ(PinStore::get("NEW-5"), "5555");

    ASSERT_NO_FATAL_FAILURE(fillWithSmallMadeUpIds());
    EXPECT_TRUE(PinStore::storeChosen("NEW-6", "6666"));
    EXPECT_EQ(PinStore::get("NEW-6"), "6666");
    EXPECT_EQ(PinStore::get("NEW-1"), "1111");
    EXPECT_EQ(BackedPinIds::load(), expected);
}

}  // namespace
}  // namespace velk::signing
