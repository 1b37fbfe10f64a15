// The process's one holder of "the PIN for certificate X now", over a real
// pins.dat in a temporary home.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/signing/pins/BackedPinIds.h"
#include "infrastructure/signing/pins/CertificatePins.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "support/TempDir.h"

namespace velk::signing {
namespace {

using Keeper = CertificatePins::Keeper;

class CertificatePinsTest : public testing::Test {
protected:
    CertificatePinsTest() { CertificatePins::clear(); }
    ~CertificatePinsTest() override {
        CertificatePins::clear();
        CertificatePins::setPrompt({});
    }

    test::IsolatedHome home_;
};

// Every way a PIN comes or goes, and what the next use reads for the
// certificate, and what pins.dat keeps.
TEST_F(CertificatePinsTest, ThePinForACertificateIsTheLastOneGivenOrKeptAndNoneOnceTakenBack) {
    struct Case {
        const char* name;
        std::function<void()> steps;
        std::optional<std::string> presented;
        std::optional<std::string> remembered;
    };
    const std::string id = "AB12";
    const std::vector<Case> cases = {
        {"nothing", [] {}, std::nullopt, std::nullopt},
        {"remembered only", [&] { ASSERT_TRUE(PinStore::store(id, "1111")); }, "1111", "1111"},
        {"given over a remembered one",
         [&] {
             ASSERT_TRUE(PinStore::store(id, "1111"));
             CertificatePins::give(id, "2222");
         },
         "2222", "1111"},
        {"given, then given none",
         [&] {
             ASSERT_TRUE(PinStore::store(id, "1111"));
             CertificatePins::give(id, "2222");
             CertificatePins::give(id, "");
         },
         "1111", "1111"},
        {"given, then kept by a page",
         [&] {
             CertificatePins::give(id, "2222");
             ASSERT_TRUE(CertificatePins::keep(id, "3333", Keeper::Page));
         },
         "3333", "3333"},
        {"kept by a person", [&] { ASSERT_TRUE(CertificatePins::keep(id, "4444", Keeper::Person)); }, "4444",
         "4444"},
        {"given and remembered, then taken back",
         [&] {
             ASSERT_TRUE(PinStore::store(id, "1111"));
             CertificatePins::give(id, "2222");
             ASSERT_TRUE(CertificatePins::forget(id));
         },
         std::nullopt, std::nullopt},
        {"the given one refused",
         [&] {
             ASSERT_TRUE(PinStore::store(id, "1111"));
             CertificatePins::give(id, "2222");
             CertificatePins::refused(id, "2222");
         },
         "1111", "1111"},
        {"the remembered one refused",
         [&] {
             ASSERT_TRUE(PinStore::store(id, "1111"));
             CertificatePins::refused(id, "1111");
         },
         std::nullopt, std::nullopt},
        // Saved meanwhile, another PIN is not the refused one: it stays.
        {"another one refused",
         [&] {
             ASSERT_TRUE(PinStore::store(id, "5555"));
             CertificatePins::refused(id, "1111");
         },
         "5555", "5555"},
        {"given for another certificate", [&] { CertificatePins::give("CD34", "6666"); }, std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertificatePins::clear();
        PinStore::remove(id);
        c.steps();
        EXPECT_EQ(CertificatePins::pinFor(id), c.presented);
        EXPECT_EQ(PinStore::get(id), c.remembered);
    }
}

// A page's PIN that pins.dat cannot take is refused and held nowhere; a
// person's is held for the process all the same.
TEST_F(CertificatePinsTest, APinPinsDatRefusesIsHeldOnlyWhenAPersonGaveIt) {
    const std::string tooLong(PinStore::kMaxPinBytes + 1, '7');
    EXPECT_FALSE(CertificatePins::keep("AB12", tooLong, Keeper::Page));
    EXPECT_EQ(CertificatePins::pinFor("AB12"), std::nullopt);
    EXPECT_FALSE(CertificatePins::keep("AB12", tooLong, Keeper::Person));
    EXPECT_EQ(CertificatePins::pinFor("AB12"), tooLong);
    EXPECT_EQ(PinStore::get("AB12"), std::nullopt);
}

// The session follows a certificate's PIN by its stamp: it changes exactly
// when the PIN held does, whichever home holds it, and shows nothing of it.
TEST_F(CertificatePinsTest, TheStampChangesExactlyWhenThePinDoes) {
    const std::string none = CertificatePins::stampOf("AB12");
    CertificatePins::give("AB12", "1234");
    const std::string given = CertificatePins::stampOf("AB12");
    EXPECT_NE(given, none);
    EXPECT_EQ(given.find("1234"), std::string::npos);
    CertificatePins::give("CD34", "9999");
    EXPECT_EQ(CertificatePins::stampOf("AB12"), given);
    ASSERT_TRUE(CertificatePins::keep("AB12", "1234", Keeper::Page));
    EXPECT_EQ(CertificatePins::stampOf("AB12"), given) << "the same PIN, now from pins.dat";
    ASSERT_TRUE(CertificatePins::keep("AB12", "4321", Keeper::Page));
    EXPECT_NE(CertificatePins::stampOf("AB12"), given);
    ASSERT_TRUE(CertificatePins::forget("AB12"));
    EXPECT_EQ(CertificatePins::stampOf("AB12"), none);
}

// What a key made of a PIN: one it took is held (kept across runs when the
// person asked), counts as taken until the PIN changes, backs the
// certificate, and names the file that opened.
TEST_F(CertificatePinsTest, APinAKeyTookIsHeldAndItsFileTriedFirst) {
    CertificatePins::taken("AB12", "1234", "/store/b.p12", false);
    EXPECT_EQ(CertificatePins::pinFor("AB12"), "1234");
    EXPECT_EQ(PinStore::get("AB12"), std::nullopt);
    EXPECT_TRUE(CertificatePins::takenNow("AB12"));
    EXPECT_EQ(CertificatePins::keyFileOf("AB12"), "/store/b.p12");
    const std::vector<std::string> backed = BackedPinIds::load();
    EXPECT_NE(std::find(backed.begin(), backed.end(), "AB12"), backed.end());

    CertificatePins::give("AB12", "5678");
    EXPECT_FALSE(CertificatePins::takenNow("AB12"));
    CertificatePins::taken("AB12", "5678", "", true);
    EXPECT_TRUE(CertificatePins::takenNow("AB12"));
    EXPECT_EQ(PinStore::get("AB12"), "5678");
    EXPECT_EQ(CertificatePins::keyFileOf("AB12"), "/store/b.p12");

    CertificatePins::refused("AB12", "5678");
    EXPECT_FALSE(CertificatePins::takenNow("AB12"));
    EXPECT_EQ(CertificatePins::pinFor("AB12"), std::nullopt);
}

TEST_F(CertificatePinsTest, WithoutAPromptNobodyIsAsked) {
    EXPECT_EQ(CertificatePins::ask({"AB12"}).status, platform::kNteSilentContext);
    CertificatePins::setPrompt([](const platform::PinRequest& request) {
        return platform::PinAnswer{platform::kStatusOk, request.certificateId + "-pin", true};
    });
    const platform::PinAnswer answer = CertificatePins::ask({"AB12"});
    EXPECT_EQ(answer.status, platform::kStatusOk);
    EXPECT_EQ(answer.pin, "AB12-pin");
}

}  // namespace
}  // namespace velk::signing
