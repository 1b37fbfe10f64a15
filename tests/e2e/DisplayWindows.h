#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/TestDesktop.h"

namespace velk::test {

// A rectangle in the screen's coordinates.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// How the window system has a program's top-level window now.
struct WindowState {
    bool viewable = false;   // mapped, and its frame too under a window manager
    bool managed = false;    // the window manager's client: neither closed nor never shown
    bool minimised = false;  // iconic (ICCCM WM_STATE) or hidden (_NET_WM_STATE)
    bool active = false;     // the window manager's active window
    bool onTop = false;      // above every other managed window but panels
    ScreenRect frame;        // with the window manager's frame
    // What the window manager draws around it: left, right, top, bottom.
    std::vector<long> frameExtents;

    // Shown, raised and active: what a person who asked for it sees.
    bool broughtUp() const { return viewable && !minimised && active && onTop; }
};

// The test's own connection to a TestDesktop's X display: reads windows'
// states as a panel or pager reads them and asks the window manager what a
// task bar asks. Clicks go through xdotool (XTEST), as a person's do.
class DisplayWindows {
public:
    // Throws std::runtime_error when the display cannot be opened.
    DisplayWindows(const TestDesktop& desktop, std::string outputFolder);
    ~DisplayWindows();
    DisplayWindows(const DisplayWindows&) = delete;
    DisplayWindows& operator=(const DisplayWindows&) = delete;

    // The client window whose title is exactly title, mapped or not, as an
    // X window id; nothing when there is none.
    std::optional<unsigned long> find(const std::string& title);
    WindowState state(unsigned long window);

    // The name of the running window manager ("" without one).
    std::string windowManager();

    // Qt's own message by a tray icon (a tooltip window taller than a
    // line) up now, if any.
    std::optional<ScreenRect> trayMessage();

    // A task bar's requests to the window manager: minimise, close.
    void minimise(unsigned long window);
    void close(unsigned long window);
    // A window of another program over the given area, activated as a
    // person's click activates it; it lives as long as this object.
    unsigned long openOtherWindow(const ScreenRect& area, const std::string& title);

    // A left click at a point of the screen ("" when done, else the problem).
    std::string click(int x, int y);

private:
    struct Connection;

    Connection* x_;
    std::map<std::string, std::string> environment_;
    std::string outputFolder_;
    int toolRuns_ = 0;
};

}  // namespace velk::test
