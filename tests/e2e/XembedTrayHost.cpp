// xembed-tray: a desktop panel with a system tray on an X display, for tests,
// as the freedesktop System Tray Protocol has it. It owns the selection
// _NET_SYSTEM_TRAY_S<screen>, tells the display's clients so by a MANAGER
// message on the root window, and embeds each icon window a client asks it to
// dock (SYSTEM_TRAY_REQUEST_DOCK, then XEMBED_EMBEDDED_NOTIFY) in a panel
// window at the bottom right of the screen. The panel is a dock that keeps
// its room from other windows under a window manager, and rises above any
// window that covers it without one.
//
//   xembed-tray --icons FILE
//
// Writes "ready" to descriptor 3 once it owns the selection and has said so.
// FILE lists the icons shown (embedded and mapped), one a line, as
// "WINDOW X Y WIDTH HEIGHT" (the window in hex, the rest in root
// coordinates); it is replaced whole at each change. Runs until ended, or
// until another tray takes the selection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kIconSize = 24;
constexpr int kPadding = 4;
constexpr int kPanelHeight = kIconSize + 2 * kPadding;
constexpr int kMinPanelWidth = 4 * (kIconSize + kPadding) + kPadding;

constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;
constexpr long kXembedVersion = 0;

// Icons come and go as their clients please: a request about a window that
// has just gone is no fault of the tray's.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

