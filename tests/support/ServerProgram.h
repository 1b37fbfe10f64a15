#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace velk::test {

// A server program others wrote, run for a test on a loopback port: its
// standard input is empty, its output and errors go to files of its own, and
// it is stopped by its process id (SIGTERM, SIGKILL when that is not enough)
// when the object goes.
class ServerProgram {
public:
    // argv[0]: the program's full path.
    explicit ServerProgram(const std::vector<std::string>& argv);
    ~ServerProgram();
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    // Waits until portIn finds the port in the program's output or errors
    // (non-zero), or the program has ended; 0 then, and when the deadline
    // passed.
    int waitForPort(const std::function<int(const std::string& output)>& portIn);
    // What it wrote to its standard output so far.
    std::string standardOutput() const;
    // Its standard output and errors, for a failure message.
    std::string output() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

}  // namespace velk::test
