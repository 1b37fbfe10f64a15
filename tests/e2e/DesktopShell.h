#pragma once

#include <memory>
#include <string>
#include <vector>

#include "e2e/DisplayWindows.h"
#include "e2e/Subprocess.h"
#include "e2e/TestDesktop.h"

namespace velk::test {

// What a desktop session runs on a TestDesktop's display before any program:
// a window manager (openbox), and a panel with a system tray (xembed-tray),
// whose icons are the programs' tray icons. Without a notification server
// on the session bus, a Qt program shows its tray messages itself, beside
// its icon. Both end when the object goes.
class DesktopShell {
public:
    // Returns once the window manager runs and the tray owns its selection.
    // Throws std::runtime_error naming what is missing or failed.
    DesktopShell(const TestDesktop& desktop, DisplayWindows& windows, const std::string& folder);
    ~DesktopShell();
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // The icons the tray shows now, in the order they docked.
    std::vector<ScreenRect> icons() const;

    std::string diagnostics() const;

private:
    std::string iconsPath_;
    std::unique_ptr<Subprocess> windowManager_;
    std::unique_ptr<Subprocess> tray_;
};

}  // namespace velk::test
