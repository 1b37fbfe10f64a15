#pragma once

#include <QString>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>

#include "ui/TrayIcon.h"

namespace velk::test {

// The Qt icon a TrayIcon puts in the tray, found among its children: what
// the desktop activates, whose menu it opens and whose messages it shows.
inline QSystemTrayIcon& systemTrayIconOf(ui::TrayIcon& tray) {
    auto* icon = tray.findChild<QSystemTrayIcon*>(QString(), Qt::FindDirectChildrenOnly);
    if (icon == nullptr) {
        std::fprintf(stderr, "the tray icon holds no QSystemTrayIcon\n");
        std::abort();
    }
    return *icon;
}

}  // namespace velk::test
