#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "java/ChildScripts.h"

namespace velk::test {

// Shell text for a child script: starts the command in a session of its own,
// out of the child's process group, so that it outlives the group's end while
// it holds the child's output and error streams open. The descendant writes
// its process id to a file of its own in folder; the child goes on once it is
// there, so no descendant escapes the test's count.
inline std::string leaveDetachedDescendant(const std::string& folder,
                                           const std::string& command = "sleep 100000") {
    const std::string pidFile = folder + "/$own_pid.pid";  // the child's own process id
    return std::string(kSetOwnPid) + "setsid sh -c '" + kSetOwnPid +
           "echo $own_pid > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; exec " + command + "' descendant \"" +
           pidFile + "\" &\nwhile [ ! -s \"" + pidFile + "\" ]; do sleep 0.01; done\n";
}

// Kills, when the test ends (or at once), every descendant that recorded its
// process id in folder and still leads its session, whatever the outcome.
class EndDescendantsOnExit {
public:
    explicit EndDescendantsOnExit(std::string folder) : folder_(std::move(folder)) {}
    ~EndDescendantsOnExit() { endNow(); }
    EndDescendantsOnExit(const EndDescendantsOnExit&) = delete;
    EndDescendantsOnExit& operator=(const EndDescendantsOnExit&) = delete;

    // How many descendants recorded themselves so far.
    int recorded() const {
        int n = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
            n += entry.path().extension() == ".pid" ? 1 : 0;
        }
        return n;
    }

    // How many of the recorded descendants still run.
    int live() const {
        int n = 0;
        forEachLive([&n](pid_t) { ++n; });
        return n;
    }

    void endNow() const {
        forEachLive([](pid_t pid) { ::kill(pid, SIGKILL); });
    }

private:
    template <class Visit>
    void forEachLive(Visit visit) const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
            if (entry.path().extension() != ".pid") {
                continue;
            }
            pid_t pid = 0;
            std::ifstream(entry.path()) >> pid;
            if (pid > 0 && leadsItsSession(pid)) {
                visit(pid);
            }
        }
    }

    // A process id reused by another process would hardly lead a session.
    static bool leadsItsSession(pid_t pid) {
        const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            return false;
        }
        std::istringstream fields(text.substr(close + 2));
        char state = 0;
        long parent = 0;
        long group = 0;
        long session = 0;
        fields >> state >> parent >> group >> session;
        return state != 'Z' && session == pid;
    }

    std::string folder_;
};

}  // namespace velk::test
