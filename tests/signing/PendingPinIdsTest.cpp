// A PIN saved for an id that no listing of the signer has shown waits for a
// listing begun after the save: until one tells whether the signer lists the
// id, its PIN does not give way in a full pins.dat, also in a later run when a
// quit cut that listing short and the card is out of its reader then. A
// listing of the same run that does not show the id leaves it to give way, as
// a page's made-up id must; one that shows it backs it.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/signing/pins/BackedPinIds.h"
#include "infrastructure/signing/pins/PendingPinIds.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "platform/QuitRequest.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/MadeUpPinsPage.h"
#include "support/TempDir.h"
#include "support/UnusualFiles.h"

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

// As the file holds them, read beside the store.
std::vector<PendingPinIds::Mark> pendingMarks() {
    return PendingPinIds::parse(readFileText(PendingPinIds::path()))
        .value_or(std::vector<PendingPinIds::Mark>{});
}

std::vector<std::string> pendingIds() {
    std::vector<std::string> ids;
    for (const PendingPinIds::Mark& mark : pendingMarks()) {
        ids.push_back(mark.id);
    }
    return ids;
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

// A page posting made-up ids while no listing answers cannot keep out the
// save that follows: at the bound, each new save takes the oldest one's
// place. The WARN gives the count of all that gave way so far, at the first
// and at each doubling, so a page that posts without end writes few lines.
TEST_F(PendingPinTest, AtItsBoundEachSaveTakesTheOldestOnesPlace) {
    std::vector<std::string> saved;
    {
        LogCapture log;
        for (std::size_t i = 0; i < PendingPinIds::kMaxIds + 5; ++i) {
            saved.push_back("made-up-" + std::to_string(i));
            ASSERT_TRUE(PinStore::store(saved.back(), "0000"));
        }
        saveTheCard();
        saved.push_back(kCard);
        const std::vector<std::string> told = log.stop();
        EXPECT_EQ(test::countContaining(told, "saved PINs wait for a listing of the signer"), 3);
        for (const char* count :
             {"; 1 older one gave way", "; 2 older ones gave way", "; 4 older ones gave way"}) {
            EXPECT_EQ(test::countContaining(told, count), 1) << count;
        }
    }
    EXPECT_EQ(pendingIds(), std::vector<std::string>(saved.end() - PendingPinIds::kMaxIds, saved.end()));

    // Settled: room again, and the count starts anew.
    PinStore::recordListing({}, PinStore::beginListing());
    EXPECT_TRUE(pendingIds().empty());
    LogCapture log;
    for (std::size_t i = 0; i <= PendingPinIds::kMaxIds; ++i) {
        ASSERT_TRUE(PinStore::store("again-" + std::to_string(i), "0000"));
    }
    EXPECT_EQ(log.count("WARN", "; 1 older one gave way"), 1);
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

// The list as a file of an earlier run holds it: each mark an id, or the id
// with its count of complete listings that left it out.
std::string fileOf(const std::vector<PendingPinIds::Mark>& marks) {
    nlohmann::json list = nlohmann::json::array();
    for (const PendingPinIds::Mark& mark : marks) {
        list.push_back(nlohmann::json{{"id", mark.id}, {"unseen", mark.unseen}});
    }
    return list.dump();
}

std::vector<PendingPinIds::Mark> freshMarks(std::size_t count) {
    std::vector<PendingPinIds::Mark> marks;
    for (std::size_t i = 0; i < count; ++i) {
        marks.push_back({"waiting-" + std::to_string(i), 0});
    }
    return marks;
}

// Every mark's PIN is in pins.dat but those named.
nlohmann::json pinsOf(const std::vector<PendingPinIds::Mark>& marks,
                      const std::vector<std::string>& gone = {}) {
    nlohmann::json pins = nlohmann::json::object();
    for (const PendingPinIds::Mark& mark : marks) {
        if (!contains(gone, mark.id)) {
            pins[mark.id] = "QUFBQQ==";
        }
    }
    pins[kCard] = "QUFBQQ==";
    return pins;
}

struct GiveWayCase {
    const char* name;
    std::vector<PendingPinIds::Mark> before;
    std::vector<std::string> gone;  // from pins.dat
    // The mark that gives way to the card's, if any.
    std::optional<std::string> goes;
};

void PrintTo(const GiveWayCase& c, std::ostream* out) {
    *out << c.name;
}

GiveWayCase withCounts(const char* name, std::vector<std::pair<std::size_t, std::uint32_t>> counts,
                       std::optional<std::string> goes) {
    GiveWayCase c{name, freshMarks(PendingPinIds::kMaxIds), {}, std::move(goes)};
    for (const auto& [at, unseen] : counts) {
        c.before[at].unseen = unseen;
    }
    return c;
}

class GiveWayTest : public testing::TestWithParam<GiveWayCase> {
protected:
    test::IsolatedHome home_;
};

// A card's save after an earlier run's made-up ids filled the list: it always
// waits, and the mark that gives way is the one the most complete listings
// left out, the oldest among equals.
TEST_P(GiveWayTest, TheCardsSaveWaitsAndTheMostLeftOutMarkGivesWay) {
    const GiveWayCase& c = GetParam();
    test::writeFileText(PendingPinIds::path(), fileOf(c.before));
    PendingPinIds pending;
    pending.mark({kCard}, 1, pinsOf(c.before, c.gone));

    std::vector<PendingPinIds::Mark> expected;
    for (const PendingPinIds::Mark& mark : c.before) {
        if (!contains(c.gone, mark.id) && mark.id != c.goes) {
            expected.push_back(mark);
        }
    }
    expected.push_back({kCard, 0});
    EXPECT_EQ(pendingMarks(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, GiveWayTest,
    testing::Values(
        withCounts("NoneLeftOutTheOldestGoes", {}, "waiting-0"),
        withCounts("OneLeftOutGoesBeforeOlderOnes", {{9, 3}}, "waiting-9"),
        withCounts("TheMostLeftOutGoes", {{5, 1}, {20, 4}, {30, 2}}, "waiting-20"),
        withCounts("TheOldestAmongTheMostLeftOut", {{3, 2}, {7, 2}, {1, 1}}, "waiting-3"),
        GiveWayCase{"RoomLeft", freshMarks(PendingPinIds::kMaxIds - 1), {}, std::nullopt},
        GiveWayCase{"APinGoneMakesRoom", freshMarks(PendingPinIds::kMaxIds), {"waiting-17"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// An earlier run's marks count each complete listing of this run that leaves
// them out; one cut short by a quit counts for nothing, and one that shows an
// id settles it.
TEST(PendingMarkCountTest, CompleteListingsThatLeaveAnEarlierRunsMarkOutAreCounted) {
    test::IsolatedHome home;
    const std::vector<PendingPinIds::Mark> before = {
        {"earlier-a", 0}, {"earlier-b", 2}, {kCard, 0}, {"worn", PendingPinIds::kMaxUnseen}};
    test::writeFileText(PendingPinIds::path(), fileOf(before));
    const nlohmann::json pins = pinsOf(before);
    PendingPinIds pending;

    pending.settle({kOther}, 1, false, pins);
    EXPECT_EQ(pendingMarks(), before);
    pending.settle({kOther}, 2, true, pins);
    pending.settle({kOther, kCard}, 3, true, pins);
    EXPECT_EQ(pendingMarks(), (std::vector<PendingPinIds::Mark>{
                                  {"earlier-a", 2}, {"earlier-b", 4}, {"worn", PendingPinIds::kMaxUnseen}}));

    // A mark of this run is settled by the first complete listing begun after
    // it, and counts none begun before.
    std::vector<PendingPinIds::Mark> now = before;
    now.push_back({"this-run", 0});
    pending.mark({"this-run"}, 5, pinsOf(now));
    pending.settle({}, 5, true, pinsOf(now));
    EXPECT_EQ(pendingIds(), (std::vector<std::string>{"earlier-a", "earlier-b", "worn", "this-run"}));
    EXPECT_EQ(pendingMarks().back().unseen, 0u);
    pending.settle({}, 6, true, pinsOf(now));
    EXPECT_EQ(pendingIds(), (std::vector<std::string>{"earlier-a", "earlier-b", "worn"}));
}

// The file as earlier versions wrote it (a list of ids) reads as before, and
// a mark no listing left out is still written so; counts that are no count
// are taken for none, and past the cap for the cap.
TEST(PendingMarkCountTest, ReadsEveryFormItsItemsTake) {
    const std::string text = R"(["0:OLD", {"id": "0:NEW", "unseen": 3}, {"id": "0:BIG", "unseen": 123456789},
        {"id": "0:NEG", "unseen": -4}, {"id": "0:TEXT", "unseen": "7"}, {"unseen": 2}, {"id": 5}, 17,
        "0:OLD", {"id": "0:NEW", "unseen": 9}, "bad\u0001id"])";
    EXPECT_EQ(
        PendingPinIds::parse(text),
        (std::vector<PendingPinIds::Mark>{
            {"0:OLD", 0}, {"0:NEW", 3}, {"0:BIG", PendingPinIds::kMaxUnseen}, {"0:NEG", 0}, {"0:TEXT", 0}}));
    for (const char* broken : {"", "{}", "[", "\"0:OLD\""}) {
        EXPECT_EQ(PendingPinIds::parse(broken), std::nullopt) << broken;
    }

    test::IsolatedHome home;
    test::writeFileText(PendingPinIds::path(), R"(["0:OLD", {"id": "0:NEW", "unseen": 3}])");
    PendingPinIds().mark({kCard}, 1, pinsOf({{"0:OLD", 0}, {"0:NEW", 0}}));
    EXPECT_EQ(
        nlohmann::json::parse(readFileText(PendingPinIds::path())),
        nlohmann::json::parse(std::string(R"(["0:OLD", {"id": "0:NEW", "unseen": 3}, ")") + kCard + "\"]"));
}

// A folder, a FIFO, a socket or a device in the file's place is not
// replaced: the WARN says so, once, and the saves go on without waiting marks.
TEST_F(PendingPinTest, ANonRegularFileInItsPlaceIsToldOnceAndLeftInPlace) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::filesystem::file_type type;
    };
    const std::vector<Case> cases = {
        {"a folder", [](const std::string& path) { std::filesystem::create_directories(path); },
         std::filesystem::file_type::directory},
        {"a FIFO", [](const std::string& path) { test::makeFifo(path); }, std::filesystem::file_type::fifo},
        {"a socket", [](const std::string& path) { test::makeSocketFile(path); },
         std::filesystem::file_type::socket},
        {"a device",
         [](const std::string& path) {
             std::filesystem::create_directories(std::filesystem::path(path).parent_path());
             std::filesystem::create_symlink("/dev/null", path);
         },
         std::filesystem::file_type::character},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::IsolatedHome home;
        c.make(PendingPinIds::path());
        LogCapture log;
        saveTheCard();
        ASSERT_TRUE(PinStore::store("made-up", "0000"));
        PinStore::recordListing({}, PinStore::beginListing());
        const std::vector<std::string> told = log.stop();
        EXPECT_EQ(test::countContaining(told, "pending-ids.json"), 1);
        EXPECT_EQ(test::countContaining(told, "pending-ids.json: " +
                                                  std::string(c.type == std::filesystem::file_type::directory
                                                                  ? "Is a directory"
                                                                  : "not a regular file") +
                                                  "; the PINs saved while no listing had seen their "
                                                  "certificate wait for none (it is not replaced: nothing "
                                                  "waits until it is removed)"),
                  1);
        EXPECT_EQ(std::filesystem::status(PendingPinIds::path()).type(), c.type);
        EXPECT_EQ(PinStore::get(kCard), kCardPin);
    }
}

}  // namespace
}  // namespace velk::signing
