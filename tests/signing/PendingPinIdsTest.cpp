// A PIN saved for an id that no listing of the signer has shown waits for a
// listing begun after the save: until one tells whether the signer lists the
// id, its PIN does not give way in a full pins.dat, also in a later run when a
// quit cut that listing short and the card is out of its reader then. A
// listing of the same run that does not show the id leaves it to give way, as
// a page's made-up id must; one that shows it backs it.
#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/signing/pins/BackedPinIds.h"
#include "infrastructure/signing/pins/PendingPinIds.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/QuitRequest.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/MadeUpPinsPage.h"
#include "support/TempDir.h"

namespace velk::signing {
namespace {

using test::inAnEarlierRun;
using test::LogCapture;
using test::readFileText;

// A token's id of 40 hex digits: its entry is larger than a page's small
// made-up ones, so the largest-first order alone would make it go first.
constexpr const char* kCard = "0:5E1F0A93F2A9C0B7D41E5A8C6B2D9F0E1A7C4B3D";
constexpr const char* kCardPin = "0000";
constexpr const char* kOther = "7:0A1B2C3D";
constexpr const char* kPerson = "0:PERSON";

std::vector<std::string> pendingIds() {
    return BackedPinIds::parse(readFileText(PendingPinIds::path()));
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The signer as the PIN store sees it: a listing asked for is only counted,
// and the test plays the listings' beginnings and answers.
class PendingPinTest : public testing::Test {
protected:
    void SetUp() override { installRequest(); }
    void TearDown() override { PinStore::setListingRequest({}); }

    void installRequest() {
        PinStore::setListingRequest([this] { ++asked_; });
    }

    test::IsolatedHome home_;
    int asked_ = 0;
};

void saveTheCard() {
    ASSERT_TRUE(PinStore::store(kCard, kCardPin));
}

struct WaitCase {
    const char* name;
    // Saves the card's PIN and plays what listings did around it.
    std::function<void()> play;
    bool kept;
    bool backed;
};

void PrintTo(const WaitCase& c, std::ostream* out) {
    *out << c.name;
}

class PendingPinCaseTest : public PendingPinTest, public testing::WithParamInterface<WaitCase> {};

TEST_P(PendingPinCaseTest, ThePinGivesWayOnlyOnceAListingBegunAfterTheSaveLeftItOut) {
    const WaitCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(c.play());
    ASSERT_EQ(test::MadeUpPinsPage::fillWithSmallIds(PinStore::path()), "");
    // A person's PIN needs room in the full file.
    ASSERT_TRUE(PinStore::storeChosen(kPerson, "1234"));
    EXPECT_EQ(PinStore::get(kPerson), "1234");
    EXPECT_EQ(PinStore::get(kCard).has_value(), c.kept);
    EXPECT_EQ(contains(BackedPinIds::load(), kCard), c.backed);
    // Backed or given way, it waits no longer.
    EXPECT_EQ(contains(pendingIds(), kCard), c.kept && !c.backed);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, PendingPinCaseTest,
    testing::Values(WaitCase{"NoListingAnsweredYet", saveTheCard, true, false},
                    WaitCase{"AListingBegunBeforeTheSaveAnswersWithoutIt",
                             [] {
                                 const PinStore::ListingStart begun = PinStore::beginListing();
                                 saveTheCard();
                                 PinStore::recordListing({kOther}, begun);
                             },
                             true, false},
                    WaitCase{"AListingBegunAfterTheSaveShowsIt",
                             [] {
                                 saveTheCard();
                                 PinStore::recordListing({kOther, kCard}, PinStore::beginListing());
                             },
                             true, true},
                    WaitCase{"AListingBegunAfterTheSaveLeavesItOut",
                             [] {
                                 saveTheCard();
                                 PinStore::recordListing({kOther}, PinStore::beginListing());
                             },
                             false, false},
                    WaitCase{"AnEmptyListingBegunAfterTheSave",
                             [] {
                                 saveTheCard();
                                 PinStore::recordListing({}, PinStore::beginListing());
                             },
                             false, false},
                    // The quit cut the listing short; the card is out of its reader now.
                    WaitCase{"SavedInAnEarlierRunAndLeftOutOfThisRunsListing",
                             [] {
                                 ASSERT_NO_FATAL_FAILURE(inAnEarlierRun(saveTheCard));
                                 PinStore::recordListing({kOther}, PinStore::beginListing());
                             },
                             true, false},
                    // Asked to end, the store reads no further files: its listing may
                    // leave out what it did not read.
                    WaitCase{"LeftOutOfAListingThatTheQuitCutShort",
                             [] {
                                 ASSERT_NO_FATAL_FAILURE(inAnEarlierRun([] {
                                     saveTheCard();
                                     platform::QuitRequest::raise();
                                     PinStore::recordListing({kOther}, PinStore::beginListing());
                                 }));
                             },
                             true, false},
                    WaitCase{"SavedInAnEarlierRunAndShownByThisRunsListing",
                             [] {
                                 ASSERT_NO_FATAL_FAILURE(inAnEarlierRun(saveTheCard));
                                 PinStore::recordListing({kCard}, PinStore::beginListing());
                             },
                             true, true},
                    // Nobody lists anything: there is no listing to wait for.
                    WaitCase{"NoSignerToAsk",
                             [] {
                                 PinStore::setListingRequest({});
                                 saveTheCard();
                             },
                             false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PendingPinTest, ASaveAsksForTheListingItWaitsFor) {
    PinStore::recordListing({kOther}, PinStore::beginListing());
    saveTheCard();
    EXPECT_EQ(asked_, 1);
    EXPECT_EQ(pendingIds(), std::vector<std::string>{kCard});
    // Listed already: backed at once, nothing to wait for.
    ASSERT_TRUE(PinStore::store(kOther, "1111"));
    EXPECT_EQ(asked_, 1);
    EXPECT_EQ(pendingIds(), std::vector<std::string>{kCard});
    EXPECT_TRUE(contains(BackedPinIds::load(), kOther));
}

TEST_F(PendingPinTest, ARemovedPinWaitsNoLonger) {
    saveTheCard();
    ASSERT_TRUE(PinStore::store(kOther, "1111"));
    ASSERT_TRUE(PinStore::remove(kCard));
    EXPECT_EQ(pendingIds(), std::vector<std::string>{kOther});
}

// A page posting made-up ids while no listing answers makes only the first
// few wait (told once); every later one gives way as before.
TEST_F(PendingPinTest, AtItsBoundLaterSavesWaitForNothing) {
    std::vector<std::string> saved;
    LogCapture log;
    for (std::size_t i = 0; i < PendingPinIds::kMaxIds + 5; ++i) {
        saved.push_back("made-up-" + std::to_string(i));
        ASSERT_TRUE(PinStore::store(saved.back(), "0000"));
    }
    EXPECT_EQ(log.count("WARN", "saved PINs wait for a listing of the signer"), 1);
    saved.resize(PendingPinIds::kMaxIds);
    EXPECT_EQ(pendingIds(), saved);

    // Settled: room for the next one.
    PinStore::recordListing({}, PinStore::beginListing());
    EXPECT_TRUE(pendingIds().empty());
    saveTheCard();
    EXPECT_EQ(pendingIds(), std::vector<std::string>{kCard});
}

TEST_F(PendingPinTest, AFileNoReaderTakesIsToldOnceAndReplaced) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"not JSON", "[\"" + std::string(kOther) + "\""},
        {"an object", "{\"" + std::string(kOther) + "\": 1}"},
        {"too large", "[" + std::string(PendingPinIds::kMaxFileBytes, ' ') + "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::IsolatedHome home;
        ASSERT_TRUE(PinStore::store(kOther, "1111"));
        test::writeFileText(PendingPinIds::path(), c.text);
        LogCapture log;
        saveTheCard();
        ASSERT_TRUE(PinStore::store("made-up", "0000"));
        EXPECT_EQ(log.count("WARN", "pending-ids.json"), 1);
        EXPECT_EQ(pendingIds(), (std::vector<std::string>{kCard, "made-up"}));
    }
}

}  // namespace
}  // namespace velk::signing
