/*
 * Checks identifierProblem, which returns an empty string when an identifier fits the chosen
 * identifier type and otherwise a message naming the fault and the digits that type takes. The
 * first test walks a table of type, identifier and expected fit. The second pins the exact
 * messages, whose opening differs between an empty identifier and one that does not fit. Only
 * ASCII digits count: full-width or Arabic-Indic digits, an embedded NUL, blanks and letter
 * prefixes all fail. With no type chosen, any text passes, the empty one included.
 */
#include "common/SenderIdentifierRule.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velk::core {
namespace {

// fits means identifierProblem returned an empty string for this type and identifier.
struct RuleCase {
    IdentifierType type;
    std::string_view identifier;
    bool fits;
};

TEST(SenderIdentifierRuleTest, EachTypeTakesItsDigitsAlone) {
    // The lengths run: BUS_BULSTAT takes 9 or 13 digits, so 8 and 10 fail; IND_BULSTAT takes 9, 10
    // or 13, so 11 fails; IND_EGN and IND_LNCH take exactly 10; IND_SLNO takes any non-empty run
    // of digits.
    const std::vector<RuleCase> cases = {
        {IdentifierType::BUS_BULSTAT, "123456789", true},
        {IdentifierType::BUS_BULSTAT, "1234567890123", true},
        {IdentifierType::BUS_BULSTAT, "", false},
        {IdentifierType::BUS_BULSTAT, "12345678", false},
        {IdentifierType::BUS_BULSTAT, "1234567890", false},
        {IdentifierType::BUS_BULSTAT, "BG123456789", false},  // a VAT number, not the EIK
        {IdentifierType::BUS_BULSTAT, "123 456 789", false},
        {IdentifierType::BUS_BULSTAT, " 123456789", false},  // the window trims; the store does not
        {IdentifierType::IND_EGN, "8001010000", true},
        {IdentifierType::IND_EGN, "800101000", false},
        {IdentifierType::IND_EGN, "80010100001", false},
        {IdentifierType::IND_EGN, "８００１０１００００", false},  // full-width digits
        {IdentifierType::IND_EGN, "٨٠٠١٠", false},                 // five Arabic-Indic digits: ten bytes
        {IdentifierType::IND_EGN,
         std::string_view("80010100\0"
                          "0",
                          10),
         false},
        {IdentifierType::IND_EGN, "", false},
        {IdentifierType::IND_BULSTAT, "123456789", true},
        {IdentifierType::IND_BULSTAT, "8001010000", true},
        {IdentifierType::IND_BULSTAT, "1234567890123", true},
        {IdentifierType::IND_BULSTAT, "12345678901", false},
        {IdentifierType::IND_LNCH, "1000000001", true},
        {IdentifierType::IND_LNCH, "100000000", false},
        {IdentifierType::IND_LNCH, "10000000a1", false},
        {IdentifierType::IND_SLNO, "123", true},
        {IdentifierType::IND_SLNO, "12a", false},
        {IdentifierType::IND_SLNO, "", false},
        // No type chosen: any identifier, or none.
        {IdentifierType::None, "", true},
        {IdentifierType::None, "нещо", true},
    };
    for (const RuleCase& c : cases) {
        // The failure output names the type's code beside the quoted identifier, so a failing row
        // can be found in the table.
        EXPECT_EQ(identifierProblem(c.type, c.identifier).empty(), c.fits)
            << code(c.type) << " \"" << c.identifier << "\"";
    }
}

TEST(SenderIdentifierRuleTest, TheWordsSayWhatIsMissingAndWhatTheTypeTakes) {
    // An empty identifier gets the "not entered" opening rather than "does not fit", followed by
    // the type's length rule.
    EXPECT_EQ(identifierProblem(IdentifierType::BUS_BULSTAT, ""),
              "Не е въведен идентификатор за избрания тип. ЕИК / Булстат на търговец се състои от 9 или 13 "
              "цифри.");
    EXPECT_EQ(identifierProblem(IdentifierType::IND_EGN, "123"),
              "Идентификаторът не отговаря на избрания тип. ЕГН се състои от 10 цифри.");
    EXPECT_EQ(identifierProblem(IdentifierType::IND_LNCH, "x"),
              "Идентификаторът не отговаря на избрания тип. Личният номер на чужденец се състои от 10 "
              "цифри.");
    EXPECT_EQ(identifierProblem(IdentifierType::IND_BULSTAT, "1"),
              "Идентификаторът не отговаря на избрания тип. Булстат на физическо лице се състои от 9, 10 "
              "или 13 цифри.");
    // IND_SLNO has no fixed length, so its message speaks of digits alone.
    EXPECT_EQ(identifierProblem(IdentifierType::IND_SLNO, "x"),
              "Идентификаторът не отговаря на избрания тип. Служебният номер се състои само от цифри.");
}

}  // namespace
}  // namespace velk::core
