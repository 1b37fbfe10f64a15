/*
 * Runs the single-threaded epoll loop that accepts connections, holds them until their first byte
 * and closes idle ones. An eventfd wakes the loop when another thread calls stop or putBack.
 * putBack queues sockets in returned_ under the mutex, and the loop moves them into entries_ on
 * its own thread. entries_ is ordered oldest first, so idle closing and eviction both work from
 * its front, and bySocket_ maps each socket to its list node. Each turn reads the events and hands
 * on readable connections, then accepts, resumes a paused accept and closes idle entries, in that
 * order.
 */
#include "server/transport/WaitingConnections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/Logger.h"

namespace velk::server::transport {

namespace {

// Accepted in one turn of the loop at most, so that the waiting connections
// are looked at between the turns of a flood.
constexpr int kAcceptBatch = 16;
// How long accepting pauses when no descriptor is left and no waiting
// connection can give one up: the workers' connections end meanwhile.
constexpr std::chrono::milliseconds kAcceptPause{100};
// At most one line a minute about descriptors running out.
constexpr std::chrono::minutes kEvictionLogInterval{1};

std::string errorText(int error) {
    return std::strerror(error);
}

// shutdown ends the connection for the peer even if the socket has another descriptor; close then
// frees this one.
void closeSocket(int socket) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

// accept had no descriptor or kernel memory for the new socket; the loop answers by evicting or
// pausing, not by failing.
bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// What accept reports of one connection that failed before it was taken;
// the next may well succeed (accept(2)).
bool connectionFailed(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN ||
           error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
           error == EOPNOTSUPP || error == ENETUNREACH || error == EPERM;
}

// Polls with zero timeout: true only when a connection is in the listen queue now, without taking
// it.
bool callerQueued(int listener) {
    pollfd entry{listener, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace

// Either descriptor may fail to open; run checks valid() on both before using them.
WaitingConnections::WaitingConnections(Room room)
    : room_(std::move(room)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Closes whatever is still held, such as sockets put back when run never ran.
WaitingConnections::~WaitingConnections() {
    for (const Entry& entry : entries_) {
        closeSocket(entry.socket);
    }
    for (const auto& [socket, requests] : returned_) {
        closeSocket(socket);
    }
}

bool WaitingConnections::run(int listener, std::chrono::milliseconds idleLimit, const Ready& ready) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) {
            // ended_ is set here, so later putBack calls close their sockets at once.
            ended_ = true;
            return true;
        }
    }
    // Read only on this thread, by closeIdle and waitTimeout.
    idleLimit_ = idleLimit;
    bool ok = false;
    epoll_event listening{EPOLLIN, {.fd = listener}};
    epoll_event woken{EPOLLIN, {.fd = wake_.get()}};
    // The listener is made non-blocking so that accept4 returns EAGAIN once the queue is empty,
    // rather than blocking the loop.
    if (!epoll_.valid() || !wake_.valid()) {
        core::logLine(core::LogLevel::Error, "HTTP cannot wait on connections: " + errorText(errno));
    } else if (::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK) != 0 ||
               ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener, &listening) != 0 ||
               ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &woken) != 0) {
        core::logLine(core::LogLevel::Error, "HTTP cannot wait on connections: " + errorText(errno));
    } else {
        ok = loop(listener, ready);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener, nullptr);
    }
    std::vector<std::pair<int, std::size_t>> returned;
    {
        const std::lock_guard lock(mutex_);
        // ended_ is set under the same lock as the swap, so a racing putBack either lands in
        // returned and is closed here, or sees ended_ and closes its own socket.
        ended_ = true;
        returned.swap(returned_);
    }
    for (const auto& [socket, requests] : returned) {
        closeSocket(socket);
    }
    // Each remove erases the front, so this drains entries_.
    while (!entries_.empty()) {
        remove(entries_.begin(), true);
    }
    return ok;
}

void WaitingConnections::putBack(int socket, std::size_t requests) {
    {
        const std::lock_guard lock(mutex_);
        // Queued only while the loop can still take it; otherwise the socket is closed below,
        // never left open.
        if (!stopping_ && !ended_) {
            returned_.emplace_back(socket, requests);
            // -1 marks the socket as queued so it is not closed below.
            socket = -1;
        }
    }
    if (socket >= 0) {
        closeSocket(socket);
        return;
    }
    // The loop drains returned_ when the eventfd turns readable.
    wake();
}

