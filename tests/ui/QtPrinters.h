#pragma once

#include <QString>

#include <ostream>

// gtest shows a QString (alone or in a QStringList) as its text, not as the
// bytes of its characters.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
