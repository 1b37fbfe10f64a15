#include <gtest/gtest.h>

#include "infrastructure/signing/pkcs11/TokenPinMemory.h"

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

}  // namespace
}  // namespace velk::signing
