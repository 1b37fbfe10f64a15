#pragma once

#include <QString>

#include <string>

namespace velk::ui {

// Text from outside (a page's origin and words, a certificate's names, a
// token's label, a file name) as every dialog shows it: by the one table the
// tray's line and the log follow (core::visibleLine), read by whole code
// points, so the same words look the same wherever they appear. Controls and
// line breaks are blanks; direction controls and the other invisible
// characters (default-ignorable marks, letters that draw as a blank), those
// past U+FFFF too, are gone.
QString shownLine(const std::string& text);
QString shownLine(const QString& text);
// The same, its blanks as typed (a path, a file filter).
QString shownLineAsTyped(const std::string& text);

}  // namespace velk::ui
