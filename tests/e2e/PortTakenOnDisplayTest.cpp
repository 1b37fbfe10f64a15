// The built agent on an X display, started while another program (a plain
// TCP listener that answers nothing) holds its port: the agent runs without
// its local API and tells the person so where they look, by the tray's
// message and in the main window, naming the port and the command that
// finds the program. Once that program ends, the agent takes the port by
// itself: health answers without a restart, and the window's notice goes.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentOnDisplayFixture.h"
#include "e2e/TrayHost.h"
#include "support/FileText.h"
#include "support/PollUntil.h"
#include "support/SilentListener.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kDeadline = AgentOnDisplayFixture::kDeadline;
constexpr const char* kTitle = "Локалният API на агента не работи";

bool waitFor(const std::function<bool()>& done) {
    return pollUntil(done, [] { std::this_thread::sleep_for(20ms); });
}

// What the person reads, written out here as they read it.
std::string messageFor(int port) {
    const std::string number = std::to_string(port);
    return "Порт " + number +
           " на този компютър е зает от друга програма, затова страниците в браузъра не могат да се свържат "
           "с агента. Агентът ще заеме порта сам, щом той се освободи: спрете другата програма. Коя е тя, "
           "показва командата ss -ltnp 'sport = :" +
           number + "'";
}

bool named(const std::vector<ShownText>& shown, const std::string& text) {
    for (const ShownText& node : shown) {
        if (node.name == text) {
            return true;
        }
    }
    return false;
}

class PortTakenOnDisplayTest : public AgentOnDisplayFixture {
protected:
    PortTakenOnDisplayTest() : AgentOnDisplayFixture({"s-00000000e2e9", "Тестова фирма ЕООД", "123456789"}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentOnDisplayFixture::SetUp());
        // A sender set up: the agent starts in the tray.
        writeSettings(std::string(40, 'a'));
    }

    // Started while the other program holds the port: it says it cannot
    // listen, and nothing of it answers there.
    void startWhileThePortIsHeld() {
        startAgent();
        ASSERT_TRUE(waitFor([this] {
            return log().find("HTTP cannot listen on 127.0.0.1:" + std::to_string(port_)) !=
                   std::string::npos;
        })) << diagnostics();
        // Whoever waits, the port is the other program's: the request waits
        // in its queue unanswered.
        httplib::Client http("127.0.0.1", port_);
        http.set_connection_timeout(5);
        http.set_read_timeout(1);
        EXPECT_FALSE(http.Get("/api/health")) << "something answered on the held port";
    }

    // The main window names the port and the command, as the tray did.
    void expectTheWindowSaysSo() {
        std::string problem;
        const auto shown = driver_->shownIn(kMainTitle, {kTitle, messageFor(port_)}, kDeadline, problem);
        EXPECT_FALSE(shown.empty()) << problem << diagnostics();
    }

    // The other program ends: the agent answers, with no restart, and its
    // window's notice goes.
    void expectTheAgentTakesThePortOnceFree() {
        other_.release();
        ASSERT_TRUE(waitUntilServing()) << diagnostics();
        EXPECT_TRUE(waitFor([this] {
            std::string problem;
            const auto shown = driver_->shownIn(kMainTitle, {"Запази"}, kDeadline, problem);
            return !shown.empty() && !named(shown, kTitle) && !named(shown, messageFor(port_));
        })) << "the notice stayed in the window"
            << diagnostics();
        const std::vector<std::string> logLines = lines(log());
        EXPECT_EQ(countContaining(logLines, "VezoRodarC starting"), 1);
        EXPECT_EQ(countContaining(logLines, "[ERROR] HTTP cannot listen on 127.0.0.1:" +
                                                std::to_string(port_) + " (port in use or binding refused)"),
                  1);
        EXPECT_EQ(countContaining(logLines, "[INFO ] HTTP listening on 127.0.0.1:" + std::to_string(port_)),
                  1);
    }

    SilentListener other_{port_};
};

TEST_F(PortTakenOnDisplayTest, TheTrayAndTheWindowSayAnotherProgramHoldsThePortUntilItEnds) {
    TrayHost trayHost(*desktop_, home_.dir().sub("tray"), true);
    ASSERT_NO_FATAL_FAILURE(startWhileThePortIsHeld());

    ASSERT_TRUE(waitFor([&] { return !trayHost.messages().empty(); })) << "no tray message" << diagnostics();
    const nlohmann::json told = trayHost.messages().front();
    EXPECT_EQ(told.value("summary", ""), kTitle);
    EXPECT_EQ(told.value("body", ""), messageFor(port_));

    // The person opens the window, starting the agent again by hand.
    EXPECT_EQ(startAgainByHand(), 0) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(expectTheWindowSaysSo());

    ASSERT_NO_FATAL_FAILURE(expectTheAgentTakesThePortOnceFree());
    EXPECT_EQ(trayHost.messages().size(), 1u) << testing::PrintToString(trayHost.messages());
}

TEST_F(PortTakenOnDisplayTest, WithoutATrayTheWindowComesUpAndSaysSo) {
    TrayHost trayHost(*desktop_, home_.dir().sub("tray"), false);
    ASSERT_NO_FATAL_FAILURE(startWhileThePortIsHeld());
    ASSERT_NO_FATAL_FAILURE(expectTheWindowSaysSo());
    EXPECT_TRUE(trayHost.messages().empty()) << testing::PrintToString(trayHost.messages());
    ASSERT_NO_FATAL_FAILURE(expectTheAgentTakesThePortOnceFree());
}

}  // namespace
}  // namespace velk::test
