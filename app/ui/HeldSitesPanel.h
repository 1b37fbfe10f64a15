#pragma once

#include <QFrame>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "ui/HeldSiteList.h"

class QScrollArea;
class QVBoxLayout;

namespace velk::ui {

// The sites the local API held back lately, named in the main window as the
// tray names them, each with a button that lets its next request show its
// dialog: the way through on a desktop without a tray, for a message the
// person missed, or for a site the tray has not come to yet. The rows
// scroll past a few. Hidden while there is none. GUI thread only.
class HeldSitesPanel : public QFrame {
    Q_OBJECT

public:
    explicit HeldSitesPanel(QWidget* parent = nullptr);

    void setEntries(const std::vector<HeldSiteList::Entry>& entries);

    // Runs with the entry's site when the person presses its button; the
    // owner assigns it.
    std::function<void(const std::string& site)> onLetThrough;

private:
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
};

}  // namespace velk::ui
