/*
 * Checks a sender's identifier against its type. ruleFor maps each type to its allowed lengths and
 * the words that explain them. identifierProblem returns an empty string when the text fits, and
 * otherwise a message ending in those words. A type that has no words, such as None, accepts any
 * text.
 */
#include "ui/SenderIdentifierRule.h"

#include <QCoreApplication>

#include <algorithm>
#include <vector>

namespace velk::ui {

namespace {

// Translates in the MainWindow context, so these texts share that window's translations.
QString tr(const char* text) {
    return QCoreApplication::translate("MainWindow", text);
}

struct Rule {
    std::vector<int> lengths;  // empty: any length of at least one
    const char* words;
};

Rule ruleFor(core::IdentifierType type) {
    switch (type) {
        case core::IdentifierType::BUS_BULSTAT:
            return {{9, 13}, "ЕИК / Булстат на търговец се състои от 9 или 13 цифри."};
        case core::IdentifierType::IND_EGN:
            return {{10}, "ЕГН се състои от 10 цифри."};
        case core::IdentifierType::IND_BULSTAT:
            return {{9, 10, 13}, "Булстат на физическо лице се състои от 9, 10 или 13 цифри."};
        case core::IdentifierType::IND_LNCH:
            return {{10}, "Личният номер на чужденец се състои от 10 цифри."};
        case core::IdentifierType::IND_SLNO:
            return {{}, "Служебният номер се състои само от цифри."};
        case core::IdentifierType::None:
            break;
    }
    return {{}, nullptr};
}

// Only '0' to '9' pass, so other Unicode digits fail; an empty text passes here, but
// identifierProblem has already turned that case away.
bool asciiDigitsOnly(const QString& text) {
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

}  // namespace

QString identifierProblem(core::IdentifierType type, const QString& identifier) {
    const Rule rule = ruleFor(type);
    if (rule.words == nullptr) {
        return {};
    }
    if (identifier.isEmpty()) {
        return tr("Не е въведен идентификатор за избрания тип. %1").arg(tr(rule.words));
    }
    // Length counts UTF-16 units. For example, an EGN "123456789" has 9 units, which is not in
    // {10}, so it fails. For a service number the list is empty, so only the digits are checked.
    const bool lengthFits = rule.lengths.empty() || std::find(rule.lengths.begin(), rule.lengths.end(),
                                                              identifier.size()) != rule.lengths.end();
    if (!lengthFits || !asciiDigitsOnly(identifier)) {
        return tr("Идентификаторът не отговаря на избрания тип. %1").arg(tr(rule.words));
    }
    return {};
}

}  // namespace velk::ui
