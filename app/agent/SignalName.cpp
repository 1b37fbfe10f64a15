/*
 * Maps a signal number to the name the log shows; any number but SIGTERM's or SIGINT's appears as
 * digits.
 */
#include "agent/SignalName.h"

#include <signal.h>

namespace velk::agent {

std::string signalName(int signalNumber) {
    switch (signalNumber) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "signal " + std::to_string(signalNumber);
    }
}

}  // namespace velk::agent
