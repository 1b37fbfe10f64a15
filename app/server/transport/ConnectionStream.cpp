/*
 * Gives the HTTP library a stream over one socket, reading through its own buffer so that each
 * read is bounded in time and bytes, and each byte is counted for the registry. nextRequest resets
 * the per-request state once a byte is at hand. headRead swaps the head deadline for the
 * whole-request deadline and sets the body framing. readWhole tells whether the request was
 * consumed exactly. Every read-side wait for the peer is bracketed by beginWait and endWait, so
 * the registry can cut it. Writes use their own per-call wait outside that bracket.
 */
#include "server/transport/ConnectionStream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace velk::server::transport {

namespace {

using Clock = ConnectionStream::Clock;

// Polls the socket for `events` until `until`, through interruptions. True
// when they, or the end of the connection or an error, came first: the next
// call on the socket tells which.
bool waitFor(int socket, short events, Clock::time_point until) {
    for (;;) {
        // Time left is rounded up to whole milliseconds, so 0.3 ms left polls for 1 ms instead of
        // 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (ready > 0) {
            return true;
        }
        // A timeout with time still left loops to poll again. EINTR also loops, and any other
        // error gives up.
        if (ready == 0 ? left <= 0 : errno != EINTR) {
            return false;
        }
    }
}

void numericAddress(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    // If the lookup fails, ip and port stay as the caller passed them.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
        return;
    }
    ip = host;
    // Only IPv4 and IPv6 addresses set the port; other families leave it unchanged.
    if (address.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    } else if (address.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
}

}  // namespace

ConnectionStream::ConnectionStream(ConnectionRegistry::Connection& connection, int socket, Limits limits)
    : connection_(connection), socket_(socket), limits_(limits) {}

ConnectionStream::Next ConnectionStream::nextRequest(std::chrono::milliseconds linger) {
    // Ranks the request afresh and zeroes its byte count before any byte of it is known.
    connection_.awaitRequest();
    // Bytes left in the buffer after the previous request begin this one. They are counted, and
    // nothing is waited for.
    if (bufferStart_ < bufferEnd_) {
        connection_.received(bufferEnd_ - bufferStart_);
    } else {
        switch (receiveWithin(linger)) {
            case Fill::Filled:
                break;
            case Fill::Empty:
                // No byte came within the linger, so the caller hands the connection back to wait
                // without a worker.
                return Next::NotYet;
            case Fill::End:
            case Fill::Failed:
                ended_ = true;
                return Next::Ended;
        }
    }
    // The head deadline runs from the request's first byte, not from when the connection was
    // opened.
    requestStart_ = Clock::now();
    deadline_ = requestStart_ + limits_.head;
    inHead_ = true;
    headBytes_ = 0;
    afterHeadBytes_ = 0;
    lastHeadByte_ = 0;
    bareLineFeed_ = false;
    headDone_ = false;
    body_ = BodyFraming();
    return Next::Started;
}

void ConnectionStream::headRead(const httplib::Headers& headers) {
    // The whole-request deadline is also measured from the first byte, so time spent on the head
    // counts against it.
    deadline_ = requestStart_ + limits_.request;
    inHead_ = false;
    headDone_ = true;
    body_ = BodyFraming(headers);
}

bool ConnectionStream::readWhole() const {
    // A bare LF in the head, an ended or failed read, or a body not at its exact end each keep the
    // connection from serving another request.
    return headDone_ && !bareLineFeed_ && !ended_ && body_.complete();
}

bool ConnectionStream::is_readable() const {
    if (bufferStart_ < bufferEnd_) {
        return true;
    }
    // A cut connection, or a stopping server, reports nothing readable.
    if (!connection_.beginWait()) {
        return false;
    }
    const bool ready = waitFor(socket_, POLLIN, readUntil());
    connection_.endWait();
    return ready;
}

