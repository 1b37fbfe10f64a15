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

void widenToShowEveryColumn(QFileDialog& dialog, const QTreeView& view) {
    const int overflow = view.header()->length() - view.viewport()->width();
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
}

}  // namespace

void showDatesInDefaultLocale(QFileDialog& dialog) {
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (view == nullptr) {
        return;  // not Qt's own dialog
    }
    dialog.setProxyModel(new DefaultLocaleDates(&dialog));

    // The widest a date gets: two-digit days and months, a late hour.
    const QString widest = dateText(QDateTime(QDate(2000, 12, 28), QTime(23, 58, 58)));
    const int margin = 2 * view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 16;
    QHeaderView* header = view->header();
    const int needed = std::max(header->sectionSizeHint(kDateColumn),
                                view->fontMetrics().horizontalAdvance(widest) + margin);
    if (needed > header->sectionSize(kDateColumn)) {
        header->resizeSection(kDateColumn, needed);
    }
    // Once shown and laid out (the first turn of its event loop): wide
    // enough that every column shows without a sideways scroll, within the
    // screen.
    QTimer::singleShot(0, &dialog, [&dialog, view] { widenToShowEveryColumn(dialog, *view); });
}

}  // namespace velk::ui