class XembedTray {
public:
    XembedTray(Display* display, std::string iconsPath)
        : display_(display), iconsPath_(std::move(iconsPath)) {
        screen_ = DefaultScreen(display_);
        root_ = RootWindow(display_, screen_);
        selection_ = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen_));
        opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
        xembed_ = atom("_XEMBED");
    }

    // Makes the panel, takes the selection and announces it. False when
    // another tray holds it.
    bool start() {
        makePanel();
        owner_ = XCreateSimpleWindow(display_, root_, -1, -1, 1, 1, 0, 0, 0);
        setProperty(owner_, "_NET_SYSTEM_TRAY_ORIENTATION", XA_CARDINAL, 0L);
        setProperty(owner_, "_NET_SYSTEM_TRAY_VISUAL", XA_VISUALID,
                    static_cast<long>(XVisualIDFromVisual(DefaultVisual(display_, screen_))));
        const Time now = serverTime();
        XSetSelectionOwner(display_, selection_, owner_, now);
        if (XGetSelectionOwner(display_, selection_) != owner_) {
            return false;
        }
        XClientMessageEvent manager{};
        manager.type = ClientMessage;
        manager.window = root_;
        manager.message_type = atom("MANAGER");
        manager.format = 32;
        manager.data.l[0] = static_cast<long>(now);
        manager.data.l[1] = static_cast<long>(selection_);
        manager.data.l[2] = static_cast<long>(owner_);
        XSendEvent(display_, root_, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
        XSync(display_, False);
        writeIcons();
        return true;
    }

    void run() {
        for (;;) {
            XEvent event;
            XNextEvent(display_, &event);
            if (!handle(event)) {
                return;
            }
        }
    }

private:
    struct Icon {
        Window window;
        bool mapped;
    };

    Atom atom(const std::string& name) const { return XInternAtom(display_, name.c_str(), False); }

    void setProperty(Window window, const char* name, Atom type, long value) {
        XChangeProperty(display_, window, atom(name), type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&value), 1);
    }

    // A timestamp for the selection, as the protocol asks: the time of a
    // property change of our own.
    Time serverTime() {
        XSelectInput(display_, owner_, PropertyChangeMask);
        const unsigned char none = 0;
        XChangeProperty(display_, owner_, atom("_VELK_TRAY_TIME"), XA_STRING, 8, PropModeAppend, &none, 0);
        XEvent event;
        XWindowEvent(display_, owner_, PropertyChangeMask, &event);
        XSelectInput(display_, owner_, NoEventMask);
        return event.xproperty.time;
    }

    void makePanel() {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0x3c3f41;
        attributes.event_mask = VisibilityChangeMask | StructureNotifyMask | SubstructureNotifyMask;
        const int screenWidth = DisplayWidth(display_, screen_);
        const int screenHeight = DisplayHeight(display_, screen_);
        panel_ = XCreateWindow(display_, root_, screenWidth - kMinPanelWidth, screenHeight - kPanelHeight,
                               kMinPanelWidth, kPanelHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWEventMask, &attributes);
        XStoreName(display_, panel_, "xembed-tray");
        XClassHint classHint{const_cast<char*>("xembed-tray"), const_cast<char*>("XembedTray")};
        XSetClassHint(display_, panel_, &classHint);
        XSizeHints hints{};
        hints.flags = USPosition | PPosition | PMinSize | PMaxSize;
        hints.min_width = hints.max_width = kMinPanelWidth;
        hints.min_height = hints.max_height = kPanelHeight;
        XSetWMNormalHints(display_, panel_, &hints);
        Atom dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
        XChangeProperty(display_, panel_, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&dock), 1);
        // The screen's bottom strip is the panel's: windows are placed above it.
        long strut[12] = {
            0, 0, 0, kPanelHeight, 0, 0, 0, 0, 0, 0, screenWidth - kMinPanelWidth, screenWidth - 1};
        XChangeProperty(display_, panel_, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(strut), 12);
        XChangeProperty(display_, panel_, atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(strut), 4);
        XMapRaised(display_, panel_);
    }

    bool handle(const XEvent& event) {
        switch (event.type) {
            case ClientMessage:
                if (event.xclient.message_type == opcode_ && event.xclient.format == 32 &&
                    event.xclient.data.l[1] == kRequestDock) {
                    dock(static_cast<Window>(event.xclient.data.l[2]));
                }
                return true;
            case SelectionClear:
                return event.xselectionclear.selection != selection_;
            case MapNotify:
                setMapped(event.xmap.window, true);
                return true;
            case UnmapNotify:
                setMapped(event.xunmap.window, false);
                return true;
            case DestroyNotify:
                forget(event.xdestroywindow.window);
                return true;
            case ReparentNotify:
                if (event.xreparent.window != panel_ && event.xreparent.parent != panel_) {
                    forget(event.xreparent.window);
                }
                return true;
            case ConfigureNotify:
                if (event.xconfigure.window == panel_) {
                    writeIcons();
                }
                return true;
            case VisibilityNotify:
                // Without a window manager nothing keeps a panel on top.
                if (event.xvisibility.window == panel_ && event.xvisibility.state != VisibilityUnobscured) {
                    XRaiseWindow(display_, panel_);
                }
                return true;
            default:
                return true;
        }
    }

    void dock(Window window) {
        if (std::any_of(icons_.begin(), icons_.end(),
                        [&](const Icon& icon) { return icon.window == window; })) {
            return;
        }
        XSelectInput(display_, window, StructureNotifyMask);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, window, &attributes) == 0) {
            return;  // gone already
        }
        icons_.push_back({window, attributes.map_state != IsUnmapped});
        XReparentWindow(display_, window, panel_, 0, 0);
        layout();
        XClientMessageEvent notify{};
        notify.type = ClientMessage;
        notify.window = window;
        notify.message_type = xembed_;
        notify.format = 32;
        notify.data.l[0] = CurrentTime;
        notify.data.l[1] = kEmbeddedNotify;
        notify.data.l[3] = static_cast<long>(panel_);
        notify.data.l[4] = kXembedVersion;
        XSendEvent(display_, window, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
        XMapWindow(display_, window);
        XSync(display_, False);
        writeIcons();
    }

    void setMapped(Window window, bool mapped) {
        for (Icon& icon : icons_) {
            if (icon.window == window && icon.mapped != mapped) {
                icon.mapped = mapped;
                writeIcons();
            }
        }
    }

    void forget(Window window) {
        const auto gone = std::remove_if(icons_.begin(), icons_.end(),
                                         [&](const Icon& icon) { return icon.window == window; });
        if (gone != icons_.end()) {
            icons_.erase(gone, icons_.end());
            layout();
            writeIcons();
        }
    }

    // Icons in a row from the panel's left, in the order they docked.
    void layout() {
        int x = kPadding;
        for (const Icon& icon : icons_) {
            XMoveResizeWindow(display_, icon.window, x, kPadding, kIconSize, kIconSize);
            x += kIconSize + kPadding;
        }
    }

    void writeIcons() {
        XSync(display_, False);
        std::string text;
        for (const Icon& icon : icons_) {
            if (!icon.mapped) {
                continue;
            }
            int x = 0;
            int y = 0;
            Window child = 0;
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, icon.window, &attributes) == 0 ||
                XTranslateCoordinates(display_, icon.window, root_, 0, 0, &x, &y, &child) == 0) {
                continue;
            }
            char line[96];
            std::snprintf(line, sizeof line, "0x%lx %d %d %d %d\n", icon.window, x, y, attributes.width,
                          attributes.height);
            text += line;
        }
        const std::string temporary = iconsPath_ + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << text;
        }
        std::rename(temporary.c_str(), iconsPath_.c_str());
    }

    Display* display_;
    std::string iconsPath_;
    int screen_ = 0;
    Window root_ = 0;
    Window panel_ = 0;
    Window owner_ = 0;
    Atom selection_ = 0;
    Atom opcode_ = 0;
    Atom xembed_ = 0;
    std::vector<Icon> icons_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--icons") != 0) {
        std::cerr << "usage: xembed-tray --icons FILE" << std::endl;
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::cerr << "xembed-tray: cannot open the display" << std::endl;
        return 1;
    }
    XSetErrorHandler(ignoreErrors);
    XembedTray tray(display, argv[2]);
    if (!tray.start()) {
        std::cerr << "xembed-tray: another tray owns the selection" << std::endl;
        return 1;
    }
    // The report pipe, when the caller gave one.
    if (write(3, "ready\n", 6) < 0) {
        std::cout << "ready" << std::endl;
    }
    tray.run();
    XCloseDisplay(display);
    return 0;
}
