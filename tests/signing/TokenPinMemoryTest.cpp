#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "infrastructure/signing/pkcs11/HeldBackCards.h"
#include "infrastructure/signing/pkcs11/TokenPinMemory.h"
#include "support/TempDir.h"

namespace velk::signing {
namespace {

TEST(TokenPinMemoryTest, KeepsTheSessionOfTheSameTokenOnly) {
    TokenPinMemory logins;
    logins.remember(3, "SERIAL-A", "1234", 17);
    EXPECT_EQ(logins.keptSession(3, "SERIAL-A"), 17u);
    EXPECT_EQ(logins.keptSession(4, "SERIAL-A"), 0u);
}

TEST(TokenPinMemoryTest, AnotherTokenInTheSlotDropsTheEntry) {
    TokenPinMemory logins;
    logins.remember(3, "SERIAL-A", "1234", 17);
    EXPECT_EQ(logins.keptSession(3, "SERIAL-B"), 0u);
    // Dropped, not merely hidden: the first token coming back does not revive it.
    EXPECT_EQ(logins.keptSession(3, "SERIAL-A"), 0u);
    EXPECT_EQ(logins.compare(3, "SERIAL-A", "1234"), TokenPinMemory::Match::Unknown);
}

TEST(TokenPinMemoryTest, ForgetHandsBackTheSessionAndReplaceTakesTheNewPin) {
    TokenPinMemory logins;
    logins.remember(1, "S", "old", 5);
    logins.remember(1, "S", "new", 6);
    EXPECT_EQ(logins.compare(1, "S", "new"), TokenPinMemory::Match::Same);
    EXPECT_EQ(logins.compare(1, "S", "old"), TokenPinMemory::Match::Different);
    EXPECT_EQ(logins.forget(1), 6u);
    EXPECT_EQ(logins.forget(1), 0u);
    EXPECT_EQ(logins.compare(1, "S", "new"), TokenPinMemory::Match::Unknown);
}

TEST(TokenPinMemoryTest, ComparesAPinWithTheOneTheTokenTook) {
    TokenPinMemory logins;
    logins.remember(2, "S", "123456", 9);
    struct Case {
        unsigned long slot;
        const char* serial;
        std::string pin;
        TokenPinMemory::Match match;
    };
    for (const Case& c : {Case{2, "S", "123456", TokenPinMemory::Match::Same},
                          Case{2, "S", "123457", TokenPinMemory::Match::Different},
                          Case{2, "S", "12345", TokenPinMemory::Match::Different},
                          Case{2, "S", "1234560", TokenPinMemory::Match::Different},
                          Case{2, "S", std::string("123456\0", 7), TokenPinMemory::Match::Different},
                          Case{2, "S", "", TokenPinMemory::Match::Different},
                          Case{2, "OTHER", "123456", TokenPinMemory::Match::Unknown},
                          Case{5, "S", "123456", TokenPinMemory::Match::Unknown}}) {
        EXPECT_EQ(logins.compare(c.slot, c.serial, c.pin), c.match)
            << c.slot << " " << c.serial << " " << c.pin;
    }
    // Compared, never dropped: the token in the slot is still logged in with it.
    EXPECT_EQ(logins.keptSession(2, "S"), 9u);
}

// A card that refused a PIN nobody typed gives a page no further try, also
// after a restart (a new memory), until the person's typed PIN logs it in.
// Each card is held back on its own; the file names no serial number.
TEST(TokenPinMemoryTest, ACardHeldBackStaysSoAcrossRestartsUntilThePersonsPinIsTaken) {
    test::IsolatedHome home;
    {
        TokenPinMemory run;
        run.refusedBy("CARD-A", false);
        EXPECT_FALSE(run.holdsBackHeldPins("CARD-A")) << "the person's own typo holds nothing back";
        run.refusedBy("CARD-A", true);
        run.refusedBy("CARD-B", true);
        EXPECT_TRUE(run.holdsBackHeldPins("CARD-A"));
    }
    TokenPinMemory restarted;
    EXPECT_TRUE(restarted.holdsBackHeldPins("CARD-A"));
    EXPECT_TRUE(restarted.holdsBackHeldPins("CARD-B"));
    EXPECT_FALSE(restarted.holdsBackHeldPins("CARD-C"));
    restarted.takenBy("CARD-A", false);
    EXPECT_TRUE(TokenPinMemory().holdsBackHeldPins("CARD-A")) << "a held PIN lifted the hold";
    restarted.takenBy("CARD-A", true);
    EXPECT_FALSE(TokenPinMemory().holdsBackHeldPins("CARD-A"));
    EXPECT_TRUE(TokenPinMemory().holdsBackHeldPins("CARD-B"));

    std::string text;
    std::getline(std::ifstream(HeldBackCards::path()), text, '\0');
    EXPECT_EQ(text.find("CARD-"), std::string::npos) << text;
}

// The file is outside input: whatever it holds that is no list of names
// holds no card back, and the next hold writes it anew.
TEST(TokenPinMemoryTest, AHeldBackCardsFileThatIsNoListHoldsNothingBack) {
    test::IsolatedHome home;
    for (const char* text :
         {"", "{", "[\"x\"", "null", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "\xff\xfe"}) {
        SCOPED_TRACE(text);
        std::filesystem::create_directories(std::filesystem::path(HeldBackCards::path()).parent_path());
        std::ofstream(HeldBackCards::path(), std::ios::trunc) << text;
        EXPECT_FALSE(HeldBackCards::holds("CARD-A"));
        HeldBackCards::hold("CARD-A");
        EXPECT_TRUE(HeldBackCards::holds("CARD-A"));
    }
}

}  // namespace
}  // namespace velk::signing
