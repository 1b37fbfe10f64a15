// A PIN saved for a certificate counts as backed (it outlives a page's made-up
// ids in a full pins.dat) from the first listing of the signer that sees the
// certificate with that PIN, whoever asked for the listing, and at once when
// the signer's latest listing holds it. A save never waits for a listing: a
// slow or stuck card driver holds only the listing, never the page's request.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/signing/pins/BackedPinIds.h"
#include "infrastructure/signing/pins/ListedIdsIfFree.h"
#include "infrastructure/signing/pins/ListingRecordingSigner.h"
#include "infrastructure/signing/pins/PendingPinIds.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"
#include "infrastructure/signing/signers/SignerWin.h"
#include "platform/AtomicFile.h"
#include "platform/certstore/StoreFileVerdicts.h"
#include "support/CertStoreFolder.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/MadeUpPinsPage.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace velk::signing {
namespace {

using test::LogCapture;

constexpr const char* kCardA = "3:A1A1A1A1";
constexpr const char* kCardB = "5:B2B2B2B2";
constexpr const char* kMadeUp = "made-up-by-a-page";
// Longer than any test: a listing asked for during it never starts.
constexpr std::chrono::hours kNoSecondListing{1};

// A signer whose listing shows the certificates plugged in now, and can be
// held inside the driver until the test lets it go, as a slow card.
class CardReader : public ISigner {
public:
    void plug(const std::vector<std::string>& ids) {
        std::lock_guard lock(mutex_);
        plugged_ = ids;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    void setAnswering(bool answering) {
        std::lock_guard lock(mutex_);
        answering_ = answering;
    }
    // True once a listing waits in the driver.
    bool listingHeld() {
        std::lock_guard lock(mutex_);
        return inDriver_ > 0;
    }
    // Waits until no listing is in the driver and at least count have ended.
    [[nodiscard]] bool waitForListings(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test::kPollDeadline,
                                 [&] { return inDriver_ == 0 && ended_ >= count; });
    }
    int listings() {
        std::lock_guard lock(mutex_);
        return ended_ + inDriver_;
    }
    int mostAtOnce() {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

    std::vector<CertificateInfo> listCertificates() override {
        std::unique_lock lock(mutex_);
        ++inDriver_;
        mostAtOnce_ = std::max(mostAtOnce_, inDriver_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        --inDriver_;
        ++ended_;
        changed_.notify_all();
        if (!answering_) {
            throw ReaderNotAnsweringException();
        }
        std::vector<CertificateInfo> list;
        for (const std::string& id : plugged_) {
            list.emplace_back().id = id;
        }
        return list;
    }
    Bytes signData(const Bytes&, const std::string&, const std::string&) override { return {}; }
    bool warmUp(const std::string&, const std::string&) override { return false; }
    Bytes getCertificateDer(const std::string&) override { return {}; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> plugged_;
    bool held_ = false;
    bool answering_ = true;
    int inDriver_ = 0;
    int ended_ = 0;
    int mostAtOnce_ = 0;
};

// The reader as the recorder holds it, so that the test's reader outlives it.
class ReaderView : public ISigner {
public:
    explicit ReaderView(CardReader& reader) : reader_(reader) {}
    std::vector<CertificateInfo> listCertificates() override { return reader_.listCertificates(); }
    Bytes signData(const Bytes&, const std::string&, const std::string&) override { return {}; }
    bool warmUp(const std::string&, const std::string&) override { return false; }
    Bytes getCertificateDer(const std::string&) override { return {}; }

private:
    CardReader& reader_;
};

// As the file holds them, read beside the store without its lock.
bool isBacked(const std::string& id) {
    const std::vector<std::string> backed = BackedPinIds::parse(test::readFileText(BackedPinIds::path()));
    return std::find(backed.begin(), backed.end(), id) != backed.end();
}

// The agent's wiring: the signer behind the recorder, and the PIN store's own
// list taken through it.
class ListingBackingTest : public testing::Test {
protected:
    void startSigner(std::chrono::milliseconds pause = ListingRecordingSigner::kPause,
                     ListingRecordingSigner::Pause wait = ListingRecordingSigner::sleep) {
        ownedReader_ = std::make_unique<CardReader>();
        reader_ = ownedReader_.get();
        signer_ = std::make_unique<ListingRecordingSigner>(std::make_unique<ReaderView>(*reader_), pause,
                                                           std::move(wait));
        PinStore::setListedIds([this] {
            std::vector<std::string> ids;
            for (const CertificateInfo& certificate : signer_->listCertificates()) {
                ids.push_back(certificate.id);
            }
            return ids;
        });
    }
    void TearDown() override {
        if (reader_ != nullptr) {
            reader_->release();
        }
        PinStore::setListedIds({});
        signer_.reset();
    }

    test::IsolatedHome home_;
    std::unique_ptr<CardReader> ownedReader_;
    CardReader* reader_ = nullptr;
    std::unique_ptr<ListingRecordingSigner> signer_;
};

struct AskerCase {
    const char* name;
    // Makes the signer list, as someone other than A's save asks.
    std::function<void(ListingRecordingSigner& signer)> list;
};

void PrintTo(const AskerCase& c, std::ostream* out) {
    *out << c.name;
}

class WhoeverListsTest : public ListingBackingTest, public testing::WithParamInterface<AskerCase> {};

TEST_P(WhoeverListsTest, BacksTheListedCertificatesWithASavedPinAndNeverAMadeUpId) {
    // Saved before the agent's signer was there to list anything.
    ASSERT_TRUE(PinStore::store(kMadeUp, "0000"));
    ASSERT_TRUE(PinStore::store(kCardA, "1111"));
    EXPECT_FALSE(isBacked(kCardA));

    startSigner();
    reader_->plug({kCardA, kCardB});
    GetParam().list(*signer_);
    EXPECT_TRUE(test::pollUntil([] { return isBacked(kCardA); }, [] { std::this_thread::yield(); }));
    ASSERT_TRUE(reader_->waitForListings(1));
    // Listed without a saved PIN, or saved and never listed: not backed.
    EXPECT_FALSE(isBacked(kCardB));
    EXPECT_FALSE(isBacked(kMadeUp));
    EXPECT_EQ(PinStore::get(kCardA), "1111");
}

INSTANTIATE_TEST_SUITE_P(
    Asker, WhoeverListsTest,
    testing::Values(AskerCase{"TheMainWindow",
                              [](ListingRecordingSigner& signer) { signer.listCertificates(); }},
                    AskerCase{"AnotherSavesRequest",
                              [](ListingRecordingSigner&) { ASSERT_TRUE(PinStore::store("another", "2")); }},
                    AskerCase{"ThePinStoreOnAFullFile",
                              [](ListingRecordingSigner&) {
                                  ASSERT_EQ(test::MadeUpPinsPage::fillWithSmallIds(PinStore::path()), "");
                                  EXPECT_FALSE(PinStore::store("one-more", "2"));
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

// The signer's latest listing holds the certificate: its PIN is backed by the
// save itself, and the held driver is not asked again.
TEST_F(ListingBackingTest, APinForACertificateTheSignerListsIsBackedAtOnce) {
    startSigner();
    reader_->plug({kCardA});
    signer_->listCertificates();
    reader_->hold();
    const int listings = reader_->listings();

    ASSERT_TRUE(PinStore::store(kCardA, "1111"));
    EXPECT_TRUE(isBacked(kCardA));
    EXPECT_EQ(reader_->listings(), listings);
}

// A page posts PINs while the card driver is inside a listing that does not
// end: every save is answered, one listing runs at a time, and the ones asked
// meanwhile are served by a single listing once the driver answers.
TEST_F(ListingBackingTest, SavesNeverWaitForTheSignersListing) {
    startSigner();
    reader_->hold();
    ASSERT_TRUE(PinStore::store(kMadeUp, "0000"));
    ASSERT_TRUE(test::pollUntil([&] { return reader_->listingHeld(); }, [] { std::this_thread::yield(); }));
    reader_->plug({kCardA});
    std::vector<std::thread> pages;
    for (int i = 0; i < 8; ++i) {
        pages.emplace_back(
            [i] { EXPECT_TRUE(PinStore::store(std::string(kMadeUp) + "-" + std::to_string(i), "0000")); });
    }
    ASSERT_TRUE(PinStore::store(kCardA, "1111"));
    for (std::thread& page : pages) {
        page.join();
    }
    EXPECT_EQ(PinStore::get(kCardA), "1111");
    EXPECT_FALSE(isBacked(kCardA));

    reader_->release();
    ASSERT_TRUE(test::pollUntil([] { return isBacked(kCardA); }, [] { std::this_thread::yield(); }));
    ASSERT_TRUE(reader_->waitForListings(2));
    EXPECT_EQ(reader_->listings(), 2);
    EXPECT_EQ(reader_->mostAtOnce(), 1);
    EXPECT_EQ(BackedPinIds::parse(test::readFileText(BackedPinIds::path())),
              std::vector<std::string>{kCardA});
}

// pins.dat is full and the signer's list, asked for a page's made-up id, does
// not come back: other saves that would ask for it too go on with what the
// latest listing showed, so the page's other requests are answered and a card
// listed before is saved meanwhile.
TEST_F(ListingBackingTest, SavesInAFullFileGoOnWhileTheListingTheyNeedIsUnderWay) {
    startSigner();
    reader_->plug({kCardA});
    signer_->listCertificates();
    ASSERT_TRUE(PinStore::storeChosen("0:EARLIER", "2222"));
    ASSERT_EQ(test::MadeUpPinsPage::fillWithSmallIds(PinStore::path()), "");
    reader_->hold();
    std::thread first([] { EXPECT_FALSE(PinStore::store("made-up-first", "0000")); });
    ASSERT_TRUE(test::pollUntil([&] { return reader_->listingHeld(); }, [] { std::this_thread::yield(); }));

    std::atomic<bool> answered{false};
    std::thread others([&] {
        EXPECT_FALSE(PinStore::store(kMadeUp, "0000"));
        EXPECT_TRUE(PinStore::store(kCardA, "1111"));
        answered = true;
    });
    // Fails rather than hangs when the saves wait for the held listing.
    EXPECT_TRUE(test::pollUntil([&] { return answered.load(); }, [] { std::this_thread::yield(); }));
    reader_->release();
    others.join();
    first.join();
    EXPECT_EQ(PinStore::get(kCardA), "1111");
    EXPECT_TRUE(isBacked(kCardA));
    EXPECT_EQ(reader_->mostAtOnce(), 1);
}

// A reader that does not answer lists nothing: made-up ids in a full file
// are refused without a line of the PIN store's own (the reader's WARN tells
// it), the listing asked after a save throws nothing out, and once the reader
// answers again its certificate is listed, saved and backed.
TEST_F(ListingBackingTest, AReaderThatDoesNotAnswerListsNothingUntilItAnswersAgain) {
    startSigner();
    reader_->plug({kCardA});
    reader_->setAnswering(false);
    ASSERT_TRUE(PinStore::store(kMadeUp, "0000"));
    ASSERT_TRUE(reader_->waitForListings(1));
    ASSERT_EQ(test::MadeUpPinsPage::fillWithSmallIds(PinStore::path()), "");
    {
        LogCapture log;
        EXPECT_FALSE(PinStore::store(kCardA, "1111"));
        EXPECT_EQ(log.count("WARN", "could not be listed"), 0);
        EXPECT_EQ(log.count("WARN", "PinStore: pins.dat is full"), 1);
    }

    reader_->setAnswering(true);
    EXPECT_TRUE(PinStore::store(kCardA, "1111"));
    EXPECT_EQ(PinStore::get(kCardA), "1111");
    EXPECT_TRUE(isBacked(kCardA));
    EXPECT_FALSE(isBacked(kMadeUp));
}

// A caller to whom the list is optional gets the signer's own answer, which
// never waits behind the card driver; a busy reader's empty answer leaves the
// latest listing as it was.
TEST(ListingIfFreeTest, IsTheSignersOwnAndABusyReadersEmptyAnswerForgetsNothing) {
    class BusyReader : public ISigner {
    public:
        std::vector<CertificateInfo> listCertificates() override {
            ++listings;
            std::vector<CertificateInfo> list(1);
            list[0].id = kCardA;
            return list;
        }
        std::vector<CertificateInfo> listCertificatesIfFree() override {
            return busy ? std::vector<CertificateInfo>{} : listCertificates();
        }
        Bytes signData(const Bytes&, const std::string&, const std::string&) override { return {}; }
        bool warmUp(const std::string&, const std::string&) override { return false; }
        Bytes getCertificateDer(const std::string&) override { return {}; }

        bool busy = false;
        int listings = 0;
    };
    const test::IsolatedHome home;
    auto reader = std::make_unique<BusyReader>();
    BusyReader* inner = reader.get();
    ListingRecordingSigner signer(std::move(reader));
    EXPECT_EQ(signer.listCertificatesIfFree().size(), 1u);
    inner->busy = true;
    EXPECT_TRUE(signer.listCertificatesIfFree().empty());
    EXPECT_EQ(inner->listings, 1);

    ASSERT_TRUE(PinStore::store(kCardA, "1111"));
    EXPECT_TRUE(isBacked(kCardA));

    // What the PIN store is given: no answer, never an empty listing.
    EXPECT_EQ(listedIdsIfFree(signer), std::nullopt);
    inner->busy = false;
    EXPECT_EQ(listedIdsIfFree(signer), std::vector<std::string>{kCardA});
}

// The store signer's listing, counted: how many a page's posts start.
class CountedListings : public ISigner {
public:
    explicit CountedListings(std::unique_ptr<ISigner> signer) : signer_(std::move(signer)) {}

    // True once count listings have ended and none runs.
    [[nodiscard]] bool waitForEnded(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test::kPollDeadline, [&] { return running_ == 0 && ended_ >= count; });
    }
    int started() {
        std::lock_guard lock(mutex_);
        return ended_ + running_;
    }

    std::vector<CertificateInfo> listCertificates() override {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        std::vector<CertificateInfo> list = signer_->listCertificates();
        {
            std::lock_guard lock(mutex_);
            --running_;
            ++ended_;
        }
        changed_.notify_all();
        return list;
    }
    Bytes signData(const Bytes& data, const std::string& id, const std::string& pin) override {
        return signer_->signData(data, id, pin);
    }
    bool warmUp(const std::string& id, const std::string& pin) override { return signer_->warmUp(id, pin); }
    Bytes getCertificateDer(const std::string& id) override { return signer_->getCertificateDer(id); }

private:
    const std::unique_ptr<ISigner> signer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    int ended_ = 0;
};

// A page posts PINs for a hundred ids of its own making, each asking for a
// listing: they share the listings, one at a time with a pause after each,
// and every save is answered.
TEST_F(ListingBackingTest, AHundredMadeUpIdsStartNoMoreThanAFewListings) {
    startSigner(kNoSecondListing);
    reader_->plug({kCardA});
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(PinStore::store(std::string(kMadeUp) + "-" + std::to_string(i), "0000")) << i;
    }
    ASSERT_TRUE(reader_->waitForListings(1));
    EXPECT_LE(reader_->listings(), 2);
    EXPECT_EQ(reader_->mostAtOnce(), 1);
    EXPECT_FALSE(isBacked(kMadeUp + std::string("-0")));
}

// Each store file of exports behind a password (with their companions, as
// the log asks) is read once for all of a page's posts: a listing of files
// that have not changed derives nothing, however many listings there are.
TEST_F(ListingBackingTest, AStoreListingOfFilesThatHaveNotChangedDerivesNothing) {
    const test::TestPki pki;
    const test::CertStoreFolder folder;
    const std::vector<std::string> names = {"anna", "boris", "vera"};
    for (const std::string& name : names) {
        folder.addExported(name, pki.issue(), "4711", {"-macalg", "sha512"});
        ASSERT_EQ(folder.extractCompanion(name, "4711"), 0);
    }
    auto counted = std::make_unique<CountedListings>(std::make_unique<SignerWin>());
    CountedListings* listings = counted.get();
    signer_ = std::make_unique<ListingRecordingSigner>(std::move(counted), kNoSecondListing);

    const std::uint64_t judged = platform::StoreFileVerdicts::judgements();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(PinStore::store(std::string(kMadeUp) + "-" + std::to_string(i), "0000")) << i;
    }
    ASSERT_TRUE(listings->waitForEnded(1));
    EXPECT_LE(listings->started(), 2);
    EXPECT_EQ(platform::StoreFileVerdicts::judgements() - judged, names.size());

    // Read again and again, as the main window and each run read the store.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(signer_->listCertificates().size(), names.size());
    }
    EXPECT_EQ(platform::StoreFileVerdicts::judgements() - judged, names.size());
}

// The pause after each listing, as the listing thread waits it out: noted,
// and held until the test ends it (or the signer goes).
class HeldPauses {
public:
    ListingRecordingSigner::Pause pause() {
        return [this](std::chrono::milliseconds length, std::stop_token stop) {
            std::unique_lock lock(mutex_);
            lengths_.push_back(length);
            const std::size_t mine = lengths_.size();
            changed_.notify_all();
            changed_.wait(lock, stop, [&] { return ended_ >= mine; });
        };
    }
    // True once count pauses have begun.
    [[nodiscard]] bool waitForBegun(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test::kPollDeadline, [&] { return lengths_.size() >= count; });
    }
    void endOne() {
        {
            std::lock_guard lock(mutex_);
            ++ended_;
        }
        changed_.notify_all();
    }
    std::vector<std::chrono::milliseconds> lengths() {
        std::lock_guard lock(mutex_);
        return lengths_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<std::chrono::milliseconds> lengths_;
    std::size_t ended_ = 0;
};

// Requests that come while a listing runs, and those of the pause after it,
// wait as one listing, which begins only once the pause (kPause) is over; a
// pause with no request in it is followed by none.
TEST_F(ListingBackingTest, AtMostOneListingWaitsAndItBeginsAfterThePause) {
    HeldPauses pauses;
    startSigner(ListingRecordingSigner::kPause, pauses.pause());
    reader_->plug({kCardA});
    reader_->hold();
    ASSERT_TRUE(PinStore::store(kMadeUp, "0000"));
    ASSERT_TRUE(test::pollUntil([&] { return reader_->listingHeld(); }, [] { std::this_thread::yield(); }));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(PinStore::store(std::string(kMadeUp) + "-listing-" + std::to_string(i), "0000"));
    }
    reader_->release();
    ASSERT_TRUE(pauses.waitForBegun(1));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(PinStore::store(std::string(kMadeUp) + "-pause-" + std::to_string(i), "0000"));
    }
    EXPECT_EQ(reader_->listings(), 1);

    pauses.endOne();
    ASSERT_TRUE(pauses.waitForBegun(2));
    EXPECT_EQ(reader_->listings(), 2);
    pauses.endOne();
    ASSERT_TRUE(pauses.waitForBegun(2));
    // Joins the listing thread: whatever it would have listed, it has.
    signer_.reset();
    EXPECT_EQ(reader_->listings(), 2);
    EXPECT_EQ(reader_->mostAtOnce(), 1);
    EXPECT_EQ(pauses.lengths(), (std::vector<std::chrono::milliseconds>(2, ListingRecordingSigner::kPause)));
}

// A signer that goes ends the pause under way at once.
TEST_F(ListingBackingTest, TheSignerGoingEndsThePause) {
    HeldPauses pauses;
    startSigner(ListingRecordingSigner::kPause, pauses.pause());
    ASSERT_TRUE(PinStore::store(kMadeUp, "0000"));
    ASSERT_TRUE(pauses.waitForBegun(1));
    PinStore::setListedIds({});
    signer_.reset();
    EXPECT_EQ(pauses.lengths().size(), 1u);
}

struct FirstListingCase {
    const char* name;
    // The reader as the run's first listing finds it.
    std::function<void(CardReader& reader)> reader;
    std::chrono::milliseconds wait;
    bool saved;
    bool backed;
    bool pending;
};

void PrintTo(const FirstListingCase& c, std::ostream* out) {
    *out << c.name;
}

class FirstListingTest : public ListingBackingTest, public testing::WithParamInterface<FirstListingCase> {};

// No listing of this run has answered and the reader is busy (the PIN
// store's own list gives no answer) when a card's PIN is saved into a full
// pins.dat: the save waits for the run's first listing and goes by it; a
// reader that stays busy past the wait leaves the PIN waiting as pending.
// Only a listing that fails refuses it.
TEST_P(FirstListingTest, ASaveBeforeTheRunsFirstListingGoesByIt) {
    const FirstListingCase& c = GetParam();
    // Before the signer: no listing asked for it.
    ASSERT_TRUE(PinStore::storeChosen("0:EARLIER", "2222"));
    startSigner();
    PinStore::setListedIds([]() -> std::optional<std::vector<std::string>> { return std::nullopt; }, c.wait);
    ASSERT_EQ(test::MadeUpPinsPage::fillWithSmallIds(PinStore::path()), "");
    c.reader(*reader_);

    EXPECT_EQ(PinStore::store(kCardA, "1111"), c.saved);
    EXPECT_EQ(PinStore::get(kCardA).has_value(), c.saved);
    EXPECT_EQ(isBacked(kCardA), c.backed);
    const std::vector<std::string> pending = BackedPinIds::parse(test::readFileText(PendingPinIds::path()));
    EXPECT_EQ(std::find(pending.begin(), pending.end(), kCardA) != pending.end(), c.pending);
    EXPECT_LE(test::readFileText(PinStore::path()).size(), platform::kMaxSmallFileBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, FirstListingTest,
    testing::Values(FirstListingCase{"ListsTheCard", [](CardReader& reader) { reader.plug({kCardA}); },
                                     PinStore::kFirstListingWait, true, true, false},
                    FirstListingCase{"ListsAnotherCard", [](CardReader& reader) { reader.plug({kCardB}); },
                                     PinStore::kFirstListingWait, false, false, false},
                    FirstListingCase{"DoesNotAnswer", [](CardReader& reader) { reader.setAnswering(false); },
                                     PinStore::kFirstListingWait, false, false, false},
                    // No wait at all: the listing cannot have answered.
                    FirstListingCase{"StaysBusyPastTheWait", [](CardReader& reader) { reader.hold(); },
                                     std::chrono::milliseconds(0), true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::signing
