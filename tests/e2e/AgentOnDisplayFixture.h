#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/DialogDriver.h"
#include "e2e/Subprocess.h"
#include "e2e/TestDesktop.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

namespace velk::test {

class LoopbackHosts;

// The built agent on an X display of the test's own (Xvfb, a D-Bus session
// and the accessibility bus), in a home of its own, serving on a free port;
// a DialogDriver works its dialogs as a user does. The agent ends before
// anything of the test goes.
class AgentOnDisplayFixture : public ::testing::Test {
public:
    // Generous, for slow machines; every wait still ends.
    static constexpr std::chrono::seconds kDeadline{60};

    // The agent's windows and dialogs, by their titles.
    static constexpr const char* kMainTitle = "VELK Agent";
    static constexpr const char* kSenderPickerTitle = "VELK Agent — Избор на подател";
    static constexpr const char* kCertificatePickerTitle = "Избор на сертификат";
    static constexpr const char* kPinTitle = "PIN за електронен подпис";
    // What the PIN dialog offers, and its notes when it asks again.
    static constexpr const char* kRemember = "Запомни PIN (няма да пита отново)";
    static constexpr const char* kWrongPinNote =
        "Грешен PIN: сертификатът не го приема. PIN кодът не е запазен.";
    static constexpr const char* kKeptPinRefusedNote = "Запазеният PIN не беше приет.";
    static constexpr const char* kKeptPinWithheldNote =
        "Картата е отказала PIN след последния си вход, затова запазеният PIN не ѝ беше подаден. "
        "Въведете PIN.";
    static constexpr const char* kFewTriesNote =
        "Картата отчита грешно въведен PIN: остават малко опити, преди да се блокира.";
    static constexpr const char* kFinalTryNote =
        "Остава последен опит: още един грешен PIN ще блокира картата.";
    // PINs of a shape nothing else in the log takes by chance: it is full of
    // hex thumbprints, ports, pointers and random folder names, never of
    // dashes and letters past "f" in mixed case.
    static constexpr const char* kPin = "Pin-Kq7-wzX";
    static constexpr const char* kWrongPin = "Pin-Wv3-yjR";

    // One answer of the local API.
    struct Answer {
        int status = 0;  // 0: no answer (connection failed or timed out)
        std::string body;
    };

protected:
    // The one sender of the agent's settings.
    struct Sender {
        std::string id;
        std::string displayName;
        std::string identifier;  // a BULSTAT
    };

    explicit AgentOnDisplayFixture(Sender sender) : sender_(std::move(sender)) {}

    void SetUp() override;
    // The agent first: a request still waiting for its answer ends with it.
    void TearDown() override;

    std::string agentFolder() const { return home_.dataHome() + "/VEZORodar"; }
    std::string log() const;

    // Settings that hold the sender alone, with the certificate: the agent
    // starts in the tray unless told to show.
    void writeSettings(const std::string& certificateId) const;
    // Settings that hold these senders, each with its certificate id; the
    // first is the active one.
    void writeSettings(const std::vector<std::pair<Sender, std::string>>& senders) const;

    // The agent on the test's display, args after its path. With agency, its
    // seams point at that fake agency's servers; extra adds to (or replaces)
    // the variables it is given.
    void startAgent(const std::vector<std::string>& args = {}, const LoopbackHosts* agency = nullptr,
                    const std::map<std::string, std::string>& extra = {});

    // VezoRodarC started again by hand on the same desktop, home and port;
    // its exit code, nothing when it did not end within kDeadline.
    std::optional<int> startAgainByHand() const;

    // A client of the agent's local API.
    httplib::Client client() const;

    // Posts a JSON body as a page does, on a thread of its own: the answer
    // comes once the user has answered what the request asks.
    std::shared_future<Answer> post(const std::string& path, const httplib::Headers& headers,
                                    const std::string& body);
    // Posts a run of the operation typeId for senderId as the page at origin
    // does, naming file when given; the answer comes once the user has
    // answered what the run asks.
    std::shared_future<Answer> postRun(const std::string& typeId, const std::string& senderId,
                                       const std::string& origin, const nlohmann::json& params,
                                       const std::string& file = {});
    // True once the agent answers health; false when it ends or the deadline
    // passes first.
    bool waitUntilServing() const;

    // The agent's output and log and the desktop's, for a failure message.
    std::string diagnostics() const;

    IsolatedHome home_;
    const int port_ = freePort();
    std::unique_ptr<TestDesktop> desktop_;
    std::unique_ptr<DialogDriver> driver_;
    std::unique_ptr<Subprocess> agent_;

private:
    // What the agent runs with: the desktop's, its own home and port, the
    // agency's seams when given, and extra.
    std::map<std::string, std::string> agentEnvironment(
        const LoopbackHosts* agency, const std::map<std::string, std::string>& extra) const;

    Sender sender_;
    // Last, so the first to go: each has its answer once TearDown has ended
    // the agent.
    std::vector<std::shared_future<Answer>> posted_;
};

}  // namespace velk::test