void WaitingConnections::stop() {
    {
        const std::lock_guard lock(mutex_);
        // Set before the wake, so the loop sees it once woken.
        stopping_ = true;
    }
    wake();
}

bool WaitingConnections::loop(int listener, const Ready& ready) {
    std::array<epoll_event, 64> events{};
    for (;;) {
        // The timeout ends at the oldest entry's idle limit or at the end of an accept pause,
        // whichever comes first, or never.
        const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                       waitTimeout(Clock::now()));
        // On EINTR count is -1, so no event is looked at but the turn still resumes accepting and
        // closes idle entries.
        if (count < 0 && errno != EINTR) {
            core::logLine(core::LogLevel::Error, "HTTP stopped waiting on connections: " + errorText(errno));
            return false;
        }
        const Clock::time_point now = Clock::now();
        // Entries added in this turn carry its number, and closeOldest will not evict them until a
        // later turn has looked at their events.
        ++turn_;
        // What the connections have sent is looked at before more are
        // accepted, which may close the oldest.
        bool callersQueued = false;
        for (int i = 0; i < count; ++i) {
            const int socket = events[static_cast<std::size_t>(i)].data.fd;
            if (socket == wake_.get()) {
                std::uint64_t signals = 0;
                // Reading the eventfd resets its counter, so several wakes collapse into one
                // event.
                [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &signals, sizeof signals);
                {
                    const std::lock_guard lock(mutex_);
                    if (stopping_) {
                        // run's cleanup closes every entry and returned socket.
                        return true;
                    }
                }
                takeReturned(now);
            } else if (socket == listener) {
                callersQueued = true;
            } else {
                readable(socket, ready);
            }
        }
        // A turn that had more to report than it took may have left out a
        // connection's first bytes: the next turn reports the listener again.
        const bool sawAll = count < static_cast<int>(events.size());
        // acceptQueued returns false only when the listener failed, which ends the loop and makes
        // run return false.
        if (callersQueued && sawAll && !acceptQueued(listener, now)) {
            return false;
        }
        // The pause ends on the first turn at or after its deadline; waitTimeout makes sure such a
        // turn comes.
        if (acceptPaused_ && now >= acceptPausedUntil_) {
            resumeAccepting(listener);
        }
        closeIdle(now);
    }
}

void WaitingConnections::add(int socket, std::size_t requests, Clock::time_point now) {
    epoll_event event{EPOLLIN, {.fd = socket}};
    // A socket epoll will not take is closed, since nothing else holds it.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket, &event) != 0) {
        closeSocket(socket);
        return;
    }
    // Appended with since set to now, which keeps entries_ ordered by since, as closeIdle and
    // closeOldest need.
    entries_.push_back({socket, now, requests, turn_});
    // prev(end) is the node just pushed; list iterators stay valid as other nodes are erased.
    bySocket_[socket] = std::prev(entries_.end());
}

void WaitingConnections::takeReturned(Clock::time_point now) {
    std::vector<std::pair<int, std::size_t>> returned;
    {
        const std::lock_guard lock(mutex_);
        // Swapped out under the lock, so add and its epoll_ctl calls run without holding it.
        returned.swap(returned_);
    }
    for (const auto& [socket, requests] : returned) {
        add(socket, requests, now);
    }
}

bool WaitingConnections::acceptQueued(int listener, Clock::time_point now) {
    // Asked once per call, so a changed limit applies from the next turn of accepting.
    const std::size_t room = room_();
    // accepted counts only sockets taken; failed connections and evictions do not use up the
    // batch.
    for (int accepted = 0; accepted < kAcceptBatch;) {
        // For example, with room 768 and 768 entries, each caller accepted first closes one entry
        // from an earlier turn.
        if (entries_.size() >= room) {
            // Only for a caller who is there: none may be, though the
            // listening socket was readable.
            if (!callerQueued(listener)) {
                return true;
            }
            noteEviction("HTTP keeps at most " + std::to_string(room) +
                             " connections waiting, as its descriptors allow",
                         now);
            if (!closeOldest()) {
                return true;  // the next turn looks at them first
            }
        }
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket >= 0) {
            // A new connection has carried no requests yet.
            add(socket, 0, now);
            ++accepted;
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return true;
        }
        if (connectionFailed(error)) {
            // The next accept tries the following connection in the queue.
            continue;
        }
        if (!outOfDescriptors(error)) {
            core::logLine(core::LogLevel::Error, "HTTP cannot accept connections: " + errorText(error));
            // Any other error ends the loop.
            return false;
        }
        // accept takes a descriptor before it looks at the queue: no caller
        // may be waiting at all.
        if (!callerQueued(listener)) {
            return true;
        }
        noteEviction("HTTP cannot accept a connection (" + errorText(error) + ")", now);
        if (entries_.empty()) {
            // With no waiting connection to give up, the listener's events are turned off for
            // kAcceptPause.
            pauseAccepting(listener, now);
            return true;
        }
        if (!closeOldest()) {
            return true;
        }
    }
    return true;
}

