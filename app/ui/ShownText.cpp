/*
 * Converts outside text into the single line that is shown, through core::visibleLine or its
 * as-typed variant, going through UTF-8 in both directions.
 */
#include "ui/ShownText.h"

#include <QByteArray>

#include "common/VisibleText.h"

namespace velk::ui {

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

QString shownLine(const std::string& text) {
    return fromUtf8(core::visibleLine(text));
}

QString shownLine(const QString& text) {
    // A QString goes to UTF-8 first, so both shownLine overloads filter the same bytes in the same
    // way.
    const QByteArray utf8 = text.toUtf8();
    return fromUtf8(
        core::visibleLine(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
}

QString shownLineAsTyped(const std::string& text) {
    return fromUtf8(core::visibleLineAsTyped(text));
}

}  // namespace velk::ui
