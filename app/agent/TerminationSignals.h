#pragma once

#include <signal.h>

#include <memory>

#include "platform/UniqueFd.h"

class QSocketNotifier;

namespace velk::agent {

class QuitBackstop;

// SIGTERM and SIGINT end the Qt event loop instead of the process, so the
// agent shuts down in order (server, engine, "VezoRodarC exiting") when the
// desktop session ends or the user presses Ctrl+C. The handler only writes
// the signal's number into a pipe; the event loop reads it and quits.
//
// One object at a time per process; made on the GUI thread after the Qt
// application. The previous handlers come back when it goes. A backstop, when
// given, is armed by the handler itself: the GUI thread may be the one that is
// stuck. It must outlive this object.
class TerminationSignals {
public:
    explicit TerminationSignals(QuitBackstop* backstop = nullptr);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the pipe could not be made (logged): the signals then keep
    // their previous effect.
    bool active() const { return notifier_ != nullptr; }

private:
    void onSignalPending();

    platform::UniqueFd readEnd_;
    platform::UniqueFd writeEnd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
};

}  // namespace velk::agent
