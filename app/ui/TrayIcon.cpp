#include "ui/TrayIcon.h"

#include <QAction>
#include <QColor>
#include <QCoreApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QIcon>
#include <QPixmap>
#include <QRect>
#include <QTimer>
#include <QUrl>

#include <string>

#include "common/AgencyEndpoints.h"
#include "ui/AgentLogo.h"

namespace velk::ui {

namespace {

QString portalHost() {
    return QString::fromLatin1(core::AgencyEndpoints::kPortalHost.data(),
                               static_cast<int>(core::AgencyEndpoints::kPortalHost.size()));
}

QIcon trayImage() {
    // Without the compiled-in image, a plain square.
    QPixmap image = agentLogo();
    if (image.isNull()) {
        image = QPixmap(16, 16);
        image.fill(QColor(0, 120, 212, 255));
    }
    return QIcon(image);
}

}  // namespace

TrayIcon::TrayIcon(QObject* parent) : QObject(parent), icon_(this) {
    icon_.setIcon(trayImage());
    icon_.setToolTip(tr("VELK Agent"));
    buildMenu();
    icon_.setContextMenu(&menu_);
    connect(&icon_, &QSystemTrayIcon::activated, this, &TrayIcon::onActivated);
    connect(&icon_, &QSystemTrayIcon::messageClicked, this, &TrayIcon::onMessageClickedByQt);
}

void TrayIcon::onMessageClickedByQt() {
    // Qt's own message by an embedded icon reports a click on the icon as a
    // click on the message too, and the icon's activation follows within the
    // same event: a person who wanted the window would let a site through.
    // Only a click that no activation follows, away from the icon, is one on
    // the message.
    const QRect iconArea = icon_.geometry();
    if (iconArea.isValid() && iconArea.contains(QCursor::pos())) {
        return;
    }
    messageClickPending_ = true;
    QTimer::singleShot(0, this, [this] {
        if (!messageClickPending_) {
            return;
        }
        messageClickPending_ = false;
        if (onMessageClicked) {
            onMessageClicked();
        }
    });
}

TrayIcon::~TrayIcon() {
    // The icon points at the menu; let go of it before either goes.
    icon_.setContextMenu(nullptr);
}

void TrayIcon::show() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        icon_.show();
    }
}

void TrayIcon::hide() {
    icon_.hide();
}

void TrayIcon::setToolTip(const QString& text) {
    icon_.setToolTip(text);
}

bool TrayIcon::showMessage(const QString& title, const QString& message) {
    // Without a tray Qt would float its own balloon at no icon, or nothing.
    if (!icon_.isVisible() || !QSystemTrayIcon::isSystemTrayAvailable()) {
        return false;
    }
    icon_.showMessage(title, message, QSystemTrayIcon::Information, kMessageTimeMs);
    return true;
}

void TrayIcon::buildMenu() {
    menu_.clear();
    connect(menu_.addAction(tr("Настройки...")), &QAction::triggered, this, [this] {
        if (onOpenSettings) {
            onOpenSettings();
        }
    });
    connect(menu_.addAction(tr("Отвори ") + portalHost()), &QAction::triggered, this, [this] {
        if (onOpenPortal) {
            onOpenPortal();
        } else {
            QDesktopServices::openUrl(QUrl(QStringLiteral("https://") + portalHost(), QUrl::TolerantMode));
        }
    });
    connect(menu_.addAction(tr("Операции")), &QAction::triggered, this, [this] {
        if (onOpenOperations) {
            onOpenOperations();
        }
    });
    menu_.addSeparator();
    connect(menu_.addAction(tr("Изход")), &QAction::triggered, this, [this] {
        if (onQuit) {
            onQuit();
        } else {
            QCoreApplication::quit();
        }
    });
}

void TrayIcon::onActivated(QSystemTrayIcon::ActivationReason reason) {
    // Whatever Qt said of the message just before, this click was the icon's.
    messageClickPending_ = false;
    // A right click (Context) only opens the menu.
    if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && onOpenSettings) {
        onOpenSettings();
    }
}

}  // namespace velk::ui
