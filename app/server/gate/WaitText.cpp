/*
 * Turns a wait in seconds into Bulgarian text of whole minutes and seconds, picking the singular
 * or plural word for each count.
 */
#include "server/gate/WaitText.h"

#include <cstdint>

namespace velk::server {

namespace {

std::string counted(std::int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string waitText(std::chrono::seconds length) {
    // Zero or negative lengths read as one second. For example, 245 s gives "4 минути и 5
    // секунди", and 60 s gives "1 минута" with no seconds part.
    const std::int64_t total = length.count() < 1 ? 1 : length.count();
    const std::int64_t minutes = total / 60;
    const std::int64_t seconds = total % 60;
    if (minutes == 0) {
        return counted(seconds, "секунда", "секунди");
    }
    std::string text = counted(minutes, "минута", "минути");
    if (seconds > 0) {
        text += " и " + counted(seconds, "секунда", "секунди");
    }
    return text;
}

}  // namespace velk::server
