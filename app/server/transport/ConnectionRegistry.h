#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velk::server::transport {

// The local API's open connections and whether each is waiting on its peer,
// so that the stop can close every connection that waits, and callers who
// find every worker taken can have one freed from a connection whose peer
// began a request and pauses. A connection is never closed this way while the
// server reads bytes that have arrived, runs a route or writes an answer.
//
// For each caller waiting for a worker, one such connection is cut: the one
// whose peer has sent the fewest bytes of its request, among equals the one
// whose request was awaited first. A connection whose peer has not yet begun
// its request is not cut to make room: a program that opens connections
// before it needs them (or whose requests are held up on a busy machine)
// would lose them (such connections wait among the WaitingConnections, on
// no worker, and come here only once a byte has come). When none can
// be cut, the next connection to wait is weighed too, so a burst of slow
// connections that take every worker before any of them waits still makes
// room.
//
// A socket is shut down only while its Connection is registered, under the
// registry's lock, and its owner closes it only once the Connection is gone:
// a descriptor number that the system has since given to another socket is
// never touched.
class ConnectionRegistry {
public:
    // One connection, registered while the object lives. Used by the one
    // thread that serves the connection.
    class Connection {
    public:
        Connection(ConnectionRegistry& registry, int socket);
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // The server now awaits a new request: its bytes are counted afresh,
        // and it ranks after every request awaited before it.
        void awaitRequest();
        void received(std::size_t bytes);
        // Bracket a wait for the peer. False, and nothing is to be waited
        // for, once the connection has been cut (now, to make room, or
        // before) or the server stops.
        [[nodiscard]] bool beginWait();
        void endWait();

    private:
        friend class ConnectionRegistry;

        ConnectionRegistry& registry_;
        const int socket_;
        // Guarded by the registry's lock.
        std::uint64_t rank_ = 0;
        std::size_t requestBytes_ = 0;
        bool waiting_ = false;
        bool cut_ = false;
    };

    ConnectionRegistry() = default;
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // How many callers now wait for a worker: connections are cut until as
    // many have been cut as are still open, or none waits.
    void setUnserved(std::size_t callers);
    // Cuts every waiting connection; from now on none waits.
    void stop();

    std::size_t waitingCount() const;
    // Whether callers wait for a worker now.
    bool callersUnserved() const;

private:
    // With the lock held.
    void makeRoom();
    void cut(Connection& connection);

    mutable std::mutex mutex_;
    std::vector<Connection*> connections_;
    std::uint64_t nextRank_ = 0;
    std::size_t unserved_ = 0;
    std::size_t cutOpen_ = 0;  // cut, and still registered
    bool stopping_ = false;
};

}  // namespace velk::server::transport
