// The built agent with a protection key it cannot read: a page that asks it
// to remember a PIN is refused, and the log names the key file, not only the
// error number.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_startup/AgentProcess.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/UnusualFiles.h"

namespace velk::test {
namespace {

using ::testing::HasSubstr;

// Generous: the sanitizer build starts slowly.
constexpr std::chrono::seconds kDeadline{60};
// Of a shape no port, folder name or pointer in the log takes by chance.
constexpr const char* kPin = "Pin-Rb8-vxQ";

struct KeyFileCase {
    const char* name;
    void (*make)(const std::string& path);
    const char* problem;
};

void PrintTo(const KeyFileCase& c, std::ostream* os) {
    *os << c.name;
}

class ProtectionKeyLogTest : public testing::TestWithParam<KeyFileCase> {
protected:
    std::string keyPath() const { return home_.configHome() + "/VEZORodar/protect.key"; }

    AgentProcess start() const { return AgentProcess(home_.dir().str(), ownAgentEnvironment(home_, port_)); }

    IsolatedHome home_;
    const int port_ = freePort();
};

TEST_P(ProtectionKeyLogTest, RememberingAPinNamesTheKeyFile) {
    std::filesystem::create_directories(home_.configHome() + "/VEZORodar");
    GetParam().make(keyPath());

    AgentProcess agent = start();
    ASSERT_TRUE(agent.waitUntilServing(port_, kDeadline)) << agent.standardError();
    httplib::Client http("127.0.0.1", port_);
    http.set_read_timeout(60);
    const auto answer = http.Post("/api/certificates/CERT-KEY-1/pin", nlohmann::json{{"pin", kPin}}.dump(),
                                  "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500) << answer->body;
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitForExit(kDeadline), 0) << agent.standardError();

    const std::string err = agent.standardError();
    EXPECT_THAT(err, HasSubstr("[ERROR] CryptProtectData failed: "));
    EXPECT_THAT(err,
                HasSubstr("[WARN ] DataProtection: cannot read " + keyPath() + ": " + GetParam().problem));
    EXPECT_THAT(err, ::testing::Not(HasSubstr(kPin)));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ProtectionKeyLogTest,
    testing::Values(
        KeyFileCase{"Folder", [](const std::string& path) { std::filesystem::create_directory(path); },
                    "not a regular file"},
        KeyFileCase{"Fifo", [](const std::string& path) { makeFifo(path); }, "not a regular file"},
        KeyFileCase{"Short", [](const std::string& path) { writeFileText(path, "short"); },
                    "not a key of 32 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::test
