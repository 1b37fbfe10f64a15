#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"
#include "server/transport/DescriptorRoom.h"

namespace velk::server::transport {

// The local API's accept loop and the connections that have nothing for the
// server to read: new ones before their first byte, and kept-open ones
// between requests. They hold no worker, only a descriptor: however many a
// local program opens and never writes on, callers who send are served. A
// connection is handed to a worker once a byte of it arrives; one that closes
// is closed here; one idle past the idle limit is closed.
//
// The set holds no more connections than its room (by default what the
// process's descriptor limit leaves beside a reserve, DescriptorRoom): with
// the set full, or when accepting finds no descriptor left (the process's or
// the system's), the connections idle longest are closed, one for each
// caller accepted, so that new callers are served. A connection is looked at
// for what it has sent at least once before it can be closed so: a caller
// is never closed by a flood behind it before its request is seen. With none
// to close, accepting pauses briefly instead of spinning, and the callers
// wait in the listen queue.
//
// The loop runs on one thread (run); the others hand connections back and
// stop it. The sockets here are owned here: closed when they time out, are
// evicted or the loop ends, else handed on.
class WaitingConnections {
public:
    using Clock = std::chrono::steady_clock;
    // A connection with a byte to read, and how many requests it has carried.
    using Ready = std::function<void(int socket, std::size_t requests)>;
    // How many connections may wait; asked before each turn of accepting.
    using Room = std::function<std::size_t()>;

    explicit WaitingConnections(Room room = DescriptorRoom::now);
    ~WaitingConnections();
    WaitingConnections(const WaitingConnections&) = delete;
    WaitingConnections& operator=(const WaitingConnections&) = delete;

    // Accepts connections on the listening socket and hands each to `ready`
    // once it has a byte to read, until stop(); returns at once when stopped
    // before. A connection idle for idleLimit is closed. False, with an ERROR
    // line, when the loop could not run or the listening socket failed.
    bool run(int listener, std::chrono::milliseconds idleLimit, const Ready& ready);
    // From any thread: the connection waits here again for its next request,
    // idle from now. Closed when the loop has ended.
    void putBack(int socket, std::size_t requests);
    // From any thread: run returns promptly, and every connection waiting
    // here is closed.
    void stop();

private:
    struct Entry {
        int socket;
        Clock::time_point since;
        std::size_t requests;
        std::uint64_t turn;  // of the loop, when it came into the set
    };
    using Entries = std::list<Entry>;  // oldest first

    // On the loop's thread.
    bool loop(int listener, const Ready& ready);
    void add(int socket, std::size_t requests, Clock::time_point now);
    void takeReturned(Clock::time_point now);
    // Accepts what the listen queue holds, up to a batch; false when the
    // listening socket failed.
    bool acceptQueued(int listener, Clock::time_point now);
    // A connection with something to read: handed on, or closed at its end.
    void readable(int socket, const Ready& ready);
    // Leaves the set; closed unless handed on.
    void remove(Entries::iterator entry, bool close);
    void closeIdle(Clock::time_point now);
    // Closes the connection idle longest to make room for a caller; false,
    // closing none, when there is none or it came in this turn, so that what
    // it has sent has not been looked at yet.
    bool closeOldest();
    void noteEviction(const std::string& cause, Clock::time_point now);
    int waitTimeout(Clock::time_point now) const;
    void pauseAccepting(int listener, Clock::time_point now);
    void resumeAccepting(int listener);
    void wake();

    const Room room_;
    platform::UniqueFd epoll_;
    platform::UniqueFd wake_;  // an eventfd: stop, or connections handed back

    // The loop's thread's own.
    std::chrono::milliseconds idleLimit_{0};
    std::uint64_t turn_ = 0;
    Entries entries_;
    std::unordered_map<int, Entries::iterator> bySocket_;
    Clock::time_point acceptPausedUntil_{};
    bool acceptPaused_ = false;
    std::size_t evictedSinceLog_ = 0;
    Clock::time_point lastEvictionLog_{};
    bool evictionLogged_ = false;

    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::size_t>> returned_;
    bool stopping_ = false;
    bool ended_ = false;
};

}  // namespace velk::server::transport
