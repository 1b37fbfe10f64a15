/*
 * Holds what every route shares: the engine, the pickers, the clocks, the replay cache and the one
 * dialog gate. Each dialog takes a turn from the gate first, through enterDialog, which also logs
 * holds and passes them to the desktop. The dialog then runs on the GUI thread through
 * callOnGuiThread, which gives up with an empty answer when the server stops, the time limit
 * passes or dialogTimeUp fires. Its outcome is reported back to the gate as declined or confirmed
 * while the turn is still held. The two desktop callbacks share one mutex, and each is copied out
 * under it before it runs.
 */
#include "server/RouteContext.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "server/GuiCall.h"
#include "server/IFilePicker.h"
#include "server/gate/HeldSites.h"
#include "server/gate/RequesterSite.h"

namespace velk::server {

namespace {

// The default wall clock, in whole seconds since the epoch; nowSeconds serves it to the token
// check.
std::int64_t systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The default steady clock in nanoseconds, used for uptime and handed to the replay cache and the
// dialog gate.
std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A site key is made of the page's header; its head names it well enough.
constexpr std::size_t kMaxLoggedSiteBytes = 256;

// One file or folder dialog, run on the GUI thread.
struct FilePickerCall {
    IFilePicker* picker;
    bool pickFolder;
    std::string startDir;
    std::string filter;
    std::string requester;
    DialogGate::Turn turn;  // held until the dialog has closed