bool ConnectionStream::is_writable() const {
    return waitFor(socket_, POLLOUT, Clock::now() + limits_.writeWait);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    // The head or body byte bound is spent, so the read fails and the request can no longer be
    // read whole.
    const std::size_t allowed = allowance();
    if (allowed == 0) {
        ended_ = true;
        return -1;
    }
    if (bufferStart_ == bufferEnd_) {
        switch (fill(readUntil())) {
            case Fill::Filled:
                break;
            case Fill::End:
                ended_ = true;
                return 0;
            case Fill::Empty:  // fill waits until something comes
            case Fill::Failed:
                ended_ = true;
                return -1;
        }
    }
    const char* const data = buffer_.data() + bufferStart_;
    // Never more than the library asked for, the buffer holds, or the bound allows.
    std::size_t count = std::min({size, bufferEnd_ - bufferStart_, allowed});
    if (inHead_) {
        noteHeadLines(data, count);
        headBytes_ += count;
    } else {
        // Bytes from a chunked framing break onward are withheld. If none remain, the read fails.
        count = body_.take(data, count);
        if (count == 0) {
            ended_ = true;
            return -1;
        }
        afterHeadBytes_ += count;
    }
    std::memcpy(ptr, data, count);
    bufferStart_ += count;
    return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    // One deadline covers every retry of this write.
    const Clock::time_point until = Clock::now() + limits_.writeWait;
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT keeps
        // every wait under the deadline in waitFor.
        const ssize_t sent = ::send(socket_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return sent;
        }
        // Retries after EINTR, or after the socket turns writable on EAGAIN. A partial send is
        // returned as it is.
        if (errno != EINTR &&
            ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(socket_, POLLOUT, until))) {
            return -1;
        }
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        numericAddress(address, length, ip, port);
    }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        numericAddress(address, length, ip, port);
    }
}

socket_t ConnectionStream::socket() const {
    return socket_;
}

ConnectionStream::Fill ConnectionStream::fill(Clock::time_point until) {
    for (;;) {
        if (const Fill filled = receive(); filled != Fill::Empty) {
            return filled;
        }
        // The socket had nothing, so the wait is bracketed for the registry. A refused or
        // timed-out wait fails the fill.
        if (!connection_.beginWait()) {
            return Fill::Failed;
        }
        const bool ready = waitFor(socket_, POLLIN, until);
        connection_.endWait();
        if (!ready) {
            return Fill::Failed;
        }
    }
}

ConnectionStream::Fill ConnectionStream::receive() {
    // Only called once the buffer is spent, so filling restarts at its front.
    bufferStart_ = 0;
    bufferEnd_ = 0;
    for (;;) {
        const ssize_t got = ::recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (got > 0) {
            bufferEnd_ = static_cast<std::size_t>(got);
            // Counted at once, so the registry's choice of which connection to cut sees this
            // request's progress.
            connection_.received(bufferEnd_);
            return Fill::Filled;
        }
        if (got == 0) {
            return Fill::End;
        }
        if (errno != EINTR) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? Fill::Empty : Fill::Failed;
        }
    }
}

ConnectionStream::Fill ConnectionStream::receiveWithin(std::chrono::milliseconds linger) {
    const Fill filled = receive();
    // A zero linger returns Empty at once, without waiting.
    if (filled != Fill::Empty || linger <= std::chrono::milliseconds::zero()) {
        return filled;
    }
    if (!connection_.beginWait()) {
        return Fill::Failed;
    }
    const bool ready = waitFor(socket_, POLLIN, Clock::now() + linger);
    connection_.endWait();
    // After readiness, one more receive, which may still find End or Failed.
    return ready ? receive() : Fill::Empty;
}

void ConnectionStream::noteHeadLines(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        // lastHeadByte_ carries over between calls, so a CRLF split across two reads is still
        // recognized.
        bareLineFeed_ = bareLineFeed_ || (data[i] == '\n' && lastHeadByte_ != '\r');
        lastHeadByte_ = data[i];
    }
}

std::size_t ConnectionStream::allowance() const {
    if (inHead_) {
        return kMaxHeadBytes - headBytes_;
    }
    // The body may take up to 1.25 times bodyBytes, chunk framing included. With 1000, reading
    // stops after 1250 bytes.
    const std::size_t bound = limits_.bodyBytes + limits_.bodyBytes / 4;
    return afterHeadBytes_ < bound ? bound - afterHeadBytes_ : 0;
}

Clock::time_point ConnectionStream::readUntil() const {
    // Each wait ends at the per-read wait or the request deadline, whichever is sooner.
    return std::min(deadline_, Clock::now() + limits_.readWait);
}

}  // namespace velk::server::transport
