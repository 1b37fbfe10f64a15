#include "agent/ApiPortConnections.h"

#include <QTimer>

#include <memory>

#include "server/HttpServer.h"
#include "ui/ApiPortNotice.h"
#include "ui/GuiLoop.h"
#include "ui/LazyMainWindow.h"
#include "ui/MainWindow.h"
#include "ui/PortTakenText.h"
#include "ui/TrayIcon.h"

namespace velk::agent {

void connectApiPort(server::HttpServer& server, ui::TrayIcon& tray, ui::LazyMainWindow& window) {
    // GUI thread only: the port is another program's still.
    auto taken = std::make_shared<bool>(false);
    server.setOnListening([&window, taken] {
        ui::GuiLoop::application().post(&window, [&window, taken] {
            *taken = false;
            if (ui::MainWindow* made = window.ifMade()) {
                made->apiPortNotice().clear();
            }
        });
    });
    // Looked at once the callback is in place: a port bound meanwhile is
    // seen here, or told by the callback.
    if (server.listening()) {
        return;
    }
    *taken = true;
    const int port = server.port();
    window.whenMade([taken, port](ui::MainWindow& made) {
        if (*taken) {
            made.apiPortNotice().showPortTaken(port);
        }
    });
    // Once the event loop runs, as the tray's other messages are shown.
    QTimer::singleShot(0, &tray, [&tray, &window, taken, port] {
        if (!*taken || tray.showMessage(ui::portTakenTitle(), ui::portTakenMessage(port))) {
            return;
        }
        // No tray: the window says it, brought up without taking the
        // keyboard from what the person is typing into.
        ui::MainWindow& made = window.get();
        if (!made.isVisible()) {
            made.show();
        }
    });
}

}  // namespace velk::agent
