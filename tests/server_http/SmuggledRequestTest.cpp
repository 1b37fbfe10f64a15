// A web page writes the body of its request as it likes: a request the server
// answers without having read that body must end its connection, or the
// body, which may hold a request with headers of the page's choosing (another
// site's Origin among them), would be read as the next request.
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/TestOperations.h"
#include "infrastructure/signing/pins/PinStore.h"
#include "server_http/RawHttp.h"
#include "server_http/ScriptedSenderPicker.h"
#include "server_http/ServerHarness.h"
#include "support/LogCapture.h"
#include "support/PollUntil.h"

namespace velk::test {
namespace {

// This is the echo operation's run route, the target of the second smuggled request.
const std::string kEchoPath = std::string("/api/v1/operations/") + kEchoOp;
// The certificate id named by the smuggled PIN request; looking it up in PinStore shows whether
// that request was carried out.
constexpr const char* kSmuggledId = "SMUGGLED";

// name labels the trace, request is the complete bytes hidden as a body, and path must never
// appear in an access line.
struct Smuggled {
    const char* name;
    std::string request;
    std::string path;
};

// The list is built once, on the first call. The PIN body is exactly 14 bytes, which matches its
// Content-Length, so it is a complete request on its own.
const std::vector<Smuggled>& smuggledRequests() {
    static const std::vector<Smuggled> requests = {
        {"a PIN",
         std::string("POST /api/certificates/") + kSmuggledId +
             "/pin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\n"
             R"({"pin":"1234"})",
         std::string("/api/certificates/") + kSmuggledId + "/pin"},
        {"a run of another site",
         "POST " + kEchoPath +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://app.example\r\nX-Velk-Sender-Id: a\r\n"
             "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
         kEchoPath},
    };
    return requests;
}

// For "{}" this gives "Content-Length: 2\r\n".
std::string contentLength(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

// Writes one chunk with its size in lowercase hex, followed by the terminating zero chunk; a
// 14-byte body gives "e\r\n", the body, then "\r\n0\r\n\r\n".
std::string chunked(const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return size + std::string("\r\n") + body + "\r\n0\r\n\r\n";
}

// The access log's lines.
std::vector<std::string> accessLines(const std::vector<std::string>& log) {
    // A line is kept only if it has both the INFO tag and the " -> " marker, so other INFO lines
    // are skipped.
    std::vector<std::string> lines;
    for (const std::string& line : log) {
        if (line.find("[INFO ]") != std::string::npos && line.find(" -> ") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Sends the bytes and reads what the server sends until it closes the
// connection; the test fails when it does not.
std::vector<RawAnswer> exchangeUntilClosed(int port, const std::string& bytes) {
    // readUntilClosed returns no value if the server has not closed the connection within
    // kPollDeadline.
    RawConnection connection(port);
    connection.send(bytes);
    const std::optional<std::string> received = connection.readUntilClosed(kPollDeadline);
    EXPECT_TRUE(received) << "the connection stayed open";
    // An empty vector on failure makes the callers' check for a single answer fail as well.
    return received ? parseAnswers(*received) : std::vector<RawAnswer>{};
}

// Each form of request that the server answers before it has read the body
// (the library's own early answers among them), with each smuggled request
// as that body: one answer, which says the connection ends, the connection
// closed, the smuggled request neither answered, nor logged, nor carried out.
TEST(SmuggledRequestTest, ABodyLeftUnreadByAnEarlyAnswerIsNeverReadAsARequest) {
    // request builds the outer request's bytes around a smuggled request, and status is the answer
    // expected for the outer request alone.
    struct Form {
        const char* name;
        std::string (*request)(const std::string& smuggled);
        int status;
    };
    const Form forms[] = {
        {"a request line past 8 KiB",
         [](const std::string& smuggled) {
             // 9000 bytes of padding push the request line past 8192 bytes.
             return "POST /api/pick-file?pad=" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    contentLength(smuggled) + "\r\n" + smuggled;
         },
         414},
        {"a header line past 8 KiB",
         [](const std::string& smuggled) {
             // A 9000-byte header value pushes that header line past 8192 bytes.
             return "POST /api/pick-file HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velk-Type-Id: " +
                    std::string(9000, 'a') + "\r\n" + contentLength(smuggled) + "\r\n" + smuggled;
         },
         400},
        {"a chunk size that overflows",
         [](const std::string& smuggled) {
             // Twenty hex digits make 80 bits, more than a 64-bit chunk size can hold.
             return "POST /api/pick-file HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    std::string(20, 'f') + "\r\n" + smuggled;
         },
         400},
        {"a request line ended by a bare LF",
         [](const std::string& smuggled) {
             // The request line and Host end with a bare LF, while the header block still ends
             // with CRLF.
             return "POST /api/pick-file HTTP/1.1\nHost: 127.0.0.1\n" + contentLength(smuggled) + "\r\n" +
                    smuggled;
         },
         400},
        {"a length in a header line ended by a bare LF",
         [](const std::string& smuggled) {
             // Only the Content-Length line ends with a bare LF, and the server still answers 200;
             // a single answer and a closed connection are still required.
             return "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\nContent-Length: " +
                    std::to_string(smuggled.size()) + "\n\r\n" + smuggled;
         },
         200},
        {"a range the library refuses",
         [](const std::string& smuggled) {
             // A range that starts at 9 and ends at 1 has its start past its end.
             return "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=9-1\r\n" +
                    contentLength(smuggled) + "\r\n" + smuggled;
         },
         416},
        {"a method the library does not know",
         [](const std::string& smuggled) {
             return "FETCH /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n" + contentLength(smuggled) + "\r\n" +
                    smuggled;
         },
         400},
        {"a body to a GET, which the library does not read",
         [](const std::string& smuggled) {
             // The body is declared with a length, yet the route answers without reading it.
             return "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n" + contentLength(smuggled) + "\r\n" +
                    smuggled;
         },
         200},
        {"a chunked body to a DELETE without a length, which the library does not read",
         [](const std::string& smuggled) {
             // The submission id x is not known, so the route answers 404 with the chunked body
             // still unread.
             return "DELETE /api/submissions/x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n" +
                    chunked(smuggled);
         },
         404},
        {"a chunk whose data runs past its size",
         [](const std::string& smuggled) {
             // The chunk declares a size of 2 but is followed by four bytes before its CRLF.
             return "POST /api/pick-file HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "2\r\n{}XX\r\n" +
                    smuggled;
         },
         400},
    };
    // There are ten forms and two smuggled requests, so 20 runs, each with its own harness, picker
    // and log.
    for (const Form& form : forms) {
        for (const Smuggled& smuggled : smuggledRequests()) {
            SCOPED_TRACE(std::string(form.name) + ", smuggling " + smuggled.name);
            ScriptedSenderPicker picker;
            ServerHarness harness(ServerHarness::Options{&picker});
            harness.addSenders({"a"}, "a");
            // The capture starts after the server has started, so the single expected access line
            // is the outer request's.
            LogCapture log;

            const std::vector<RawAnswer> answers =
                exchangeUntilClosed(harness.port(), form.request(smuggled.request));
            // The server is stopped before the capture ends, so every line for the connection has
            // been written.
            harness.server().stop();
            const std::vector<std::string> access = accessLines(log.stop());

            // A second answer would mean the leftover body had been parsed as a request.
            EXPECT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers.empty() ? 0 : answers[0].status, form.status);
            // The answer tells the client the connection ends with it.
            EXPECT_EQ(answers.empty() ? "" : answers[0].header("connection"), "close");
            EXPECT_EQ(answers.empty() ? "" : answers[0].header("keep-alive"), "");
            // The first smuggled request would store a PIN under kSmuggledId; the second would
            // reach the sender picker.
            EXPECT_FALSE(signing::PinStore::get(kSmuggledId)) << "a PIN was stored";
            EXPECT_TRUE(picker.calls().empty()) << picker.calls()[0].requester;
            // The only access line must be for the outer request, and the loop checks it does not
            // name the smuggled route.
            EXPECT_EQ(access.size(), 1u);
            for (const std::string& line : access) {
                EXPECT_EQ(line.find(smuggled.path), std::string::npos) << line;
            }
        }
    }
}

// What a client sends after a request that has arrived whole, however its
// body was framed, is the next request, and is answered.
TEST(SmuggledRequestTest, RequestsPipelinedAfterCompleteOnesAreEachAnswered) {
    // The same complete PIN request is used here as a proper second request, and this time it must
    // be carried out.
    const std::string pin = smuggledRequests()[0].request;
    struct Case {
        const char* name;
        std::string first;
        int status;
    };
    const std::string pick = "POST /api/pick-file HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The first request in each case is fully framed, so whatever follows it starts a new request.
    const Case cases[] = {
        {"no body", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        {"a body of its length", pick + contentLength("{}") + "\r\n{}", 200},
        {"an empty body of its length", pick + contentLength("") + "\r\n", 200},
        {"a chunked body", pick + "Transfer-Encoding: chunked\r\n\r\n" + chunked("{}"), 200},
        {"a chunked body in several chunks, with an extension",
         pick + "Transfer-Encoding: chunked\r\n\r\n1;a=b\r\n{\r\n1\r\n}\r\n00\r\n\r\n", 200},
        {"a body after a continue", pick + "Expect: 100-continue\r\n" + contentLength("{}") + "\r\n{}", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHarness harness;
        RawConnection connection(harness.port());
        // Three requests go out in a single send; the last asks for Connection: close, so the
        // server closes after answering it.
        connection.send(c.first + pin +
                        "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::optional<std::string> received = connection.readUntilClosed(kPollDeadline);
        ASSERT_TRUE(received) << "the connection stayed open";
        std::vector<RawAnswer> answers = parseAnswers(*received);
        // The Expect case gets an interim 100 before the final answers, and that interim is
        // dropped before counting.
        if (!answers.empty() && answers[0].status == 100) {
            answers.erase(answers.begin());
        }
        ASSERT_EQ(answers.size(), 3u) << *received;
        EXPECT_EQ(answers[0].status, c.status);
        // 204 is the PIN route's answer, which shows the second request ran as a request of its
        // own.
        EXPECT_EQ(answers[1].status, 204);
        EXPECT_EQ(answers[2].status, 200);
        EXPECT_EQ(signing::PinStore::get(kSmuggledId).value_or("<none>"), "1234");
    }
}

}  // namespace
}  // namespace velk::test
