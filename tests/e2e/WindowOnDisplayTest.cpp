// The built agent on a desktop with a window manager and a panel with a
// system tray, its window in each state a person can leave it in: never
// shown, behind another program's window, minimised, closed while
// minimised, closed. A click on the tray icon brings it up, as a second
// start by hand does: shown, raised above the other windows, and active.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/AgentOnDisplayFixture.h"
#include "e2e/DesktopShell.h"
#include "e2e/DisplayWindows.h"
#include "support/PollUntil.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done) {
    return pollUntil(done, [] { std::this_thread::sleep_for(10ms); });
}

std::string describe(const WindowState& state) {
    return std::string("viewable ") + (state.viewable ? "yes" : "no") + ", managed " +
           (state.managed ? "yes" : "no") + ", minimised " + (state.minimised ? "yes" : "no") + ", active " +
           (state.active ? "yes" : "no") + ", on top " + (state.onTop ? "yes" : "no");
}

class WindowOnDisplayTest : public AgentOnDisplayFixture {
protected:
    WindowOnDisplayTest() : AgentOnDisplayFixture({"s-00000000e2e7", "Тестова фирма ЕООД", "123456789"}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentOnDisplayFixture::SetUp());
        windows_ = std::make_unique<DisplayWindows>(*desktop_, home_.dir().sub("display"));
        try {
            shell_ = std::make_unique<DesktopShell>(*desktop_, *windows_, home_.dir().sub("shell"));
        } catch (const std::exception& e) {
            FAIL() << e.what() << diagnostics();
        }
        // A sender set up: the agent starts in the tray, its window unmade.
        writeSettings(std::string(40, 'a'));
        startAgent();
        ASSERT_TRUE(waitUntilServing()) << diagnostics();
        ASSERT_TRUE(waitFor([this] {
            return log().find("started silently (tray only)") != std::string::npos;
        })) << diagnostics();
    }

    void TearDown() override {
        AgentOnDisplayFixture::TearDown();
        shell_.reset();
        windows_.reset();
    }

    std::optional<unsigned long> mainWindow() { return windows_->find(kMainTitle); }

    // Asks for the window the given way from each state in turn, and
    // expects it brought up every time.
    void expectBroughtUpFromEveryState(const std::function<void()>& askForTheWindow) {
        // Never shown yet.
        askForTheWindow();
        ASSERT_NO_FATAL_FAILURE(expectBroughtUp("never shown"));
        const unsigned long window = *mainWindow();

        struct State {
            const char* name;
            std::function<void()> leaveIt;
            std::function<bool(const WindowState&)> reached;
        };
        const std::vector<State> states = {
            {"behind another window",
             [&] { windows_->openOtherWindow(windows_->state(window).frame, "Друга програма"); },
             [](const WindowState& s) { return s.viewable && !s.active && !s.onTop; }},
            {"minimised", [&] { windows_->minimise(window); },
             [](const WindowState& s) { return s.minimised && !s.viewable && s.managed; }},
            {"closed while minimised",
             [&] {
                 windows_->minimise(window);
                 ASSERT_TRUE(waitFor([&] { return windows_->state(window).minimised; }));
                 windows_->close(window);
             },
             [](const WindowState& s) { return !s.viewable && !s.managed; }},
            {"closed", [&] { windows_->close(window); },
             [](const WindowState& s) { return !s.viewable && !s.managed; }},
        };
        for (const State& state : states) {
            SCOPED_TRACE(state.name);
            ASSERT_NO_FATAL_FAILURE(state.leaveIt());
            ASSERT_TRUE(waitFor([&] { return state.reached(windows_->state(window)); }))
                << describe(windows_->state(window));
            askForTheWindow();
            ASSERT_NO_FATAL_FAILURE(expectBroughtUp(state.name));
        }
    }

    void expectBroughtUp(const std::string& from) {
        std::optional<unsigned long> window;
        ASSERT_TRUE(waitFor([&] {
            window = mainWindow();
            return window && windows_->state(*window).broughtUp();
        })) << "from "
            << from << ": " << (window ? describe(windows_->state(*window)) : "no window") << diagnostics()
            << shell_->diagnostics();
    }

    std::unique_ptr<DisplayWindows> windows_;
    std::unique_ptr<DesktopShell> shell_;
};

TEST_F(WindowOnDisplayTest, AClickOnTheTrayIconBringsTheWindowUpFromEveryState) {
    ASSERT_TRUE(waitFor([this] { return !shell_->icons().empty(); }))
        << "no icon in the tray" << diagnostics();
    const ScreenRect icon = shell_->icons().front();
    expectBroughtUpFromEveryState([&] { ASSERT_EQ(windows_->click(icon.centreX(), icon.centreY()), ""); });
}

TEST_F(WindowOnDisplayTest, ASecondStartByHandBringsTheWindowUpFromEveryState) {
    expectBroughtUpFromEveryState([&] { ASSERT_EQ(startAgainByHand(), 0) << diagnostics(); });
}

}  // namespace
}  // namespace velk::test
