#pragma once

#include <QString>
#include <QTranslator>

#include <memory>

namespace velk::agent {

// The folder of Qt's own translations (Debian's qttranslations5-l10n puts
// them into Qt's translations path).
QString qtTranslationsFolder();

// Qt's own texts (the standard buttons, the file dialog's labels and
// buttons) in Bulgarian: Qt's translation qtbase_bg from folder, installed on
// the application for as long as the returned translator lives. It answers
// for Qt's own classes alone: the program's texts stay as they are, whatever
// the file holds. For as long, Qt's default locale is Bulgarian (Bulgaria).
// Without the file Qt's texts stay in English: one INFO line, and null.
std::unique_ptr<QTranslator> installQtTranslation(const QString& folder);

}  // namespace velk::agent
