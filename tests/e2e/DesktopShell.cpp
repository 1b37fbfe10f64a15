/*
 * Starts a window manager (openbox) and then a system-tray panel (xembed-tray) on a test desktop.
 * Each runs as a Subprocess with an isolated copy of the desktop's environment and its own log in
 * the folder. The order is enforced: the tray starts only once the window manager has named itself
 * on the root window, as DisplayWindows reads it. The constructor returns only after the tray
 * reports "ready". icons() reads the docked icons from the file the tray keeps, and the destructor
 * stops the two processes in reverse order.
 */
#include "e2e/DesktopShell.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/PollUntil.h"

namespace velk::test {

DesktopShell::DesktopShell(const TestDesktop& desktop, DisplayWindows& windows, const std::string& folder)
    : iconsPath_(folder + "/tray-icons") {
    // The folder holds both logs and the tray's icon file, so it must exist before either process
    // starts.
    std::filesystem::create_directories(folder);
    const std::string openbox = findExecutable({"/usr/bin/openbox"});
    // An empty path means openbox was not found, so nothing has been started yet when this throws.
    if (openbox.empty()) {
        throw std::runtime_error("openbox is missing: install openbox (scripts/setup)");
    }
    const auto environment = isolatedEnvironment(desktop.environment());
    windowManager_ = std::make_unique<Subprocess>(
        Subprocess::Options{{openbox, "--sm-disable"}, environment, folder + "/openbox.log", false});
    // Once it runs, it names itself on the root window.
    if (!pollUntil([&] { return !windows.windowManager().empty() || !windowManager_->running(); },
                   [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }) ||
        windows.windowManager().empty()) {
        // Polling stops early if openbox exits, so the second empty-name check tells that exit, or
        // a poll that gave up, apart from success.
        throw std::runtime_error("openbox did not start: " + windowManager_->output());
    }
    tray_ = std::make_unique<Subprocess>(Subprocess::Options{
        {VELK_XEMBED_TRAY_EXE, "--icons", iconsPath_}, environment, folder + "/xembed-tray.log", true});
    // No line within 60 s, or any first line other than exactly "ready", is a failed start.
    const auto ready = tray_->readReportLine(std::chrono::seconds(60));
    if (!ready || *ready != "ready") {
        throw std::runtime_error("xembed-tray did not start: " + tray_->output());
    }
}

DesktopShell::~DesktopShell() {
    // Reverse of the start order: the tray goes before the window manager it started under.
    tray_.reset();
    windowManager_.reset();
}

std::vector<ScreenRect> DesktopShell::icons() const {
    std::vector<ScreenRect> out;
    // A missing file gives an empty list, since the first getline fails at once.
    std::ifstream in(iconsPath_);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string window;
        ScreenRect icon;
        // Each line is a window token then x y width height, e.g. "42 10 20 24 24" gives {10, 20,
        // 24, 24}; a line short of five fields is skipped.
        if (fields >> window >> icon.x >> icon.y >> icon.width >> icon.height) {
            out.push_back(icon);
        }
    }
    return out;
}

std::string DesktopShell::diagnostics() const {
    return "\n--- openbox ---\n" + windowManager_->output() + "\n--- xembed-tray ---\n" + tray_->output();
}

}  // namespace velk::test
