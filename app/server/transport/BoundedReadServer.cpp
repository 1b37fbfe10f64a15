#include "server/transport/BoundedReadServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "common/Logger.h"
#include "server/transport/ConnectionStream.h"
#include "server/transport/GrowingThreadPool.h"

namespace velk::server::transport {

namespace {

// How long a worker that has answered keeps reading its connection for the
// next request before handing it back to wait without a worker: a caller
// that sends its next request at once (a page's run of requests, a client
// under load) pays no hand-off, and an idle connection costs its worker no
// more than this once per answer.
constexpr std::chrono::milliseconds kLinger{5};

// The stream of the request this thread answers, if any.
thread_local const ConnectionStream* answering = nullptr;

// Sets `answering` while a request is served.
class Answering {
public:
    explicit Answering(const ConnectionStream& stream) { answering = &stream; }
    ~Answering() { answering = nullptr; }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;
};

// The answer is its connection's last: it says so, and offers no keep-alive.
void sayConnectionEnds(httplib::Response& res) {
    res.headers.erase("Keep-Alive");
    res.headers.erase("Connection");
    res.set_header("Connection", "close");
}

std::chrono::milliseconds fromSeconds(time_t seconds, time_t microseconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(seconds) +
                                                                 std::chrono::microseconds(microseconds));
}

}  // namespace

BoundedReadServer::BoundedReadServer(RequestLimits limits, std::size_t maxWorkers)
    : limits_(limits), maxWorkers_(maxWorkers) {
    // Runs once the library has chosen the answer's connection headers, just
    // before it writes them.
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (answering != nullptr && !answering->readWhole()) {
            sayConnectionEnds(res);
        }
    });
}

bool BoundedReadServer::serveAfterBind() {
    // Callers who find every worker taken have workers freed from connections
    // that only wait on a slow peer in the middle of a request: however many
    // such a local program keeps open, others are answered.
    GrowingThreadPool workers(maxWorkers_,
                              [this](std::size_t callers) { connections_.setUnserved(callers); });
    const bool served =
        waiting_.run(svr_sock_, std::chrono::seconds(keep_alive_timeout_sec_),
                     [this, &workers](int socket, std::size_t requests) {
                         workers.enqueue([this, socket, requests] { serve(socket, requests); });
                     });
    // New callers are refused from now; whatever still waits on its peer is
    // cut; the requests being answered are, then the workers end.
    closeListener();
    stopServing();
    workers.shutdown();
    return served;
}

void BoundedReadServer::stopServing() {
    stopping_ = true;
    connections_.stop();
    waiting_.stop();
}

void BoundedReadServer::serve(int socket, std::size_t requests) {
    bool waitAgain = false;
    try {
        waitAgain = serveRequests(socket, requests);
    } catch (const std::exception& e) {
        core::logLine(core::LogLevel::Error, std::string("HTTP connection failed: ") + e.what());
    } catch (...) {
        core::logLine(core::LogLevel::Error, "HTTP connection failed");
    }
    // Only now that its registry entry is gone may the descriptor be reused
    // or waited on elsewhere.
    if (waitAgain) {
        waiting_.putBack(socket, requests);
        return;
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

// As the library serves a connection, but only for the requests whose bytes
// have come, with each request's head and whole arrival bounded in time.
bool BoundedReadServer::serveRequests(int socket, std::size_t& requests) {
    ConnectionRegistry::Connection connection(connections_, socket);
    ConnectionStream stream(connection, socket,
                            ConnectionStream::Limits{
                                limits_.head,
                                limits_.request,
                                fromSeconds(read_timeout_sec_, read_timeout_usec_),
                                fromSeconds(write_timeout_sec_, write_timeout_usec_),
                                limits_.bodyBytes,
                            });
    const auto headRead = [&stream](httplib::Request& req) { stream.headRead(req.headers); };
    const Answering answering(stream);
    while (!stopping_ && requests < keep_alive_max_count_) {
        // Not while callers wait for a worker: this one is theirs.
        const auto linger = connections_.callersUnserved() ? std::chrono::milliseconds::zero() : kLinger;
        switch (stream.nextRequest(linger)) {
            case ConnectionStream::Next::Started:
                break;
            case ConnectionStream::Next::NotYet:
                return true;
            case ConnectionStream::Next::Ended:
                return false;
        }
        ++requests;
        bool closedByRequest = false;
        const bool answered =
            process_request(stream, requests == keep_alive_max_count_, closedByRequest, headRead);
        // A request answered before it was read whole (refused early, by the
        // library or a route) leaves bytes of its own unread, which must
        // never be read as a request: the answer it got, if any, is the
        // connection's last.
        if (!answered || closedByRequest || !stream.readWhole()) {
            return false;
        }
    }
    return false;
}

void BoundedReadServer::closeListener() {
    const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
    if (listener != INVALID_SOCKET) {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
    }
}

}  // namespace velk::server::transport
