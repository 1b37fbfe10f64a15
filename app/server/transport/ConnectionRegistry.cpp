/*
 * Keeps a locked list of live connections, each with a rank, its current request's byte count, and
 * waiting and cut flags, so that stop() and makeRoom() can shut down sockets whose owners are
 * blocked on the peer. A Connection registers in its constructor and unregisters in its
 * destructor. Its owner brackets each wait with beginWait and endWait. A cut shuts the socket down
 * so that the blocked wait wakes at once.
 */
#include "server/transport/ConnectionRegistry.h"

#include <sys/socket.h>

#include <algorithm>

namespace velk::server::transport {

ConnectionRegistry::Connection::Connection(ConnectionRegistry& registry, int socket)
    : registry_(registry), socket_(socket) {
    const std::lock_guard lock(registry_.mutex_);
    // A new rank places this connection after every request awaited before it.
    rank_ = registry_.nextRank_++;
    registry_.connections_.push_back(this);
}

ConnectionRegistry::Connection::~Connection() {
    const std::lock_guard lock(registry_.mutex_);
    // cutOpen_ counts only cut connections still registered, which makeRoom weighs against the
    // callers waiting.
    if (cut_) {
        // Its worker takes a waiting caller in a moment; until the pool tells
        // so, one more connection may be cut than is needed.
        --registry_.cutOpen_;
    }
    auto& all = registry_.connections_;
    all.erase(std::find(all.begin(), all.end(), this));
}

void ConnectionRegistry::Connection::awaitRequest() {
    const std::lock_guard lock(registry_.mutex_);
    rank_ = registry_.nextRank_++;
    requestBytes_ = 0;
}

void ConnectionRegistry::Connection::received(std::size_t bytes) {
    const std::lock_guard lock(registry_.mutex_);
    requestBytes_ += bytes;
}

bool ConnectionRegistry::Connection::beginWait() {
    const std::lock_guard lock(registry_.mutex_);
    // A connection that is cut, or a registry that is stopping, refuses the wait, so the owner
    // gives up instead of blocking.
    if (cut_ || registry_.stopping_) {
        return false;
    }
    waiting_ = true;
    // This connection now counts as waiting, so makeRoom may choose it. The second check below
    // catches that case.
    registry_.makeRoom();
    if (cut_) {
        waiting_ = false;
        return false;
    }
    return true;
}

void ConnectionRegistry::Connection::endWait() {
    const std::lock_guard lock(registry_.mutex_);
    waiting_ = false;
}

void ConnectionRegistry::setUnserved(std::size_t callers) {
    const std::lock_guard lock(mutex_);
    unserved_ = callers;
    // A higher count cuts more at once. A lower count cuts none, and undoes no cut already made.
    makeRoom();
}

void ConnectionRegistry::stop() {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Connection* connection : connections_) {
        // Only connections blocked on their peer are cut here. The others meet stopping_ in their
        // next beginWait.
        if (connection->waiting_ && !connection->cut_) {
            cut(*connection);
        }
    }
}

std::size_t ConnectionRegistry::waitingCount() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [](const Connection* c) { return c->waiting_ && !c->cut_; }));
}

bool ConnectionRegistry::callersUnserved() const {
    const std::lock_guard lock(mutex_);
    return unserved_ > 0;
}

void ConnectionRegistry::makeRoom() {
    // Cuts until the open cut connections cover the callers. With 3 callers unserved and 1 cut
    // open, two more are cut if candidates exist.
    while (unserved_ > cutOpen_) {
        Connection* chosen = nullptr;
        for (Connection* connection : connections_) {
            // Only waiting, uncut connections whose peer has already sent bytes of the current
            // request are candidates.
            if (!connection->waiting_ || connection->cut_ || connection->requestBytes_ == 0) {
                continue;
            }
            // The fewest bytes wins, and ties go to the lower rank. With 40 bytes at rank 7 and 40
            // at rank 3, rank 3 is cut.
            if (chosen == nullptr || connection->requestBytes_ < chosen->requestBytes_ ||
                (connection->requestBytes_ == chosen->requestBytes_ && connection->rank_ < chosen->rank_)) {
                chosen = connection;
            }
        }
        if (chosen == nullptr) {
            // With no candidate the shortfall remains, until a later beginWait or setUnserved runs
            // this again.
            return;
        }
        cut(*chosen);
    }
}

// Called with the lock held while the Connection is registered, so the descriptor still belongs to
// it.
void ConnectionRegistry::cut(Connection& connection) {
    connection.cut_ = true;
    ++cutOpen_;
    // Wakes the owner's wait at once: it reads the end of the stream.
    ::shutdown(connection.socket_, SHUT_RDWR);
}

}  // namespace velk::server::transport
