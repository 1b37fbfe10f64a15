#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/ServerClocks.h"
#include "server/gate/HoldNotice.h"

namespace velk::core {
class VelkEngine;
}  // namespace velk::core

namespace velk::core::infra::java {
class ZezizUrBridge;
}  // namespace velk::core::infra::java

namespace velk::ui {
class UiConfirmer;
}  // namespace velk::ui

namespace velk::server {

class IFilePicker;
class JobStore;
class ISenderPicker;

// The agent's local API: HTTP/1.1 on 127.0.0.1 for the web application in the
// user's browser. Every answer carries the CORS headers, every preflight is
// answered, every request but the health probe is written to the log, and an
// exception escaping a route becomes a JSON 500 answer. Request bodies,
// chunked ones too, are limited to 16 MiB; files travel by path. A
// connection waiting for a request (before its first byte, or kept open
// between requests) holds no worker and closes after a second idle, so
// neither other callers nor the stop wait on it. Such connections take no
// more descriptors than the process's limit spares beside a reserve for its
// files and other sockets; past that, or when descriptors run out, the
// longest idle give way to new callers. A request is
// closed unless it arrives whole in time (ServerClocks), however steadily its
// bytes trickle in, and within its bounds in bytes (its head, and its body
// with its framing); a request answered before it has been read whole ends
// its connection, so nothing inside a body is read as a request; a caller who
// finds every worker taken has one freed from a connection that waits on its
// peer, and the stop closes all such.
//
// Owns none of the objects it is given. The pickers may be null: without a
// sender picker runs go on unconfirmed, without a file picker the pick routes
// answer the empty path. Without a bridge the validation reports that it
// cannot run. The user sees one dialog of the local API at a time: a request
// that needs one while another is open is refused at once, never queued.
// Calls into the GUI thread give up with the cancelled answer, closing their
// dialog, once the server is stopping or the user has not answered within
// the time limit (ServerClocks).
class HttpServer {
public:
    static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
    // How often a server whose port another program holds tries it again.
    static constexpr std::chrono::seconds kPortRetry{2};

    // Port 0 lets the system choose (see port()). Nothing listens yet.
    HttpServer(core::VelkEngine* engine, core::infra::java::ZezizUrBridge* bridge, JobStore* jobStore,
               IFilePicker* filePicker, ui::UiConfirmer* confirmer, ISenderPicker* senderPicker, int port,
               ServerClocks clocks = {});
    // Stops the server first.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Asks the desktop program to show its settings window; the callback must
    // only queue that work and return.
    void setOnNeedsSettings(std::function<void()> callback);
    // Tells the desktop program of a site that the user's declines hold back,
    // whose request was refused without a dialog (the log has a line of it
    // too): on the first refusal of each hold, and of the held sites one at a
    // time at a pace a person reads. Called on a worker thread, the callback
    // must only queue its work and return.
    void setOnRequesterHeld(std::function<void(const HoldNotice&)> callback);
    // No person can see a dialog (the agent runs without a desktop): a run
    // that needs the user's confirmation is answered at once that nobody can
    // be asked, a file or folder pick with the empty path, each with a WARN
    // line; none holds the one dialog at a time or counts as a decline. Call
    // it before start.
    void setNobodyToAsk();
    // The person chose, on the desktop, to let a held site (a HoldNotice's
    // site) show its next dialog. No route calls it: a page cannot let
    // itself through.
    void letThrough(const std::string& site);
    // The held sites that keep asking, as the desktop lists them for the
    // person to let one through: those waiting longest first, at most limit.
    std::vector<HoldNotice> heldSites(std::size_t limit) const;

    // Runs when the server comes to listen on a port that start found taken,
    // on the server's own thread: it must only queue its work and return.
    // May be set at any time; see listening() for a port bound before.
    void setOnListening(std::function<void()> callback);

    // Binds and listens, starts the accept loop on a thread of its own and
    // returns without waiting for it: a caller who connects before the loop
    // runs waits in the listening socket's queue. False, with an ERROR line,
    // when the port cannot be bound now (taken by another program): the
    // server then tries it again every kPortRetry on that thread, without a
    // line each time, until it binds it (an INFO line, then onListening) or
    // is stopped; so a person need only end the other program. False when
    // called a second time. A stopped server is not started again.
    bool start();

    // Stops listening, ends the waits for dialogs and joins the listener once
    // the requests in progress are answered. Idempotent and safe from any
    // thread; from one of the server's own threads (a route) the joining is
    // left to a helper thread the server owns and joins on destruction.
    void stop();

    // The port being listened on once it is bound; else the one given.
    int port() const;
    // Whether the port has been bound, at start or since.
    bool listening() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::server
