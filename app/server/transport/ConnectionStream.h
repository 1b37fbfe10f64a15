#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "server/transport/BodyFraming.h"
#include "server/transport/ConnectionRegistry.h"

namespace velk::server::transport {

// One connection's bytes as the HTTP library reads and writes them, with a
// time limit on each request's arrival: its head (request line and headers)
// and then the whole request, body included, must have come within fixed
// times of its first byte. A peer that sends a byte now and then is thus
// closed on time, however short each of its pauses. A request starts only
// once its first byte is there: the stream waits for one no longer than the
// short moment its caller names (WaitingConnections waits, without a worker).
//
// A request is also bounded in bytes, for the library keeps whatever it
// reads of a head or of a chunk's size line, however long, and a peer on
// loopback sends a gigabyte within the request's time: its head to
// kMaxHeadBytes, what follows the head to the body's bound with a quarter
// more for the framing of a chunked body. A read past the bound fails.
//
// The stream stays with its connection from one request to the next, so the
// bytes of a request that came early stay for it, but only once the request
// before has been read whole, its body to the end its head frames
// (BodyFraming): a request answered before that, or whose head holds a line
// ended by a bare LF (which the library skips), is the connection's last.
// Every wait on the peer for a request's bytes is told to the connection's
// registry entry, which may cut it (stop, or room for another caller).
class ConnectionStream : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::chrono::milliseconds head;       // request line and headers, from the first byte
        std::chrono::milliseconds request;    // the whole request, from the first byte
        std::chrono::milliseconds readWait;   // any one pause of the peer's while sending
        std::chrono::milliseconds writeWait;  // any one wait for the peer to take the answer
        std::size_t bodyBytes;                // the body's bound, in bytes
    };

    // Far above what browsers and HTTP clients send (Node.js takes 16 KiB).
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

    ConnectionStream(ConnectionRegistry::Connection& connection, int socket, Limits limits);

    enum class Next {
        Started,  // a byte of it is here: its time runs from now
        NotYet,   // nothing has come, nothing is buffered: the connection may wait
        Ended,    // the peer closed, or the connection failed or was cut
    };
    // Starts the next request if its first byte is buffered or arrives
    // within `linger` (zero: it has arrived; no wait). The wait is one the
    // registry may cut, and a cut connection has Ended.
    Next nextRequest(std::chrono::milliseconds linger = std::chrono::milliseconds::zero());
    // The request's head has been read, with these headers: the rest of it
    // has what is left of the whole request's time, and its body the
    // framing they give.
    void headRead(const httplib::Headers& headers);
    // The current request has been read to its end and no further: its head
    // whole and well formed, its body to where its head says it ends, and no
    // read found the end of the stream, failed, ran out of time, passed the
    // request's bound or broke its body's framing. Only then may the
    // connection carry another request.
    bool readWhole() const;

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

private:
    enum class Fill { Filled, Empty, End, Failed };

    // Reads what the peer has sent into the empty buffer, waiting up to
    // `until` (a wait the registry may cut). Failed on an error, when the
    // time is up or when the connection was cut.
    Fill fill(Clock::time_point until);
    // Reads what the peer has sent into the empty buffer, without waiting:
    // Empty when nothing has come.
    Fill receive();
    // The same, waiting up to `linger` for the first bytes.
    Fill receiveWithin(std::chrono::milliseconds linger);
    // The end of the current wait for a request's bytes.
    Clock::time_point readUntil() const;
    // How many more bytes the current request may read.
    std::size_t allowance() const;
    // Notes a line of the head ended by a bare LF among bytes read of it.
    void noteHeadLines(const char* data, std::size_t size);

    ConnectionRegistry::Connection& connection_;
    const int socket_;
    const Limits limits_;
    Clock::time_point requestStart_{};
    Clock::time_point deadline_{};
    std::array<char, 4096> buffer_{};
    std::size_t bufferStart_ = 0;
    std::size_t bufferEnd_ = 0;
    // The current request's bytes read so far: of its head, and of what
    // follows it once the head has been read.
    bool inHead_ = false;
    std::size_t headBytes_ = 0;
    std::size_t afterHeadBytes_ = 0;
    char lastHeadByte_ = 0;
    bool bareLineFeed_ = false;  // in the head
    bool headDone_ = false;
    BodyFraming body_;
    bool ended_ = false;
};

}  // namespace velk::server::transport
