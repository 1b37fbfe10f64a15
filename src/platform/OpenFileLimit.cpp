/*
 * Raises and reads the process's soft limit on open descriptors through getrlimit and setrlimit,
 * mapping RLIM_INFINITY to UINT64_MAX for callers and to "unlimited" in log lines.
 */
#include "platform/OpenFileLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "common/Logger.h"

namespace velk::platform {

namespace {

std::uint64_t figure(rlim_t limit) {
    return limit == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(limit);
}

std::string figureText(rlim_t limit) {
    return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

}  // namespace

// If reading the limit fails, it logs a WARN line and returns whatever current() then reads.
std::uint64_t OpenFileLimit::raiseToHard() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        core::logLine(core::LogLevel::Warn,
                      std::string("Cannot read the limit on open files: ") + std::strerror(errno));
        return current();
    }
    // When soft already equals hard, nothing is set, but the INFO line is still written.
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            core::logLine(core::LogLevel::Warn, "Open files stay limited to " + figureText(limit.rlim_cur) +
                                                    ": " + std::strerror(errno));
            // On refusal the old soft limit is returned, so the caller plans with the figure that
            // really applies.
            return figure(limit.rlim_cur);
        }
    }
    core::logLine(core::LogLevel::Info, "Open files limited to " + figureText(limit.rlim_max));
    return figure(limit.rlim_max);
}

std::uint64_t OpenFileLimit::current() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return figure(limit.rlim_cur);
}

}  // namespace velk::platform
