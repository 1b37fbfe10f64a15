#pragma once

#include <QFrame>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "ui/HeldSiteList.h"

class QLabel;
class QLineEdit;
class QListView;
class QModelIndex;
class QPushButton;
class QSortFilterProxyModel;
class QStandardItemModel;

namespace velk::ui {

class ElidedLabel;

// The sites the local API holds back, named in the main window as the tray
// names them: those told of lately first, then every other site still
// asking by name, so a person finds their own by eye or by the search field
// however many a page keeps asking. One button lets the selected site's next
// request show its dialog (a double-click on its row does the same): the way
// through on a desktop without a tray, for a message the person missed, or
// for a site the tray has not come to yet. The list scrolls within a few
// rows' height. Hidden while there is none. GUI thread only.
class HeldSitesPanel : public QFrame {
    Q_OBJECT

public:
    // The rows shown without scrolling.
    static constexpr int kRowsInSight = 5;

    explicit HeldSitesPanel(QWidget* parent = nullptr);

    // A row the person selected stays selected while its site is listed;
    // else the first row shown is, the site told of last while the search
    // is empty.
    void setEntries(const std::vector<HeldSiteList::Entry>& entries);

    // Runs with the entry's site when the person lets it through; the owner
    // assigns it.
    std::function<void(const std::string& site)> onLetThrough;

signals:
    // Rows were set: the window may grow to hold them.
    void listed();

private:
    // The entry of a row of the view, or null.
    const HeldSiteList::Entry* entryAt(const QModelIndex& index) const;
    // Keeps a row selected while any is shown, and the button on it.
    void selectionChanged();
    // Runs change, which may move the selection, as no choice of the
    // person's.
    void quietly(const std::function<void()>& change);
    void letThrough(const QModelIndex& index);

    // In the order the model has them.
    std::vector<HeldSiteList::Entry> entries_;
    QStandardItemModel* model_ = nullptr;
    QSortFilterProxyModel* shown_ = nullptr;
    QLineEdit* search_ = nullptr;
    QListView* view_ = nullptr;
    ElidedLabel* requester_ = nullptr;
    QLabel* done_ = nullptr;
    QPushButton* button_ = nullptr;
    // The selected row is the person's choice, not selectFirst's.
    bool chosen_ = false;
    bool selecting_ = false;
};

}  // namespace velk::ui
