#include "server/transport/BoundedReadServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <exception>

#include "common/Logger.h"
#include "server/transport/ConnectionStream.h"

namespace velk::server::transport {

namespace {

std::chrono::milliseconds fromSeconds(time_t seconds, time_t microseconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(seconds) +
                                                                 std::chrono::microseconds(microseconds));
}

}  // namespace

BoundedReadServer::BoundedReadServer(ConnectionRegistry& connections, RequestLimits limits)
    : connections_(connections), limits_(limits) {}

bool BoundedReadServer::process_and_close_socket(socket_t sock) {
    bool served = false;
    try {
        served = serve(sock);
    } catch (const std::exception& e) {
        core::logLine(core::LogLevel::Error, std::string("HTTP connection failed: ") + e.what());
    } catch (...) {
        core::logLine(core::LogLevel::Error, "HTTP connection failed");
    }
    // Only now that its registry entry is gone may the descriptor be reused.
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

// As the library serves a connection, with one stream kept from request to
// request, and each request's head and whole arrival bounded in time.
bool BoundedReadServer::serve(socket_t sock) {
    ConnectionRegistry::Connection connection(connections_, sock);
    ConnectionStream stream(connection, sock,
                            ConnectionStream::Limits{
                                std::chrono::seconds(keep_alive_timeout_sec_),
                                limits_.head,
                                limits_.request,
                                fromSeconds(read_timeout_sec_, read_timeout_usec_),
                                fromSeconds(write_timeout_sec_, write_timeout_usec_),
                                limits_.bodyBytes,
                            });
    const auto headRead = [&stream](httplib::Request& req) { stream.headRead(req.headers); };
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!stream.nextRequest()) {
            break;
        }
        bool closedByRequest = false;
        served = process_request(stream, left == 1, closedByRequest, headRead);
        // A request answered before it was read whole (refused early, by the
        // library or a route) leaves bytes of its own unread, which must
        // never be read as a request: the answer it got, if any, is the
        // connection's last.
        if (!served || closedByRequest || !stream.readWhole()) {
            break;
        }
    }
    return served;
}

}  // namespace velk::server::transport
