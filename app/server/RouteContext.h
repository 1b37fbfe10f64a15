#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "server/ISenderPicker.h"
#include "server/ServerClocks.h"
#include "server/TokenReplayCache.h"
#include "server/gate/DialogGate.h"
#include "server/gate/HoldNotice.h"

namespace velk::core {
class VelkEngine;
}  // namespace velk::core

namespace velk::server {

class IFilePicker;
class JobStore;

// What the route handlers share: the engine and the GUI-thread objects the
// server was given (not owned), the replay guard, the clocks, the settings
// callback, the one dialog at a time and the server's stop signal. Safe from
// the worker threads.
class RouteContext {
public:
    RouteContext(core::VelkEngine* engine, JobStore* jobStore, IFilePicker* filePicker,
                 ISenderPicker* senderPicker, ServerClocks clocks);
    RouteContext(const RouteContext&) = delete;
    RouteContext& operator=(const RouteContext&) = delete;

    core::VelkEngine& engine() const { return *engine_; }
    JobStore* jobStore() const { return jobStore_; }
    IFilePicker* filePicker() const { return filePicker_; }
    ISenderPicker* senderPicker() const { return senderPicker_; }
    TokenReplayCache& replayCache() { return replayCache_; }
    // Wall-clock seconds since 1970-01-01 UTC, truncated.
    std::int64_t nowSeconds() const;

    // Notes the server's start, the base of its uptime.
    void markStarted();
    // Whole seconds on the monotonic clock since markStarted.
    std::int64_t uptimeSeconds() const;

    void setOnNeedsSettings(std::function<void()> callback);
    // Asks the desktop program to show its settings; the callback only queues
    // that work. A std::exception it throws is logged and swallowed.
    void notifyNeedsSettings() const;

    // Called on a worker thread with each held site the person is to hear
    // of (DialogGate::Entry::notice); the callback only queues its work. A
    // std::exception it throws is logged and swallowed.
    void setOnRequesterHeld(std::function<void(const HoldNotice&)> callback);

    // No person can see a dialog (the agent runs without a desktop): every
    // request that needs one is answered at once. Before the first request.
    void setNobodyToAsk() { dialogGate_.setNobodyToAsk(); }

    // The turn at the screen for the dialogs of a request on behalf of
    // requester (its Origin, else its Referer): empty while another
    // request's dialog is open, or while the user's declines hold requester
    // back (each held site the person is to hear of is logged and told),
    // and always when nobody can be asked.
    DialogGate::Entry enterDialog(const std::string& requester);
    // Logs one WARN line for a request of requester refused because nobody
    // can be asked; asked says what it wanted of the user ("to choose a
    // file").
    void logNobodyToAsk(const std::string& requester, const std::string& asked) const;
    // The user declined requester's dialog (or left it unanswered); call it
    // while the request still holds its turn.
    void declined(const std::string& requester) { dialogGate_.declined(requester); }
    // The user confirmed requester's dialogs, or chose a path in one.
    void confirmed(const std::string& requester) { dialogGate_.confirmed(requester); }
    // The person chose, on the desktop, to let site (a HoldNotice's) show
    // its next dialog.
    void letThrough(const std::string& site);
    // The held sites that keep asking, those waiting longest first, at most
    // limit.
    std::vector<DialogGate::Notice> heldSites(std::size_t limit) const {
        return dialogGate_.heldSites(limit);
    }

    // Shows the sender picker on the GUI thread and waits for it, within the
    // caller's turn, which the dialog keeps until it has closed; the
    // cancelled answer (nothing set) without a picker or a turn, once
    // stopping and when the user has not answered within the time limit.
    SenderPickResult pickSenderOnUiThread(const DialogGate::Turn& turn,
                                          const std::vector<core::SenderProfile>& senders,
                                          const std::string& preselectedId, const std::string& origin,
                                          const std::string& operationName, const std::string& filePath);
    // Shows the folder dialog (pickFolder) or the file dialog with the filter
    // on the GUI thread for requester and waits for it; the empty path when
    // the user cancels, without a picker, while another dialog is open or
    // requester is held back, at once when nobody can be asked, once stopping and when the user has not
    // answered within the time limit. A dialog cancelled or left unanswered
    // counts as declined, a chosen path as confirmed.
    std::string pickPathOnUiThread(bool pickFolder, const std::string& startDir, const std::string& filter,
                                   const std::string& requester);

    // Ends every wait for the GUI thread, now and later.
    void requestStop() { stopSource_.request_stop(); }
    bool stopping() const { return stopSource_.stop_requested(); }

private:
    std::stop_token dialogTimeUp() const;
    // Logs a held site the person is to hear of and tells the desktop
    // program; holdLength is the whole hold's on its first refusal, else 0.
    void tellHeld(const DialogGate::Notice& notice, std::chrono::seconds holdLength) const;

    core::VelkEngine* engine_;
    JobStore* jobStore_;
    IFilePicker* filePicker_;
    ISenderPicker* senderPicker_;
    std::function<std::int64_t()> wallSeconds_;
    TokenReplayCache::SteadyClock steadyNs_;
    std::atomic<std::int64_t> startedNs_{0};
    TokenReplayCache replayCache_;
    DialogGate dialogGate_;
    std::chrono::milliseconds dialogTimeLimit_;
    std::function<std::stop_token()> dialogTimeUp_;
    std::stop_source stopSource_;

    mutable std::mutex callbackMutex_;
    std::function<void()> onNeedsSettings_;
    std::function<void(const HoldNotice&)> onRequesterHeld_;
};

}  // namespace velk::server
