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
#include <QStyle>
#include <QTimer>
#include <QTreeView>

#include <algorithm>

namespace velk::ui {

namespace {

// The column QFileSystemModel keeps the modification time in.
constexpr int kDateColumn = 3;

QString dateText(const QDateTime& time) {
    return QLocale().toString(time, QLocale::ShortFormat);
}

// The file system model's own data, but its dates in the default locale.
class DefaultLocaleDates : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        if (index.column() == kDateColumn && role == Qt::DisplayRole) {
            if (const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel())) {
                return dateText(files->lastModified(mapToSource(index)));
            }
        }
        return QIdentityProxyModel::data(index, role);
    }
};

// The least each column keeps when the columns are made to fit: the name
// room for about twenty characters (longer names are elided), the date room
// for a date, the others their header.
int columnFloor(const QTreeView& view, int column, int dateNeeds) {
    const int header = view.header()->sectionSizeHint(column);
    if (column == 0) {
        return std::max(header, 20 * view.fontMetrics().averageCharWidth());
    }
    return column == kDateColumn ? std::max(header, dateNeeds) : header;
}

int overflowOf(const QTreeView& view) {
    return view.header()->length() - view.viewport()->width();
}

// Qt restores the column widths its file dialogs last had, in any program
// of the user, under whatever font and screen they had: a name column
// widened there pushes the date out of sight here. The dialog widens within
// the screen first; what still does not fit is taken from the columns, the
// name first, none below its floor.
void fitEveryColumn(QFileDialog& dialog, QTreeView& view, int dateNeeds) {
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
        const int fitted = std::max(columnFloor(view, column, dateNeeds), size - overflowOf(view));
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
    dialog.setProxyModel(new DefaultLocaleDates(&dialog));

    // The widest a date gets: two-digit days and months, a late hour.
    // Sized after Qt restored the saved column widths, which it does when
    // the dialog is made.
    const QString widest = dateText(QDateTime(QDate(2000, 12, 28), QTime(23, 58, 58)));
    const int margin = 2 * view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 16;
    QHeaderView* header = view->header();
    const int dateNeeds = view->fontMetrics().horizontalAdvance(widest) + margin;
    const int needed = std::max(header->sectionSizeHint(kDateColumn), dateNeeds);
    if (needed > header->sectionSize(kDateColumn)) {
        header->resizeSection(kDateColumn, needed);
    }
    // Once shown and laid out (the first turn of its event loop): every
    // column shows without a sideways scroll, within the screen.
    QTimer::singleShot(0, &dialog, [&dialog, view, dateNeeds] { fitEveryColumn(dialog, *view, dateNeeds); });
}

}  // namespace velk::ui
