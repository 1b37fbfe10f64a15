#pragma once

namespace velk::platform {

// Raised once the process is asked to end (SIGTERM, SIGINT), straight from
// the signal handler. The event loop learns of the request only when the GUI
// thread gets back to it, so work on that thread that reads many outside
// files (the certificate store's folder) stops between files once it is
// raised. It is never lowered.
class QuitRequest {
public:
    // Async-signal-safe.
    static void raise() noexcept;
    static bool raised() noexcept;
};

}  // namespace velk::platform
