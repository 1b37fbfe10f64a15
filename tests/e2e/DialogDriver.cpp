/*
 * Drives a program's dialogs from outside. It finds windows by exact title with xdotool, then runs
 * the Python AT-SPI scripts press_button, close_window and window_texts from the script folder.
 * Their exit codes and output become problem strings, which are empty on success. Every public
 * action first goes through waitUntilOnDisplay, which waits for the window on the X display and
 * then starts the accessibility bus. That is why a failure can be pinned on either the display
 * stage (kNoWindow) or the AT-SPI stage (kNotOverAccessibility). Every tool run writes its own
 * log, numbered by the toolRuns_ counter shared by xdotool and the scripts.
 */
#include "e2e/DialogDriver.h"

#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/Subprocess.h"

namespace velk::test {

namespace {

using Clock = std::chrono::steady_clock;

// An extended regular expression that matches exactly this text.
std::string exactPattern(const std::string& text) {
    // The anchors make xdotool match the whole name, not a part of it, and each ERE metacharacter
    // is escaped: "a.b (1)" becomes "^a\.b \(1\)$".
    std::string pattern = "^";
    for (const char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern + "$";
}

}  // namespace

DialogDriver::DialogDriver(TestDesktop& desktop, std::string scriptFolder, std::string outputFolder)
    : desktop_(desktop), scriptFolder_(std::move(scriptFolder)), outputFolder_(std::move(outputFolder)) {}

std::vector<std::string> DialogDriver::visibleWindows(const std::string& title) {
    const std::string xdotool = findExecutable({"/usr/bin/xdotool"});
    if (xdotool.empty()) {
        throw std::runtime_error("/usr/bin/xdotool is missing: install xdotool (scripts/setup)");
    }
    // xdotool reads window names in the locale's encoding.
    auto environment = isolatedEnvironment(desktop_.environment());
    // Forced to UTF-8 so that a title in Cyrillic, passed in UTF-8, matches the window's name.
    environment["LC_ALL"] = "C.UTF-8";
    const ToolResult found =
        runTool({xdotool, "search", "--onlyvisible", "--name", exactPattern(title)}, environment,
                outputFolder_ + "/xdotool-" + std::to_string(++toolRuns_) + ".log", std::chrono::seconds(10));
    std::vector<std::string> ids;
    // Any non-zero exit, including a search that matched nothing, is read as no visible window
    // rather than as an error.
    if (found.exitCode != 0) {
        return ids;
    }
    std::istringstream lines(found.output);
    for (std::string line; std::getline(lines, line);) {
        // Only all-digit lines count as window ids, so any other line the tool prints is dropped.
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            ids.push_back(line);
        }
    }
    return ids;
}

// Each pass runs xdotool, which may itself take up to 10 s, so the loop can overrun the deadline
// by that much. A zero deadline returns false without looking.
bool DialogDriver::waitForWindow(const std::string& title, std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        if (!visibleWindows(title).empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::string DialogDriver::close(const std::string& title, std::chrono::seconds deadline) {
    // First stage: the window must be on the display, and the bus started, within the deadline.
    if (std::string problem = waitUntilOnDisplay(title, deadline); !problem.empty()) {
        return problem;
    }
    // A window still blocked by a dialog on its way out ignores the request,
    // as Qt does for any window under a modal one: like a person whose click
    // did nothing, ask again while it stays.
    const auto end = Clock::now() + deadline;
    // A round is one 200 ms sleep plus the xdotool time. The close request is resent on rounds 0,
    // 10, 20 and so on, about every 2 s or more.
    for (int round = 0; Clock::now() < end; ++round) {
        const std::vector<std::string> windows = visibleWindows(title);
        if (windows.empty()) {
            return {};
        }
        if (round % 10 == 0) {
            const ToolResult closed = runScript("close_window", windows, deadline);
            // A window that went meanwhile leaves the request nowhere to go.
            if (closed.exitCode != 0 && !visibleWindows(title).empty()) {
                return "close_window failed: " + closed.output;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The second stage has its own deadline, so close can take up to twice the deadline in all.
    return "the window \"" + title + "\" is still on the X display " + std::to_string(deadline.count()) +
           " s after it was asked to close";
}

std::string DialogDriver::press(const std::string& title, const std::string& button,
                                const std::vector<std::string>& expectedTexts,
                                std::chrono::seconds deadline) {
    // Each expected text becomes its own "--expect text" pair, so texts holding spaces stay whole.
    std::vector<std::string> options = {"--title", title, "--button", button};
    for (const std::string& text : expectedTexts) {
        options.push_back("--expect");
        options.push_back(text);
    }
    return runPress(title, std::move(options), deadline);
}

std::string DialogDriver::fillAndPress(const std::string& title, const std::string& text,
                                       const std::string& button, std::chrono::seconds deadline,
                                       const std::string& field) {
    std::vector<std::string> options = {"--title", title, "--button", button, "--fill", text};
    if (!field.empty()) {
        // Without --field the script is left to pick the first editable field.
        options.insert(options.end(), {"--field", field});
    }
    return runPress(title, std::move(options), deadline);
}

std::string DialogDriver::selectAndPress(const std::string& title, const std::string& item,
                                         const std::string& button, std::chrono::seconds deadline) {
    return runPress(title, {"--title", title, "--button", button, "--select", item}, deadline);
}

std::vector<ShownText> DialogDriver::shownIn(const std::string& title,
                                             const std::vector<std::string>& waitFor,
                                             std::chrono::seconds deadline, std::string& problem) {
    problem = waitUntilOnDisplay(title, deadline);
    if (!problem.empty()) {
        return {};
    }
    // The timeout lets the script give up by itself within the deadline, before runScript's hang
    // margin.
    std::vector<std::string> argv = {"--timeout", std::to_string(deadline.count()), "--title", title};
    for (const std::string& text : waitFor) {
        argv.push_back("--wait-for");
        argv.push_back(text);
    }
    const ToolResult read = runScript("window_texts", argv, deadline);
    if (read.exitCode != 0) {
        problem = accessibilityProblem(title, "window_texts", read);
        return {};
    }
    // The array is the last line; the accessibility library may warn before it.
    const std::size_t start = read.output.rfind("\n[");
    const nlohmann::json nodes =
        nlohmann::json::parse(read.output.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
    if (!nodes.is_array()) {
        problem = "window_texts printed no list: " + read.output;
        return {};
    }
    std::vector<ShownText> shown;
    for (const nlohmann::json& node : nodes) {
        // A node without "role" or "name" gets "" for it rather than failing the read.
        shown.push_back({node.value("role", ""), node.value("name", "")});
    }
    return shown;
}

std::string DialogDriver::runPress(const std::string& title, std::vector<std::string> options,
                                   std::chrono::seconds deadline) {
    if (std::string problem = waitUntilOnDisplay(title, deadline); !problem.empty()) {
        return problem;
    }
    // Prepended, so the timeout comes before the title and button options.
    options.insert(options.begin(), {"--timeout", std::to_string(deadline.count())});
    const ToolResult pressed = runScript("press_button", options, deadline);
    return pressed.exitCode == 0 ? std::string() : accessibilityProblem(title, "press_button", pressed);
}

std::string DialogDriver::waitUntilOnDisplay(const std::string& title, std::chrono::seconds deadline) {
    if (!waitForWindow(title, deadline)) {
        return std::string(kNoWindow) + "no visible window titled \"" + title +
               "\" on the X display within " + std::to_string(deadline.count()) + " s";
    }
    // Started already for a program started after it (AgentOnDisplayFixture);
    // else now that its window is up, the next best time (TestDesktop).
    desktop_.startAccessibilityBus();
    return {};
}

std::string DialogDriver::accessibilityProblem(const std::string& title, const std::string& tool,
                                               const ToolResult& run) {
    // An empty exitCode means runTool gave the tool no exit status, reported here as a hang.
    const std::string ended =
        tool + (run.exitCode ? " ended with " + std::to_string(*run.exitCode) : std::string(" hung")) + ": " +
        run.output;
    // A one-second recheck decides the prefix: if the window is still shown, the fault lies with
    // the AT-SPI side; otherwise the window went away during the run.
    if (waitForWindow(title, std::chrono::seconds(1))) {
        return std::string(kNotOverAccessibility) + ended;
    }
    return "the window left the X display before " + ended;
}

ToolResult DialogDriver::runScript(const std::string& name, const std::vector<std::string>& options,
                                   std::chrono::seconds deadline) {
    // The distribution's own interpreter: pyatspi is a Debian package.
    const std::string python = findExecutable({"/usr/bin/python3"});
    // Exit code 1 makes callers treat this like a failed script, with the message as its output.
    if (python.empty()) {
        return {1, "/usr/bin/python3 is missing: install python3-pyatspi (scripts/setup)"};
    }
    // Options follow the script path, so the script sees them as its own arguments.
    std::vector<std::string> argv = {python, scriptFolder_ + "/" + name + ".py"};
    argv.insert(argv.end(), options.begin(), options.end());
    // The scripts end themselves at the deadline; the margin only catches a
    // hang.
    return runTool(argv, isolatedEnvironment(desktop_.environment()),
                   outputFolder_ + "/" + name + "-" + std::to_string(++toolRuns_) + ".log",
                   deadline + std::chrono::seconds(30));
}

}  // namespace velk::test
