#include "agent/HeldSiteConnections.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/HttpServer.h"
#include "server/gate/HeldSites.h"
#include "server/gate/HoldNotice.h"
#include "ui/GuiLoop.h"
#include "ui/HeldSiteList.h"
#include "ui/HeldSitesPanel.h"
#include "ui/LazyMainWindow.h"
#include "ui/MainWindow.h"
#include "ui/RefreshWhileShown.h"
#include "ui/TrayIcon.h"

namespace velk::agent {

namespace {

// Qt tells that a message was clicked, not which: the last one shown is the
// one on the screen, as the server names a site at most once in
// HeldSites::kNoticePace. A click long after it is not taken for it.
constexpr std::chrono::minutes kMessageClickable{2};
static_assert(std::chrono::milliseconds(ui::TrayIcon::kMessageTimeMs) <= server::HeldSites::kNoticePace);
// While the window is up, its list follows the sites asking at this pace;
// the tray's notices refresh it between.
constexpr std::chrono::seconds kListRefresh{5};
// The window lists every site the server keeps.
static_assert(ui::HeldSiteList::kMaxAsking >= server::HeldSites::kMaxSites);

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// GUI thread only.
struct HeldSitesState {
    ui::HeldSiteList list;
    // The last tray message's, and when it was shown.
    std::optional<server::HoldNotice> shown;
    std::chrono::steady_clock::time_point shownAt;
};

// The held sites that asked lately, as the server has them now.
std::vector<ui::HeldSiteList::Entry> askingNow(const server::HttpServer& server) {
    std::vector<ui::HeldSiteList::Entry> asking;
    // The told ones may be among them: the list leaves those out.
    for (server::HoldNotice& held : server.heldSites(ui::HeldSiteList::kMaxAsking)) {
        asking.push_back({std::move(held.site), std::move(held.requester)});
    }
    return asking;
}

}  // namespace

void connectHeldSites(server::HttpServer& server, ui::TrayIcon& tray, ui::LazyMainWindow& window) {
    auto state = std::make_shared<HeldSitesState>();
    const auto refreshWindow = [&window, state] {
        if (ui::MainWindow* made = window.ifMade()) {
            made->heldSites().setEntries(state->list.entries());
        }
    };
    const auto letThrough = [&server, state, refreshWindow](const std::string& site) {
        server.letThrough(site);
        state->list.letThrough(site);
        refreshWindow();
    };
    window.whenMade([&server, state, letThrough](ui::MainWindow& made) {
        made.heldSites().onLetThrough = letThrough;
        const auto refreshAsking = [&server, &made, state] {
            state->list.asking(askingNow(server));
            made.heldSites().setEntries(state->list.entries());
        };
        refreshAsking();
        new ui::RefreshWhileShown(made, kListRefresh, refreshAsking);
    });

    tray.onMessageClicked = [&tray, state, letThrough] {
        if (!state->shown || std::chrono::steady_clock::now() - state->shownAt > kMessageClickable) {
            return;
        }
        letThrough(state->shown->site);
        tray.showMessage(fromUtf8(state->shown->letThroughTitle()),
                         fromUtf8(state->shown->letThroughMessage()));
    };

    server.setOnRequesterHeld(
        [&server, &tray, &window, state, refreshWindow](const server::HoldNotice& notice) {
            ui::GuiLoop::application().post(&tray, [&server, &tray, &window, state, refreshWindow, notice] {
                state->list.told(notice.site, notice.requester);
                // The window lists every site still asking, not only the one
                // the tray names now: a page that rotates sites would otherwise
                // keep the person's own out of sight for many messages.
                state->list.asking(askingNow(server));
                refreshWindow();
                if (tray.showMessage(fromUtf8(notice.title()), fromUtf8(notice.trayMessage()))) {
                    state->shown = notice;
                    state->shownAt = std::chrono::steady_clock::now();
                    return;
                }
                // No tray: the window names it, brought up without taking the
                // keyboard from what the person is typing into.
                ui::MainWindow& made = window.get();
                if (!made.isVisible()) {
                    made.show();
                }
            });
        });
}

}  // namespace velk::agent
