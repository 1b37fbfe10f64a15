#pragma once

#include <cstdint>

namespace velk::platform {

// The process's limit on open descriptors, its soft limit: what open, socket
// and accept may reach before they fail with EMFILE. The system's default
// (1,024) is kept low for programs that wait with select(); a program that
// keeps many connections open and waits with poll or epoll only, as this one
// does, may raise it to the hard limit.
class OpenFileLimit {
public:
    // Raises the soft limit to the hard one, with one INFO line giving the
    // figure, or one WARN line when the system refuses; the limit now.
    static std::uint64_t raiseToHard();
    // The soft limit now, read afresh (another program of the user may change
    // it); UINT64_MAX when there is none.
    static std::uint64_t current();
};

}  // namespace velk::platform