void WaitingConnections::readable(int socket, const Ready& ready) {
    const auto found = bySocket_.find(socket);
    if (found == bySocket_.end()) {
        return;  // closed earlier in this turn
    }
    char byte = 0;
    // Peeks at one byte without consuming it, so the worker reads the request from its first byte;
    // 0 means the peer closed.
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Readiness with nothing to read, or an interrupted call, leaves the entry waiting.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        remove(found->second, true);  // the peer closed, or the connection failed
        return;
    }
    const std::size_t requests = found->second->requests;
    // Removed without closing: the socket and its request count pass to ready.
    remove(found->second, false);
    ready(socket, requests);
}

void WaitingConnections::remove(Entries::iterator entry, bool close) {
    const int socket = entry->socket;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket, nullptr);
    bySocket_.erase(socket);
    entries_.erase(entry);
    if (close) {
        closeSocket(socket);
    }
}

void WaitingConnections::closeIdle(Clock::time_point now) {
    // entries_ is ordered by since, so the first entry younger than the limit ends the scan. For
    // example, with a 5 s limit and entries aged 7 s, 6 s and 2 s, the first two close.
    while (!entries_.empty() && now - entries_.front().since >= idleLimit_) {
        remove(entries_.begin(), true);
    }
}

bool WaitingConnections::closeOldest() {
    if (entries_.empty() || entries_.front().turn == turn_) {
        return false;
    }
    remove(entries_.begin(), true);
    // Reported in the next log line.
    ++evictedSinceLog_;
    return true;
}

void WaitingConnections::noteEviction(const std::string& cause, Clock::time_point now) {
    // The first note always logs; later ones are held back for a minute while evictedSinceLog_
    // keeps counting closures.
    if (evictionLogged_ && now - lastEvictionLog_ < kEvictionLogInterval) {
        return;
    }
    std::string line = cause + ": idle connections give way to new callers, the longest idle first";
    if (evictedSinceLog_ > 0) {
        line += " (" + std::to_string(evictedSinceLog_) + " closed so since the last such line)";
    }
    core::logLine(core::LogLevel::Warn, line);
    evictionLogged_ = true;
    lastEvictionLog_ = now;
    evictedSinceLog_ = 0;
}

int WaitingConnections::waitTimeout(Clock::time_point now) const {
    auto until = Clock::time_point::max();
    if (!entries_.empty()) {
        until = entries_.front().since + idleLimit_;
    }
    if (acceptPaused_) {
        until = std::min(until, acceptPausedUntil_);
    }
    if (until == Clock::time_point::max()) {
        // -1 makes epoll_wait block until an event when nothing is due.
        return -1;
    }
    // Rounded up so the loop does not wake early and find nothing due; for example, 2.3 ms left
    // gives 3. A past deadline gives 0, and a far one is capped at INT_MAX.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void WaitingConnections::pauseAccepting(int listener, Clock::time_point now) {
    epoll_event none{0, {.fd = listener}};
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener, &none);
    acceptPaused_ = true;
    acceptPausedUntil_ = now + kAcceptPause;
}

void WaitingConnections::resumeAccepting(int listener) {
    epoll_event listening{EPOLLIN, {.fd = listener}};
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener, &listening);
    acceptPaused_ = false;
}

void WaitingConnections::wake() {
    const std::uint64_t one = 1;
    // Adds one to the eventfd counter; writes made before the loop reads add up into one readable
    // event.
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace velk::server::transport
