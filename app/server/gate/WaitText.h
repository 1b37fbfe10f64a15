#pragma once

#include <chrono>
#include <string>

namespace velk::server {

// A wait as the agent's Bulgarian texts say it, in whole minutes and
// seconds: "1 секунда", "40 секунди", "1 минута", "4 минути и 5 секунди".
// Less than a second reads as one second: whoever waits that long may try
// again.
std::string waitText(std::chrono::seconds length);

}  // namespace velk::server
