/*
 * Answers questions about the test desktop's windows over its own Xlib connection, by reading
 * ICCCM and EWMH properties. It finds a window by title, reports a window's state as the window
 * manager sees it, reads the running window manager's name, and finds a tray message popup. It
 * also acts as a person or task bar would: it iconifies a window, asks the window manager to close
 * one, opens and activates a plain window of its own, and clicks through xdotool. Connection holds
 * the display, the root window and the windows created here. The constructor allocates it, and the
 * destructor destroys those windows, closes the display and frees it.
 */
#include "e2e/DisplayWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "e2e/Subprocess.h"

namespace velk::test {

namespace {

// Windows come and go as their programs please: a question about one that
// has just gone answers nothing, and is no fault of the test's.
int ignoreErrors(Display*, XErrorEvent*) {
    // Installed in place of Xlib's default handler, which would end the test process on such an
    // error; failed queries then simply come back empty.
    return 0;
}

// Far more than a desktop of a few programs holds.
constexpr int kMaxWindowsWalked = 20'000;
// Bounds the depth of find's walk; children below this depth are never visited.
constexpr int kMaxDepth = 16;
// Qt's own message by a tray icon has a title line and a text; an icon's
// tooltip is one line.
constexpr int kMinMessageHeight = 48;

}  // namespace

// Holds the open display, its root window and the windows openOtherWindow made, which are
// destroyed with this object.
struct DisplayWindows::Connection {
    Display* display = nullptr;
    Window root = 0;
    std::vector<Window> others;

    // With only_if_exists False, the atom is created if missing, so the result can always be
    // compared against property contents.
    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

    // A property of 32-bit items, as Xlib hands them over (longs).
    std::vector<long> longs(Window window, const char* name, Atom type) const {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::vector<long> out;
        // Reads at most 4096 32-bit items, without deleting the property. A missing property, or
        // one of another type, leaves the result empty.
        if (XGetWindowProperty(display, window, atom(name), 0, 4096, False, type, &actualType, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) {
                // Xlib hands format-32 data over as an array of long, whatever long's width, so it
                // is read as long and not as 32-bit integers.
                const auto* items = reinterpret_cast<const long*>(data);
                out.assign(items, items + count);
            }
            XFree(data);
        }
        return out;
    }

    std::string text(Window window, const char* name, Atom type) const {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display, window, atom(name), 0, 4096, False, type, &actualType, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            // Only 8-bit data is text. count is then the number of bytes, and the text is taken as
            // is, without a terminator.
            if (format == 8) {
                out.assign(reinterpret_cast<const char*>(data), count);
            }
            XFree(data);
        }
        return out;
    }

    std::string title(Window window) const {
        std::string name = text(window, "_NET_WM_NAME", atom("UTF8_STRING"));
        // Windows without an EWMH UTF-8 name fall back to WM_NAME of any type.
        return name.empty() ? text(window, "WM_NAME", AnyPropertyType) : name;
    }

