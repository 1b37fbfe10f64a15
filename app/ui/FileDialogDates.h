#pragma once

class QFileDialog;

namespace velk::ui {

// Qt's own file dialog writes a file's date and size in the system's locale
// ("12 Dec 2024 16:52:12", "25 bytes" under C.UTF-8), whatever locale the
// program has made its default, and gives the date column less room than its
// header ("Дата на промяна") needs. This makes the dialog write dates and
// sizes in the default locale, for the eye and for a screen reader alike
// (a size in bytes in the counted form Bulgarian takes after a number:
// "25 байта", "1 байт"),
// and gives the column
// room for its header and a date; once shown, the dialog widens (within the
// screen) so that every column shows without a sideways scroll, and where
// the screen is too narrow for the widths Qt restored from the user's last
// file dialog, the columns give up what does not fit, the name first.
void showDatesInDefaultLocale(QFileDialog& dialog);

}  // namespace velk::ui
