#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velk::server {

// The local API's open connections and whether each is waiting on its peer,
// so that the stop, and a caller who finds every worker taken, can close the
// connections that hold a worker only because their peer sends slowly, or
// nothing. A connection is never closed this way while the server reads bytes
// that have arrived, runs a route or writes an answer.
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
        // for, once the connection has been cut or the server stops.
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

    // Cuts one connection that is waiting on its peer: the one whose peer has
    // sent the fewest bytes of its request, among equals the one whose request
    // was awaited first. An idle kept-open connection has sent none. False
    // when no connection waits.
    bool cutOneWaiting();
    // Cuts every waiting connection; from now on none waits.
    void stop();

    std::size_t waitingCount() const;

private:
    // With the lock held.
    static void cut(Connection& connection);

    mutable std::mutex mutex_;
    std::vector<Connection*> connections_;
    std::uint64_t nextRank_ = 0;
    bool stopping_ = false;
};

}  // namespace velk::server
