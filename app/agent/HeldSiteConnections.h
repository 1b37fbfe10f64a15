#pragma once

namespace velk::server {
class HttpServer;
}  // namespace velk::server

namespace velk::ui {
class LazyMainWindow;
class TrayIcon;
}  // namespace velk::ui

namespace velk::agent {

// How start-up tells the person of the sites the local API holds back, and
// lets them let the one they want through: each site by a message of the
// tray icon, a click on which lets the site named in it through; with no
// tray, the main window comes up. Either way the window lists every site
// still asking, those told of lately first, and lets the selected one
// through; while it is shown its list follows the server's. The server's
// notices arrive on its worker threads and are only queued for the GUI
// thread. All three must outlive the connections: the server is stopped
// before the tray and the window go.
void connectHeldSites(server::HttpServer& server, ui::TrayIcon& tray, ui::LazyMainWindow& window);

}  // namespace velk::agent