    bool hasType(Window window, const char* type) const {
        const std::vector<long> types = longs(window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        return std::find(types.begin(), types.end(), static_cast<long>(atom(type))) != types.end();
    }

    std::vector<Window> children(Window window) const {
        Window rootReturn = 0;
        Window parent = 0;
        Window* list = nullptr;
        unsigned int count = 0;
        std::vector<Window> out;
        // XQueryTree returns zero on failure, and then the list is empty. Children come in
        // stacking order, bottom first.
        if (XQueryTree(display, window, &rootReturn, &parent, &list, &count) != 0 && list != nullptr) {
            out.assign(list, list + count);
            XFree(list);
        }
        return out;
    }

    std::optional<ScreenRect> trayMessage(Window window) const {
        XWindowAttributes attributes{};
        // A message is an unmanaged (override-redirect), viewable tooltip-type window at least
        // kMinMessageHeight tall; a one-line icon tooltip falls below that height.
        if (XGetWindowAttributes(display, window, &attributes) == 0 || !attributes.override_redirect ||
            attributes.map_state != IsViewable || attributes.height < kMinMessageHeight ||
            !hasType(window, "_NET_WM_WINDOW_TYPE_TOOLTIP")) {
            return std::nullopt;
        }
        return ScreenRect{attributes.x, attributes.y, attributes.width, attributes.height};
    }
};

DisplayWindows::DisplayWindows(const TestDesktop& desktop, std::string outputFolder)
    : x_(new Connection),
      environment_(isolatedEnvironment(desktop.environment())),
      outputFolder_(std::move(outputFolder)) {
    std::filesystem::create_directories(outputFolder_);
    // at() throws std::out_of_range if the environment has no DISPLAY.
    x_->display = XOpenDisplay(desktop.environment().at("DISPLAY").c_str());
    if (x_->display == nullptr) {
        // The destructor never runs for a constructor that throws, so the Connection is freed
        // here.
        delete x_;
        throw std::runtime_error("cannot open the test's X display");
    }
    // The handler is process-wide, not per display.
    XSetErrorHandler(ignoreErrors);
    x_->root = DefaultRootWindow(x_->display);
}

DisplayWindows::~DisplayWindows() {
    for (Window window : x_->others) {
        XDestroyWindow(x_->display, window);
    }
    XCloseDisplay(x_->display);
    delete x_;
}

std::optional<unsigned long> DisplayWindows::find(const std::string& title) {
    // Depth first from the root: under a window manager a program's window
    // sits inside its frame.
    std::vector<std::pair<Window, int>> stack = {{x_->root, 0}};
    // walked counts popped windows, so the walk ends after kMaxWindowsWalked of them even in a
    // huge tree.
    for (int walked = 0; !stack.empty() && walked < kMaxWindowsWalked; ++walked) {
        const auto [window, depth] = stack.back();
        stack.pop_back();
        if (window != x_->root && x_->title(window) == title) {
            XWindowAttributes attributes{};
            // Not an icon or a tooltip that took the program's name.
            if (XGetWindowAttributes(x_->display, window, &attributes) != 0 &&
                !attributes.override_redirect && attributes.width > 64 && attributes.height > 64) {
                return window;
            }
        }
        if (depth < kMaxDepth) {
            for (Window child : x_->children(window)) {
                // The last child, the top of the stacking order, is pushed last and so is looked
                // at first.
                stack.emplace_back(child, depth + 1);
            }
        }
    }
    return std::nullopt;
}

WindowState DisplayWindows::state(unsigned long window) {
    WindowState state;
    XWindowAttributes attributes{};
    // A window that has gone gives the WindowState as default-constructed.
    if (XGetWindowAttributes(x_->display, window, &attributes) == 0) {
        return state;
    }
    state.viewable = attributes.map_state == IsViewable;
    const Atom wmState = x_->atom("WM_STATE");
    const std::vector<long> icccm = x_->longs(window, "WM_STATE", wmState);
    const std::vector<long> net = x_->longs(window, "_NET_WM_STATE", XA_ATOM);
    // Either convention counts: ICCCM IconicState in WM_STATE, or EWMH _NET_WM_STATE_HIDDEN.
    state.minimised =
        (!icccm.empty() && icccm[0] == IconicState) ||
        std::find(net.begin(), net.end(), static_cast<long>(x_->atom("_NET_WM_STATE_HIDDEN"))) != net.end();
    const std::vector<long> active = x_->longs(x_->root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    state.active = !active.empty() && static_cast<unsigned long>(active[0]) == window;
    const std::vector<long> stacking = x_->longs(x_->root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    // Managed means the window manager lists it among its clients.
    state.managed = std::find(stacking.begin(), stacking.end(), static_cast<long>(window)) != stacking.end();
    // The EWMH list runs bottom to top, so the walk from the end finds the topmost window that is
    // not a dock, such as the tray panel. If every entry is a dock, onTop is left as it was.
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        if (!x_->hasType(static_cast<Window>(*it), "_NET_WM_WINDOW_TYPE_DOCK")) {
            state.onTop = static_cast<unsigned long>(*it) == window;
            break;
        }
    }
    int x = 0;
    int y = 0;
    Window child = 0;
    // Gives the client area's origin in root coordinates, which under a reparenting window manager
    // differs from its position in its frame.
    XTranslateCoordinates(x_->display, window, x_->root, 0, 0, &x, &y, &child);
    state.frameExtents = x_->longs(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    std::vector<long> extents = state.frameExtents;
    // Missing extents count as 0; their order is left, right, top, bottom. A 400x300 window at
    // (100, 80) with extents {2, 2, 20, 2} gives the frame {98, 60, 404, 322}.
    extents.resize(4, 0);
    state.frame = {x - static_cast<int>(extents[0]), y - static_cast<int>(extents[2]),
                   attributes.width + static_cast<int>(extents[0] + extents[1]),
                   attributes.height + static_cast<int>(extents[2] + extents[3])};
    return state;
}

std::string DisplayWindows::windowManager() {
    // The EWMH check window names the running window manager; with no such property, none is
    // running yet.
    const std::vector<long> check = x_->longs(x_->root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (check.empty()) {
        return {};
    }
    return x_->text(static_cast<Window>(check[0]), "_NET_WM_NAME", x_->atom("UTF8_STRING"));
}

std::optional<ScreenRect> DisplayWindows::trayMessage() {
    // Only top-level windows are searched, and the first match wins.
    for (Window window : x_->children(x_->root)) {
        if (auto message = x_->trayMessage(window)) {
            return message;
        }
    }
    return std::nullopt;
}

void DisplayWindows::minimise(unsigned long window) {
    XIconifyWindow(x_->display, window, DefaultScreen(x_->display));
    // Flushes and waits so the request has reached the server before the caller checks the state.
    XSync(x_->display, False);
}

void DisplayWindows::close(unsigned long window) {
    // An EWMH request on the root window, which the window manager acts on, rather than a message
    // to the client itself.
    XClientMessageEvent message{};
    message.type = ClientMessage;
    message.window = window;
    message.message_type = x_->atom("_NET_CLOSE_WINDOW");
    message.format = 32;
    message.data.l[0] = CurrentTime;
    message.data.l[1] = 2;  // asked by a pager or task bar
    XSendEvent(x_->display, x_->root, False, SubstructureRedirectMask | SubstructureNotifyMask,
               reinterpret_cast<XEvent*>(&message));
    XSync(x_->display, False);
}

unsigned long DisplayWindows::openOtherWindow(const ScreenRect& area, const std::string& title) {
    const Window window =
        XCreateSimpleWindow(x_->display, x_->root, area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), 0, 0, 0x808080);
    XStoreName(x_->display, window, title.c_str());
    XSizeHints hints{};
    // The user-specified flags ask the window manager to keep the given position and size instead
    // of placing the window itself.
    hints.flags = USPosition | USSize;
    hints.x = area.x;
    hints.y = area.y;
    hints.width = area.width;
    hints.height = area.height;
    XSetWMNormalHints(x_->display, window, &hints);
    XMapRaised(x_->display, window);
    // Kept so that the destructor destroys it.
    x_->others.push_back(window);
    // As a task bar asks for it on a person's click.
    XClientMessageEvent message{};
    message.type = ClientMessage;
    message.window = window;
    message.message_type = x_->atom("_NET_ACTIVE_WINDOW");
    message.format = 32;
    message.data.l[0] = 2;
    message.data.l[1] = CurrentTime;
    XSendEvent(x_->display, x_->root, False, SubstructureRedirectMask | SubstructureNotifyMask,
               reinterpret_cast<XEvent*>(&message));
    // Flushes both the map and the activation request before the id is returned.
    XSync(x_->display, False);
    return window;
}

std::string DisplayWindows::click(int x, int y) {
    const std::string xdotool = findExecutable({"/usr/bin/xdotool"});
    if (xdotool.empty()) {
        return "xdotool is missing: install xdotool (scripts/setup)";
    }
    // Not --sync: it waits for a motion, and there is none when the pointer
    // is there already. The server takes the move and the click in order.
    const ToolResult run =
        runTool({xdotool, "mousemove", std::to_string(x), std::to_string(y), "click", "1"}, environment_,
                outputFolder_ + "/click-" + std::to_string(++toolRuns_) + ".log", std::chrono::seconds(60));
    // A non-zero exit or no exit status at all both fail the click; an empty exitCode is reported
    // as "killed".
    if (run.exitCode != 0) {
        return "xdotool did not click (" +
               (run.exitCode ? "exit code " + std::to_string(*run.exitCode) : "killed") + "): " + run.output;
    }
    return {};
}

}  // namespace velk::test