    std::string operator()() const {
        return pickFolder ? picker->pickFolder(startDir, requester)
                          : picker->pickFile(startDir, filter, requester);
    }
};

}  // namespace

// A clock function left empty falls back to the system one. A dialog limit of zero or less falls
// back to ServerClocks::kDialogTimeLimit, so a ServerClocks{} gets the default limit.
RouteContext::RouteContext(core::VelkEngine* engine, JobStore* jobStore, IFilePicker* filePicker,
                           ISenderPicker* senderPicker, ServerClocks clocks)
    : engine_(engine),
      jobStore_(jobStore),
      filePicker_(filePicker),
      senderPicker_(senderPicker),
      wallSeconds_(clocks.wallSeconds ? std::move(clocks.wallSeconds) : systemSeconds),
      steadyNs_(clocks.steadyNs ? std::move(clocks.steadyNs) : steadyNanoseconds),
      replayCache_(steadyNs_),
      dialogGate_(steadyNs_),
      dialogTimeLimit_(clocks.dialogTimeLimit.count() > 0
                           ? clocks.dialogTimeLimit
                           : std::chrono::milliseconds(ServerClocks::kDialogTimeLimit)),
      dialogTimeUp_(std::move(clocks.dialogTimeUp)) {}

std::stop_token RouteContext::dialogTimeUp() const {
    // Without a dialogTimeUp function this returns a default stop_token, on which no stop can ever
    // be requested. Only the server's stop and the time limit then end a dialog.
    return dialogTimeUp_ ? dialogTimeUp_() : std::stop_token();
}

std::int64_t RouteContext::nowSeconds() const {
    return wallSeconds_();
}

void RouteContext::markStarted() {
    startedNs_ = steadyNs_();
}

std::int64_t RouteContext::uptimeSeconds() const {
    // Integer division truncates: started at 5'000'000'000 ns and now at 12'700'000'000 ns gives 7
    // s.
    return (steadyNs_() - startedNs_.load()) / 1'000'000'000;
}

void RouteContext::setOnNeedsSettings(std::function<void()> callback) {
    std::lock_guard lock(callbackMutex_);
    onNeedsSettings_ = std::move(callback);
}

void RouteContext::notifyNeedsSettings() const {
    std::function<void()> callback;
    {
        std::lock_guard lock(callbackMutex_);
        // Copied under the lock and called outside it, so a setter never waits on a running
        // callback and a callback that sets one cannot deadlock.
        callback = onNeedsSettings_;
    }
    if (!callback) {
        return;
    }
    // A throwing callback only costs a WARN line; the route still answers.
    try {
        callback();
    } catch (const std::exception& e) {
        core::logLine(core::LogLevel::Warn,
                      "HttpServer: onNeedsSettings threw: " + core::escapeControlBytes(e.what()));
    }
}

void RouteContext::setOnRequesterHeld(std::function<void(const HoldNotice&)> callback) {
    std::lock_guard lock(callbackMutex_);
    onRequesterHeld_ = std::move(callback);
}

DialogGate::Entry RouteContext::enterDialog(const std::string& requester) {
    DialogGate::Entry entry = dialogGate_.enter(requester);
    // One line per hold, and one for each site named at the person's pace: a
    // looping page asks thousands of times meanwhile.
    if (entry.notice) {
        // The second argument becomes tellHeld's holdLength, which decides whether the
        // first-refusal line or the shorter reminder line is written.
        tellHeld(*entry.notice, entry.firstRefusalOfHold);
    }
    if (entry.letThrough) {
        core::logLine(core::LogLevel::Info,
                      "HttpServer: \"" + core::loggableText(HeldSites::shown(requester)) +
                          "\" shows its dialog: the user let it through while it was held back");
    }
    return entry;
}

void RouteContext::logNobodyToAsk(const std::string& requester, const std::string& asked) const {
    core::logLine(core::LogLevel::Warn, "HttpServer: refused \"" +
                                            core::loggableText(HeldSites::shown(requester)) +
                                            "\" at once: the agent runs without a desktop and cannot ask "
                                            "the user " +
                                            asked);
}

void RouteContext::letThrough(const std::string& site) {
    dialogGate_.letThrough(site);
    core::logLine(core::LogLevel::Info, "HttpServer: the user let \"" +
                                            core::loggableText(site, kMaxLoggedSiteBytes) +
                                            "\" through to its next dialog");
}

void RouteContext::tellHeld(const DialogGate::Notice& notice, std::chrono::seconds holdLength) const {
    const std::string logged = core::loggableText(notice.requester);
    // A positive length marks the first refusal of a hold: the line gives the reason and the full
    // length. Otherwise it is a later reminder and names only the time left.
    if (holdLength.count() > 0) {
        const std::string why =
            notice.hold == DialogGate::Hold::Crowd
                ? "dialogs of several sites not confirmed before were declined, cancelled or timed out "
                  "in the last few minutes; such sites are held back for "
                : "its last dialog was declined, cancelled or timed out a moment ago; its site is held "
                  "back for ";
        core::logLine(core::LogLevel::Info, "HttpServer: refused \"" + logged + "\" without a dialog: " +
                                                why + std::to_string(holdLength.count()) + " s");
    } else {
        core::logLine(core::LogLevel::Info, "HttpServer: told the user of \"" + logged +
                                                "\", refused without a dialog for " +
                                                std::to_string(notice.timeLeft.count()) + " s more");
    }
    std::function<void(const HoldNotice&)> callback;
    {
        std::lock_guard lock(callbackMutex_);
        callback = onRequesterHeld_;
    }
    if (!callback) {
        return;
    }
    try {
        // The desktop receives the requester, the kind of hold, the time left and the site, all
        // taken from the gate's notice.
        callback(HoldNotice{notice.requester, notice.hold, notice.timeLeft, notice.site});
    } catch (const std::exception& e) {
        core::logLine(core::LogLevel::Warn,
                      "HttpServer: onRequesterHeld threw: " + core::escapeControlBytes(e.what()));
    }
}

SenderPickResult RouteContext::pickSenderOnUiThread(const DialogGate::Turn& turn,
                                                    const std::vector<core::SenderProfile>& senders,
                                                    const std::string& preselectedId,
                                                    const std::string& origin,
                                                    const std::string& operationName,
                                                    const std::string& filePath) {
    // Without a picker or a turn nothing is shown, and the default SenderPickResult is returned.
    if (senderPicker_ == nullptr || !turn) {
        return {};
    }
    ISenderPicker* picker = senderPicker_;
    return callOnGuiThread<SenderPickResult>(
        *picker,
        [picker, senders, preselectedId, origin, operationName, filePath, turn] {
            return picker->pickSender(senders, preselectedId, origin, operationName, filePath);
        },
        stopSource_.get_token(), SenderPickResult{}, dialogTimeLimit_, dialogTimeUp());
}

std::string RouteContext::pickPathOnUiThread(bool pickFolder, const std::string& startDir,
                                             const std::string& filter, const std::string& requester) {
    // Without a file picker the empty path is returned before the gate is entered, so no turn is
    // taken and nothing counts as a decline.
    if (filePicker_ == nullptr) {
        return {};
    }
    const DialogGate::Entry entry = enterDialog(requester);
    if (entry.nobodyToAsk) {
        // With no desktop the empty path is returned after a WARN line, and no decline is
        // recorded.
        logNobodyToAsk(requester, pickFolder ? "to choose a folder" : "to choose a file");
        return {};
    }
    const DialogGate::Turn turn = entry.turn;
    // Another dialog is open or the site is held: the empty path comes back at once, also without
    // a decline.
    if (!turn) {
        return {};
    }
    std::string path = callOnGuiThread<std::string>(
        *filePicker_, FilePickerCall{filePicker_, pickFolder, startDir, filter, requester, turn},
        stopSource_.get_token(), std::string(), dialogTimeLimit_, dialogTimeUp());
    // An empty path counts as a decline, whether the user cancelled, the time ran out or the
    // server stopped. Any chosen path confirms the requester.
    if (path.empty()) {
        // Noted while this request still holds its turn, so its next request
        // cannot take the screen first.
        declined(requester);
    } else {
        confirmed(requester);
    }
    return path;
}

}  // namespace velk::server
