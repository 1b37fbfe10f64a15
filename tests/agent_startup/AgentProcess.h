#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::test {

class IsolatedHome;

// The built agent started as the desktop would start it, with an environment
// of the test's making (no display, no test seams but those given) and its
// standard output and error in files. Killed and reaped when the object goes,
// if it still runs.
class AgentProcess {
public:
    // env is laid over the test's own environment, from which every display,
    // Qt platform and VELK_ variable has been taken out.
    AgentProcess(const std::string& outputFolder, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // The exit code (minus the signal that ended it), or nothing when it still
    // runs after the deadline.
    std::optional<int> waitForExit(std::chrono::seconds deadline);
    bool running();
    void signal(int signalNumber);
    // Stops it (SIGSTOP) and returns once it is stopped: nothing of it runs
    // until signal(SIGCONT).
    void suspend();
    // Polls the local API on port until it answers health, the agent ends
    // or the deadline passes.
    bool waitUntilServing(int port, std::chrono::seconds deadline);

    std::string standardError() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    std::string errPath_;
};

// An agent of its own in home, serving on port: HOME and the XDG folders
// inside it (the runtime folder made, the user's alone) on Qt's offscreen
// platform; extra is laid over that.
std::map<std::string, std::string> ownAgentEnvironment(const IsolatedHome& home, int port,
                                                       const std::map<std::string, std::string>& extra = {});

// A page's request that the agent on port remember pin for the certificate
// id, sent as any page may send it (no preflight): the answer's status, 0
// when none came within the deadline.
int postPinStatus(int port, const std::string& id, const std::string& pin, std::chrono::seconds deadline);

// A health probe of the agent on port, on a connection of its own: the
// answer's status.
int healthStatus(int port, std::chrono::seconds deadline);

// settings.json in home's agent folder with one sender, the active one: an
// individual who signs with the certificate, with no API key.
void writeOneSenderSettings(const IsolatedHome& home, const std::string& senderId,
                            const std::string& displayName, const std::string& certificateId);

}  // namespace velk::test
