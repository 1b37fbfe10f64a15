#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

#include "server/transport/ConnectionRegistry.h"

namespace velk::server::transport {

// The HTTP library's server, with each connection read through a
// ConnectionStream registered in a ConnectionRegistry: a request that has not
// arrived whole within its limits, or that passes them in bytes, is closed,
// and the registry can close the connections that wait on their peer. The
// library's own settings (keep-alive count and idle time, read and write
// waits) apply as they are set.
class BoundedReadServer : public httplib::Server {
public:
    struct RequestLimits {
        std::chrono::milliseconds head;     // request line and headers, from the first byte
        std::chrono::milliseconds request;  // the whole request, from the first byte
        std::size_t bodyBytes;              // the body's bound, in bytes
    };

    BoundedReadServer(ConnectionRegistry& connections, RequestLimits limits);

private:
    // The library calls this on a worker for each accepted connection.
    bool process_and_close_socket(socket_t sock) override;
    bool serve(socket_t sock);

    ConnectionRegistry& connections_;
    const RequestLimits limits_;
};

}  // namespace velk::server::transport
