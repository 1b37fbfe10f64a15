/*
 * A small HTTP/1.1 client over raw loopback TCP, for tests that need exact bytes on the wire.
 * RawConnection owns one socket: it connects in the constructor and closes in the destructor. The
 * receive timeout set on the socket applies to every later read. send writes bytes, and the read
 * methods gather them until one answer is complete, the peer closes, or the timeout passes.
 * parseAnswer splits one answer into status, headers and body, and parseAnswers walks several
 * answers sent one after another.
 */
#include "server_http/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/TextUtils.h"

namespace velk::test {

namespace {

// The status is read from characters 9 to 11, e.g. "HTTP/1.1 200 OK" gives "200". Fewer than 12
// bytes, or no blank line, leaves status 0. Header names are lower-cased and values trimmed, a
// repeated name keeps its last value, and lines without a colon are skipped.
RawAnswer parseAnswer(const std::string& data) {
    RawAnswer answer;
    const std::size_t headEnd = data.find("\r\n\r\n");
    if (data.size() < 12 || headEnd == std::string::npos) {
        return answer;
    }
    answer.status = std::atoi(data.substr(9, 3).c_str());
    std::size_t lineStart = data.find("\r\n") + 2;
    while (lineStart < headEnd) {
        const std::size_t lineEnd = data.find("\r\n", lineStart);
        const std::string line = data.substr(lineStart, lineEnd - lineStart);
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            answer.headers[core::asciiLower(line.substr(0, colon))] = core::trim(line.substr(colon + 1));
        }
        lineStart = lineEnd + 2;
    }
    // The body is everything after the head, whether or not a Content-Length was given.
    answer.body = data.substr(headEnd + 4);
    return answer;
}

}  // namespace

// After each answer the position moves past its head and Content-Length bytes. For example, a
// first answer with Content-Length 2 leaves `at` two bytes past its blank line. An answer with no
// Content-Length gets an empty body.
std::vector<RawAnswer> parseAnswers(const std::string& data) {
    std::vector<RawAnswer> answers;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t headEnd = data.find("\r\n\r\n", at);
        if (headEnd == std::string::npos) {
            break;
        }
        RawAnswer answer = parseAnswer(data.substr(at, headEnd + 4 - at));
        const std::string length = answer.header("content-length");
        const std::size_t bodyLength = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
        // This cannot underflow, because headEnd + 4 is at most data.size().
        if (answer.status == 0 || data.size() - (headEnd + 4) < bodyLength) {
            break;
        }
        answer.body = data.substr(headEnd + 4, bodyLength);
        answers.push_back(std::move(answer));
        at = headEnd + 4 + bodyLength;
    }
    return answers;
}

std::string RawAnswer::header(const std::string& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? std::string() : it->second;
}

// On failure the socket is closed here, since a constructor that throws never runs the destructor.
RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("cannot connect");
    }
}

RawConnection::~RawConnection() {
    ::close(fd_);
}

std::size_t RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;  // the server may close early (an answer may still be there)
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// 17 is the length of "\r\ncontent-length:", and strtoull skips the spaces after the colon.
// Without Content-Length, reading goes on until the peer closes, a read fails, or the timeout
// passes.
RawAnswer RawConnection::readAnswer() {
    std::string data;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0;) {
        data.append(buffer, static_cast<std::size_t>(n));
        const std::size_t headEnd = data.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            continue;
        }
        const std::string head = core::asciiLower(data.substr(0, headEnd));
        const std::size_t length = head.find("\r\ncontent-length:");
        if (length != std::string::npos &&
            data.size() >= headEnd + 4 + std::strtoull(head.c_str() + length + 17, nullptr, 10)) {
            break;
        }
    }
    return parseAnswer(data);
}

std::optional<std::string> RawConnection::readUntilClosed(std::chrono::milliseconds deadline) {
    setReceiveTimeout(deadline);
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno == ECONNRESET) {
            return data;
        } else if (errno != EINTR) {
            return std::nullopt;  // the deadline passed, or the connection failed otherwise
        }
    }
}

// Uses whatever receive timeout was set before. A failed read ends it just as a close does.
std::string RawConnection::readToEnd() {
    std::string data;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0;) {
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// For example, 1500 ms becomes 1 s and 500000 µs. Zero means no limit.
void RawConnection::setReceiveTimeout(std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
}

// Data that arrives is read and dropped. Only the end of stream counts.
bool RawConnection::waitForClose(std::chrono::milliseconds deadline) {
    setReceiveTimeout(deadline);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return false;  // the deadline passed, or the connection failed otherwise
        }
    }
}

// MSG_PEEK leaves the byte unread, and MSG_DONTWAIT returns at once. EAGAIN or EWOULDBLOCK means
// still open with nothing waiting.
bool RawConnection::closedByServer() {
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Shutting down both directions makes a send blocked on another thread return.
void RawConnection::shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

RawAnswer rawExchange(int port, const std::string& request) {
    RawConnection connection(port);
    connection.send(request);
    return connection.readAnswer();
}

// The sender thread captures the connection by reference. The shutdown unblocks it, and it is
// joined before the connection is destroyed.
RawAnswer rawExchangeWhileSending(int port, const std::string& request) {
    RawConnection connection(port);
    std::thread sender([&] { connection.send(request); });
    const RawAnswer answer = connection.readAnswer();
    connection.shutdown();
    sender.join();
    return answer;
}

}  // namespace velk::test
