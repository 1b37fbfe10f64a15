#include "ui/FileDialogDates.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QRect>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <utility>

namespace velk::ui {

namespace {

// The columns QFileSystemModel keeps a file's size and modification time in.
constexpr int kSizeColumn = 1;
constexpr int kDateColumn = 3;

QString dateText(const QDateTime& time) {
    return QLocale().toString(time, QLocale::ShortFormat);
}

// A file's size in the default locale. Qt's locale data writes a count of
// bytes in Bulgarian with the plural that stands alone ("25 байтове"), where
// Bulgarian takes the counted form after a number ("25 байта", one "байт");
// from a kilobyte on the size carries Qt's units and stays as Qt writes it
// (formattedDataSize counts in bytes below 1024).
QString sizeText(qint64 bytes) {
    const QLocale locale;
    if (locale.language() == QLocale::Bulgarian && bytes > -1024 && bytes < 1024) {
        return locale.toString(bytes) + (bytes == 1 ? QStringLiteral(" байт") : QStringLiteral(" байта"));
    }
    return locale.formattedDataSize(bytes);
}

// The file system model's own data, but its sizes and dates in the default
// locale. Qt writes both in the system's locale, whose words for the units
// come with the locale ("25 bytes" under C.UTF-8), not from a translation:
// loading Qt's Bulgarian translation cannot change them.
class DefaultLocaleTexts : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (files != nullptr && role == Qt::DisplayRole) {
            const QModelIndex source = mapToSource(index);
            if (index.column() == kDateColumn) {
                return dateText(files->lastModified(source));
            }
            // A folder shows no size.
            if (index.column() == kSizeColumn && !files->isDir(source)) {
                return sizeText(files->size(source));
            }
        }
        return QIdentityProxyModel::data(index, role);
    }
};

// What the widest of the texts needs in a column of the view.
int columnNeeds(const QTreeView& view, const QStringList& texts) {
    int widest = 0;
    for (const QString& text : texts) {
        widest = std::max(widest, view.fontMetrics().horizontalAdvance(text));
    }
    return widest + 2 * view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 16;
}

// What the date and size columns need: the widest date (two-digit days and
// months, a late hour) and the widest sizes in the default locale's words.
struct Needs {
    int date = 0;
    int size = 0;
};

// The least each column keeps when the columns are made to fit: the name
// room for about twenty characters (longer names are elided), the date and
// the size room for theirs, the others their header.
int columnFloor(const QTreeView& view, int column, const Needs& needs) {
    const int header = view.header()->sectionSizeHint(column);
    if (column == 0) {
        return std::max(header, 20 * view.fontMetrics().averageCharWidth());
    }
    if (column == kDateColumn) {
        return std::max(header, needs.date);
    }
    return column == kSizeColumn ? std::max(header, needs.size) : header;
}

int overflowOf(const QTreeView& view) {
    return view.header()->length() - view.viewport()->width();
}

// Qt restores the column widths its file dialogs last had, in any program
// of the user, under whatever font and screen they had: a name column
// widened there pushes the date out of sight here. The dialog widens within
// the screen first; what still does not fit is taken from the columns, the
// name first, none below its floor.
void fitEveryColumn(QFileDialog& dialog, QTreeView& view, const Needs& needs) {
    const int overflow = overflowOf(view);
    const QScreen* screen = dialog.screen();
    if (overflow <= 0 || screen == nullptr) {
        return;
    }
    const QRect room = screen->availableGeometry();
    const int width = std::min(dialog.width() + overflow, std::max(dialog.width(), room.width()));
    dialog.resize(width, dialog.height());
    if (dialog.frameGeometry().right() > room.right()) {
        dialog.move(std::max(room.left(), room.right() - dialog.frameGeometry().width()), dialog.y());
    }
    QHeaderView* header = view.header();
    for (int column = 0; column < header->count() && overflowOf(view) > 0; ++column) {
        if (header->isSectionHidden(column)) {
            continue;  // the person hid it, in the header's menu
        }
        const int size = header->sectionSize(column);
        const int fitted = std::max(columnFloor(view, column, needs), size - overflowOf(view));
        if (fitted < size) {
            header->resizeSection(column, fitted);
        }
    }
}

}  // namespace

void showDatesInDefaultLocale(QFileDialog& dialog) {
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (view == nullptr) {
        return;  // not Qt's own dialog
    }
    dialog.setProxyModel(new DefaultLocaleTexts(&dialog));

    // Sized after Qt restored the saved column widths, which it does when
    // the dialog is made.
    Needs needs;
    needs.date = columnNeeds(*view, {dateText(QDateTime(QDate(2000, 12, 28), QTime(23, 58, 58)))});
    needs.size = columnNeeds(*view, {sizeText(1023), sizeText(1023 * 1024), sizeText(1023 * 1024 * 1024)});
    QHeaderView* header = view->header();
    for (const auto& [column, need] :
         {std::pair{kDateColumn, needs.date}, std::pair{kSizeColumn, needs.size}}) {
        const int needed = std::max(header->sectionSizeHint(column), need);
        if (needed > header->sectionSize(column)) {
            header->resizeSection(column, needed);
        }
    }
    // Once shown and laid out (the first turn of its event loop): every
    // column shows without a sideways scroll, within the screen.
    QTimer::singleShot(0, &dialog, [&dialog, view, needs] { fitEveryColumn(dialog, *view, needs); });
}

}  // namespace velk::ui
