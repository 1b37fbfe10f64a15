#include <gtest/gtest.h>

#include "infrastructure/signing/TokenPinMemory.h"

namespace velk::signing {
namespace {

TEST(TokenPinMemoryTest, RecallsThePinOfTheSameToken) {
    TokenPinMemory pins;
    pins.remember(3, "SERIAL-A", "1234");
    EXPECT_EQ(pins.recall(3, "SERIAL-A"), "1234");
    EXPECT_EQ(pins.recall(4, "SERIAL-A"), std::nullopt);
}

TEST(TokenPinMemoryTest, AnotherTokenInTheSlotDropsTheEntry) {
    TokenPinMemory pins;
    pins.remember(3, "SERIAL-A", "1234");
    EXPECT_EQ(pins.recall(3, "SERIAL-B"), std::nullopt);
    // Dropped, not merely hidden: the first token coming back does not revive it.
    EXPECT_EQ(pins.recall(3, "SERIAL-A"), std::nullopt);
}

TEST(TokenPinMemoryTest, ForgetAndReplace) {
    TokenPinMemory pins;
    pins.remember(1, "S", "old");
    pins.remember(1, "S", "new");
    EXPECT_EQ(pins.recall(1, "S"), "new");
    pins.forget(1);
    EXPECT_EQ(pins.recall(1, "S"), std::nullopt);
}

TEST(TokenPinMemoryTest, ComparesAPinWithTheOneTheTokenTook) {
    TokenPinMemory pins;
    pins.remember(2, "S", "123456");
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
        EXPECT_EQ(pins.compare(c.slot, c.serial, c.pin), c.match)
            << c.slot << " " << c.serial << " " << c.pin;
    }
    // Compared, never dropped: the token in the slot is still logged in with it.
    EXPECT_EQ(pins.recall(2, "S"), "123456");
}

}  // namespace
}  // namespace velk::signing
