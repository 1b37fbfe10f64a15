#pragma once

namespace velk::server {
class HttpServer;
}  // namespace velk::server

namespace velk::ui {
class LazyMainWindow;
class TrayIcon;
}  // namespace velk::ui

namespace velk::agent {

// How start-up tells the person that another program holds the local API's
// port, after the server's start found it taken: by a message of the tray
// icon (with no tray, the main window comes up instead), and by a notice in
// the main window while the port stays taken. Once the server has bound the
// port (it tries again by itself), the notice goes. The server's word
// arrives on its own thread and is only queued for the GUI thread. All
// three must outlive the connection: the server is stopped before the tray
// and the window go.
void connectApiPort(server::HttpServer& server, ui::TrayIcon& tray, ui::LazyMainWindow& window);

}  // namespace velk::agent
