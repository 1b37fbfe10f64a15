#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "e2e/Subprocess.h"
#include "e2e/TestDesktop.h"

namespace velk::test {

// One thing a window shows a screen reader: its role ("label", "push
// button", "list item", ...) and its name.
struct ShownText {
    std::string role;
    std::string name;
};

// Drives a program's dialogs on a TestDesktop the way a user does: waits for
// a window by its title on the X display, then presses a button by its name
// over AT-SPI (the script press_button.py), so neither the style's button
// order nor the keyboard focus matters.
//
// Each step waits in two stages, each for its whole deadline: for the window
// on the X display (xdotool), then for it over the accessibility bus. So a
// step that fails says which of the two did not come: the dialog itself
// (kNoWindow), or the accessibility bus's view of a window the display shows
// (kNotOverAccessibility, with what the bus does show).
class DialogDriver {
public:
    // How a problem begins when the dialog never came to the display.
    static constexpr const char* kNoWindow = "the dialog did not come: ";
    // What a problem holds when the display shows the window but the
    // accessibility bus does not (or not what was looked for in it).
    static constexpr const char* kNotOverAccessibility = "the window is on the X display, but over AT-SPI: ";

    // scriptFolder holds press_button.py; outputFolder the tools' output.
    DialogDriver(TestDesktop& desktop, std::string scriptFolder, std::string outputFolder);

    // True once a visible window has exactly this title.
    bool waitForWindow(const std::string& title, std::chrono::seconds deadline);

    // Closes the window with the title as a person does by its title bar's
    // close button (the window manager's WM_DELETE_WINDOW, the script
    // close_window.py), asking again every few seconds while it stays, until
    // no visible window has the title. "" once it has gone, else what went
    // wrong.
    std::string close(const std::string& title, std::chrono::seconds deadline);

    // Checks that every expected text is shown in the window with the title,
    // then presses the button. "" when pressed, else what went wrong.
    std::string press(const std::string& title, const std::string& button,
                      const std::vector<std::string>& expectedTexts, std::chrono::seconds deadline);

    // Types text into the window's first editable field (the one named
    // field, when given), as a user types a PIN, then presses the button as
    // press does.
    std::string fillAndPress(const std::string& title, const std::string& text, const std::string& button,
                             std::chrono::seconds deadline, const std::string& field = {});

    // Selects the first list item whose name holds item, as a click on it
    // would, then presses the button as press does.
    std::string selectAndPress(const std::string& title, const std::string& item, const std::string& button,
                               std::chrono::seconds deadline);

    // What the window with the title shows over AT-SPI (the script
    // window_texts.py), once every waitFor text is the name of something in
    // it. Empty, with problem saying why, when that does not come in time.
    std::vector<ShownText> shownIn(const std::string& title, const std::vector<std::string>& waitFor,
                                   std::chrono::seconds deadline, std::string& problem);

    // The ids of the visible windows with exactly this title, as xdotool
    // finds them now: each dialog the program opens anew has an id of its
    // own.
    std::vector<std::string> visibleWindows(const std::string& title);

private:
    std::string runPress(const std::string& title, std::vector<std::string> options,
                         std::chrono::seconds deadline);
    // "" once the display shows the window and the accessibility bus runs;
    // else the problem, beginning with kNoWindow.
    std::string waitUntilOnDisplay(const std::string& title, std::chrono::seconds deadline);
    // A failed AT-SPI tool's output, with what the display shows now.
    std::string accessibilityProblem(const std::string& title, const std::string& tool,
                                     const ToolResult& run);
    // Runs NAME.py of the script folder with /usr/bin/python3.
    ToolResult runScript(const std::string& name, const std::vector<std::string>& options,
                         std::chrono::seconds deadline);

    TestDesktop& desktop_;
    std::string scriptFolder_;
    std::string outputFolder_;
    int toolRuns_ = 0;
};

}  // namespace velk::test
