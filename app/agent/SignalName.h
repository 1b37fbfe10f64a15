#pragma once

#include <string>

namespace velk::agent {

// How the log names a signal that ends the agent: "SIGTERM", "SIGINT", else
// "signal N".
std::string signalName(int signalNumber);

}  // namespace velk::agent
