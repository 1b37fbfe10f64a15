#pragma once

#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>

namespace velk::ui {

// The agent's icon in the system tray with its context menu. It knows nothing
// of the rest of the agent: each entry runs a hook that the owner assigns.
// GUI thread only.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    using Hook = std::function<void()>;

    explicit TrayIcon(QObject* parent = nullptr);
    ~TrayIcon() override;
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Shows the icon only when the desktop has a system tray now; no retry.
    void show();
    void hide();
    void setToolTip(const QString& text);
    // A message by the icon, where the user looks for the agent, while the
    // icon is shown on a desktop with a system tray; false, showing nothing,
    // elsewhere. It stays kMessageTimeMs, or until the desktop hides it.
    bool showMessage(const QString& title, const QString& message);
    static constexpr int kMessageTimeMs = 10'000;

private:
    void buildMenu();
    void onActivated(QSystemTrayIcon::ActivationReason reason);
    void onMessageClickedByQt();

    // A child of this object in Qt's tree too, as the tray's part.
    QSystemTrayIcon icon_;
    QMenu menu_;
    // Qt said a message was clicked; no click on the icon has said otherwise
    // yet.
    bool messageClickPending_ = false;

public:
    // Declared after the icon and the menu, so they go first, from the last
    // to the first. Empty: "Отвори" opens the portal's home page and "Изход"
    // quits; the others do nothing.
    Hook onOpenSettings;
    Hook onOpenPortal;
    Hook onOpenOperations;
    Hook onQuit;
    // The person clicked a message of showMessage's (never the icon, also
    // while a message is up); which one, Qt does not say. Runs once the
    // click's event is over.
    Hook onMessageClicked;
};

}  // namespace velk::ui
