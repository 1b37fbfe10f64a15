/*
 * Runs an outside server for a test with posix_spawn, its standard input from /dev/null and its
 * output and errors in two files of its own temporary folder, which waitForPort and output() read
 * back. pid_ holds the child's id only while it is ours to signal: it stays -1 when the spawn
 * failed, or is set to -1 once waitForPort has reaped the child, and the destructor then does
 * nothing.
 */
#include "support/ServerProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/FileText.h"
#include "support/PollUntil.h"

extern char** environ;

namespace velk::test {

ServerProgram::ServerProgram(const std::vector<std::string>& arguments) {
    // Copied so that data() gives the non-const char* that posix_spawn's argv takes; args must
    // outlive the spawn call.
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir_.sub("output.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, dir_.sub("errors.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // None of the test's sockets and files stays open in the server.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a full path; on failure pid_ stays -1
    // and the object stays inert.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        pid_ = pid;
    }
}

ServerProgram::~ServerProgram() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // Any non-zero result ends the wait: the child's id once it is reaped, or -1 when waitpid
    // fails.
    const bool ended = pollUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; },
                                 [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    // A child that ignored SIGTERM until the deadline is killed and then reaped with a blocking
    // wait.
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int ServerProgram::waitForPort(const std::function<int(const std::string& output)>& portIn) {
    if (pid_ <= 0) {
        return 0;
    }
    int port = 0;
    bool ended = false;
    // Up once it says where it listens; gone when it ended on a bad option.
    const bool up = pollUntil(
        [&] {
            port = portIn(output());
            // waitpid runs only while no port has been found, so a program that printed its port
            // is not reaped here and the destructor still stops it.
            ended = port == 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            return port != 0 || ended;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    if (ended) {
        pid_ = -1;  // reaped: its id is no longer ours to signal
    }
    return up ? port : 0;
}

std::string ServerProgram::standardOutput() const {
    return readFileText(dir_.sub("output.txt"));
}

std::string ServerProgram::output() const {
    return standardOutput() + readFileText(dir_.sub("errors.txt"));
}

}  // namespace velk::test
