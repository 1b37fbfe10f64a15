/*
 * Starts the agent executable as a child with posix_spawn and tracks it by pid. The child gets a
 * filtered copy of the test's environment plus overrides, reads stdin from /dev/null, and writes
 * stdout and stderr to files in the output folder. running() is the only place a finished child is
 * reaped with a non-blocking waitpid and its exit code stored, and waitForExit, signal, suspend,
 * waitUntilServing and the destructor all check it first. The free helpers build an isolated
 * environment, write a one-sender settings file and send single HTTP requests to the agent on
 * 127.0.0.1.
 */
#include "agent_startup/AgentProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/FileText.h"
#include "support/TempDir.h"

// The test's own environment, which childEnvironment filters before passing it on.
extern char** environ;

namespace velk::test {

namespace {

// rfind(prefix, 0) == 0 is a prefix test: "XDG_DATA_HOME=/x" is dropped and "PATH=/bin" is kept.
bool inheritable(const std::string& entry) {
    for (const char* prefix :
         {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "VELK_", "HOME=", "XDG_"}) {
        if (entry.rfind(prefix, 0) == 0) {
            return false;
        }
    }
    return true;
}

// Overrides are appended after the inherited entries, so an override whose name was not filtered
// out, such as JAVA_HOME, leaves both entries in the list.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (inheritable(*entry)) {
            entries.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : overrides) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The pointers point into the strings' own buffers, so texts must outlive the spawn and stay
// unchanged. The trailing null is the terminator posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// A normal exit gives its code; death by a signal gives the signal negated, so SIGKILL gives -9.
int decode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

// The pid and the steady-clock tick make the name unique, so several agents started in one folder
// never truncate each other's output.
AgentProcess::AgentProcess(const std::string& outputFolder, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& args)
    : errPath_(outputFolder + "/stderr-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())) {
    const std::string outPath = errPath_ + ".out";
    std::vector<std::string> argv = {VELK_AGENT_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = childEnvironment(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With stdin on /dev/null the child can never block on terminal input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(envp);
    // posix_spawn does no PATH search, so argv[0] must be a usable path. It returns an errno value
    // directly, which is why strerror(rc) is used.
    const int rc =
        posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // Keeps pid_ at the no-child value, since its contents after a failed spawn are not to be
        // relied on.
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start the agent: ") + std::strerror(rc));
    }
}

// A blocking wait, repeated on EINTR, reaps the killed child so no zombie is left.
AgentProcess::~AgentProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Once exitCode_ is set, it returns without calling waitpid, so a reaped pid is never waited on or
// signalled again. A waitpid result of -1 counts as not running and records no code.
bool AgentProcess::running() {
    if (pid_ < 0 || exitCode_) {
        return false;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        exitCode_ = decode(status);
        return false;
    }
    return done == 0;
}

// Polls every 20 ms; the result stays empty if the deadline passes or waitpid failed.
std::optional<int> AgentProcess::waitForExit(std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (running() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exitCode_;
}

void AgentProcess::signal(int signalNumber) {
    if (running()) {
        ::kill(pid_, signalNumber);
    }
}

// WUNTRACED returns when the child stops. If it died instead, its exit status is stored so
// running() reports it as ended.
void AgentProcess::suspend() {
    if (!running() || ::kill(pid_, SIGSTOP) != 0) {
        return;
    }
    int status = 0;
    pid_t done = -1;
    while ((done = ::waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (done == pid_ && !WIFSTOPPED(status)) {
        exitCode_ = decode(status);
    }
}

std::string AgentProcess::standardError() const {
    return readFileText(errPath_);
}

// A failed Get, such as a refused connection before the agent listens, falls through to the sleep.
// An agent that exits ends the loop at once with false.
bool AgentProcess::waitUntilServing(int port, std::chrono::seconds deadline) {
    httplib::Client http("127.0.0.1", port);
    http.set_connection_timeout(5);
    http.set_read_timeout(60);
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (running() && std::chrono::steady_clock::now() < end) {
        if (const auto answer = http.Get("/api/health"); answer && answer->status == 200) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::map<std::string, std::string> ownAgentEnvironment(const IsolatedHome& home, int port,
                                                       const std::map<std::string, std::string>& extra) {
    const std::string runtime = home.dir().sub("runtime");
    std::filesystem::create_directories(runtime);
    // owner_all leaves the runtime folder at 0700. Entries in extra then replace these defaults by
    // name.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::map<std::string, std::string> env = {{"HOME", home.dir().str()},
                                              {"XDG_DATA_HOME", home.dataHome()},
                                              {"XDG_CONFIG_HOME", home.configHome()},
                                              {"XDG_RUNTIME_DIR", runtime},
                                              {"QT_QPA_PLATFORM", "offscreen"},
                                              {"VELK_TEST_PORT", std::to_string(port)}};
    for (const auto& [name, value] : extra) {
        env[name] = value;
    }
    return env;
}

void writeOneSenderSettings(const IsolatedHome& home, const std::string& senderId,
                            const std::string& displayName, const std::string& certificateId) {
    const std::string folder = home.dataHome() + "/VEZORodar";
    std::filesystem::create_directories(folder);
    const nlohmann::json settings = {{"schemaVersion", 2},
                                     {"activeSenderId", senderId},
                                     {"senders",
                                      {{{"id", senderId},
                                        {"displayName", displayName},
                                        {"identifier", "8001010000"},
                                        {"identifierType", "IND_EGN"},
                                        {"certificateId", certificateId},
                                        {"signerEmail", ""},
                                        {"apiKey", ""}}}}};
    writeFileText(folder + "/settings.json", settings.dump(2));
}

// The JSON body is sent as text/plain, a type a page may post without a preflight. 0 means no
// answer came.
int postPinStatus(int port, const std::string& id, const std::string& pin, std::chrono::seconds deadline) {
    httplib::Client http("127.0.0.1", port);
    http.set_connection_timeout(deadline.count());
    http.set_read_timeout(deadline.count());
    const httplib::Result answer =
        http.Post("/api/certificates/" + id + "/pin", nlohmann::json{{"pin", pin}}.dump(), "text/plain");
    return answer ? answer->status : 0;
}

int healthStatus(int port, std::chrono::seconds deadline) {
    httplib::Client http("127.0.0.1", port);
    // With keep-alive off, each probe opens its own connection and closes it afterwards.
    http.set_keep_alive(false);
    http.set_connection_timeout(deadline.count());
    http.set_read_timeout(deadline.count());
    const httplib::Result answer = http.Get("/api/health");
    return answer ? answer->status : 0;
}

}  // namespace velk::test
