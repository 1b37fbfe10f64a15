#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

#include "server/transport/ConnectionRegistry.h"
#include "server/transport/WaitingConnections.h"

namespace velk::server::transport {

// The HTTP library's server, with its own accept loop and workers: a
// connection waits for its requests among the WaitingConnections, holding no
// worker, and is served by a worker (GrowingThreadPool) once a request's
// first byte has come, through a ConnectionStream registered in a
// ConnectionRegistry. A request that has not arrived whole within its limits,
// or that passes them in bytes, is closed; one answered before it was read
// whole ends its connection, and its answer says "Connection: close" (with
// no Keep-Alive); the registry can close the connections that wait on their
// peer in the middle of a request. A kept-open connection with nothing more
// to read goes back to wait, once its worker has looked for its next request
// for a few milliseconds (unless callers wait for a worker). The library's own settings (keep-alive count and
// idle time, read and write waits) apply as they are set; its listen and stop
// are not used, and its post-routing handler is the server's own.
class BoundedReadServer : public httplib::Server {
public:
    struct RequestLimits {
        std::chrono::milliseconds head;     // request line and headers, from the first byte
        std::chrono::milliseconds request;  // the whole request, from the first byte
        std::size_t bodyBytes;              // the body's bound, in bytes
    };

    // Workers are started as requests come, up to maxWorkers.
    BoundedReadServer(RequestLimits limits, std::size_t maxWorkers);

    // After bind_to_port or bind_to_any_port: accepts and serves on the
    // calling thread until stopServing(), then returns once the requests
    // being answered are. False when it could not serve.
    bool serveAfterBind();
    // From any thread, any number of times, before or during serveAfterBind:
    // stops accepting and closes every connection that waits, for its next
    // request or on its peer in the middle of one.
    void stopServing();

private:
    // A connection with a byte to read, on a worker.
    void serve(int socket, std::size_t requests);
    // Serves the requests that have come; true when the connection may wait
    // for another, with nothing of it read ahead.
    bool serveRequests(int socket, std::size_t& requests);
    void closeListener();

    const RequestLimits limits_;
    const std::size_t maxWorkers_;
    ConnectionRegistry connections_;
    WaitingConnections waiting_;
    std::atomic<bool> stopping_{false};
};

}  // namespace velk::server::transport
