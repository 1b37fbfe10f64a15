/*
 * Brings up a private headless desktop in processes owned by this object. Xvfb starts first and
 * reports its display number through descriptor 3. Then a session bus is started with an
 * environment that already holds DISPLAY, XDG_RUNTIME_DIR and HOME, and it reports its address the
 * same way. Each step adds to environment_, which every later process inherits, so the order
 * matters. The accessibility bus starts only on request and is polled until its name has an owner.
 * The destructor stops everything in the reverse order.
 */
#include "e2e/TestDesktop.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace velk::test {

namespace {

using namespace std::chrono_literals;

// Returns the first candidate findExecutable finds; when none is found it throws, naming the first
// candidate and the package to install.
std::string required(const std::vector<std::string>& candidates, const std::string& package) {
    std::string path = findExecutable(candidates);
    if (path.empty()) {
        throw std::runtime_error(candidates.front() + " is missing: install " + package + " (scripts/setup)");
    }
    return path;
}

}  // namespace

TestDesktop::TestDesktop(const std::string& folder) : folder_(folder) {
    const std::string xvfb = required({"/usr/bin/Xvfb"}, "xvfb");
    const std::string dbus = required({"/usr/bin/dbus-daemon"}, "dbus-daemon");

    const std::string runtime = folder_ + "/runtime";
    // The runtime folder is made owner-only (0700), as XDG_RUNTIME_DIR requires.
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);

    // -displayfd: the server takes the first free display number and writes
    // it to descriptor 3 once it accepts clients, so tests run side by side.
    xserver_ = std::make_unique<Subprocess>(Subprocess::Options{
        {xvfb, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
        isolatedEnvironment({}),
        folder_ + "/xvfb.log",
        true});
    // Reads the display number, for instance "99", which becomes DISPLAY ":99"; no line within 30
    // s throws with Xvfb's output.
    const auto display = xserver_->readReportLine(30s);
    if (!display || display->empty()) {
        throw std::runtime_error("Xvfb did not start: " + xserver_->output());
    }
    environment_["DISPLAY"] = ":" + *display;
    environment_["XDG_RUNTIME_DIR"] = runtime;
    environment_["HOME"] = folder_;

    // The bus gets the environment that now holds DISPLAY, so its clients reach this display.
    sessionBus_ = std::make_unique<Subprocess>(
        Subprocess::Options{{dbus, "--session", "--nofork", "--nopidfile", "--print-address=3"},
                            isolatedEnvironment(environment_),
                            folder_ + "/session-bus.log",
                            true});
    // dbus-daemon writes its address to descriptor 3 through --print-address=3.
    const auto address = sessionBus_->readReportLine(30s);
    if (!address || address->empty()) {
        throw std::runtime_error("the D-Bus session bus did not start: " + sessionBus_->output());
    }
    environment_["DBUS_SESSION_BUS_ADDRESS"] = *address;
}

TestDesktop::~TestDesktop() {
    // The buses before the display their clients draw on.
    accessibilityBus_.reset();
    sessionBus_.reset();
    xserver_.reset();
}

void TestDesktop::startAccessibilityBus() {
    // A second call returns at once, so only one launcher is ever started.
    if (accessibilityBus_) {
        return;
    }
    const std::string launcher = required(
        {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"}, "at-spi2-core");
    accessibilityBus_ = std::make_unique<Subprocess>(Subprocess::Options{{launcher, "--launch-immediately"},
                                                                         isolatedEnvironment(environment_),
                                                                         folder_ + "/accessibility-bus.log",
                                                                         false});
    const std::string dbusSend = findExecutable({"/usr/bin/dbus-send"});
    if (dbusSend.empty()) {
        return;  // the tools then find the bus as they can
    }
    // Asked of the bus daemon itself, which starts nothing.
    const std::vector<std::string> hasOwner = {dbusSend,
                                               "--session",
                                               "--print-reply",
                                               "--dest=org.freedesktop.DBus",
                                               "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.NameHasOwner",
                                               "string:org.a11y.Bus"};
    // The wait is bounded to 30 s and ends early if the launcher exits; each query may itself take
    // up to 10 s. A timeout returns without error.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (accessibilityBus_->running() && std::chrono::steady_clock::now() < end) {
        const ToolResult answer =
            runTool(hasOwner, isolatedEnvironment(environment_), folder_ + "/name-has-owner.log", 10s);
        // With --print-reply, dbus-send prints "boolean true" once org.a11y.Bus has an owner.
        if (answer.exitCode == 0 && answer.output.find("boolean true") != std::string::npos) {
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string TestDesktop::diagnostics() const {
    std::string out;
    // Concatenates the output of each process that was started, in the order display, session bus,
    // accessibility bus.
    for (const auto* process : {&xserver_, &sessionBus_, &accessibilityBus_}) {
        if (*process) {
            out += (*process)->output();
        }
    }
    return out;
}

}  // namespace velk::test
