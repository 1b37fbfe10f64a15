/*
 * Checks a sender's identifier against the rule for its type. ruleFor gives each type its allowed
 * digit counts and the sentence the window shows. identifierProblem then tests for an empty
 * identifier, then the length, then ASCII digits only, and puts in front of that sentence a
 * lead-in that says which test failed.
 */
#include "common/SenderIdentifierRule.h"

#include <algorithm>
#include <vector>

namespace velk::core {

namespace {

// A rule whose words are null means the type has no check at all.
struct Rule {
    std::vector<std::size_t> lengths;  // empty: any length of at least one
    const char* words;
};

// IdentifierType::None, and any value outside the listed cases, reaches the final return with null
// words, so every identifier, empty included, passes.
Rule ruleFor(IdentifierType type) {
    switch (type) {
        case IdentifierType::BUS_BULSTAT:
            return {{9, 13}, "ЕИК / Булстат на търговец се състои от 9 или 13 цифри."};
        case IdentifierType::IND_EGN:
            return {{10}, "ЕГН се състои от 10 цифри."};
        case IdentifierType::IND_BULSTAT:
            return {{9, 10, 13}, "Булстат на физическо лице се състои от 9, 10 или 13 цифри."};
        case IdentifierType::IND_LNCH:
            return {{10}, "Личният номер на чужденец се състои от 10 цифри."};
        case IdentifierType::IND_SLNO:
            return {{}, "Служебният номер се състои само от цифри."};
        case IdentifierType::None:
            break;
    }
    return {{}, nullptr};
}

// Bytes, not characters: a digit of another script is no digit here, and
// with ASCII digits alone the byte count is the digit count.
bool asciiDigitsOnly(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string identifierProblem(IdentifierType type, std::string_view identifier) {
    const Rule rule = ruleFor(type);
    if (rule.words == nullptr) {
        return {};
    }
    if (identifier.empty()) {
        return std::string("Не е въведен идентификатор за избрания тип. ") + rule.words;
    }
    // An empty lengths list accepts any size here; the empty identifier was already refused above,
    // so a service number needs at least one digit. Example: IND_BULSTAT with 11 digits matches
    // none of 9, 10 and 13, so it is refused.
    const bool lengthFits = rule.lengths.empty() || std::find(rule.lengths.begin(), rule.lengths.end(),
                                                              identifier.size()) != rule.lengths.end();
    if (!lengthFits || !asciiDigitsOnly(identifier)) {
        return std::string("Идентификаторът не отговаря на избрания тип. ") + rule.words;
    }
    return {};
}

}  // namespace velk::core
