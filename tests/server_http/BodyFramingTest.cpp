#include "server/transport/BodyFraming.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::test {
namespace {

using server::transport::BodyFraming;

struct Taken {
    std::size_t bytes = 0;  // of the body, from the first, that keep to the framing
    bool complete = false;
};

// The body given whole, and again byte by byte as the library reads lines:
// both must come to the same.
Taken takeBody(const httplib::Headers& headers, const std::string& body) {
    BodyFraming whole(headers);
    const Taken atOnce{whole.take(body.data(), body.size()), whole.complete()};
    BodyFraming bytewise(headers);
    std::size_t taken = 0;
    while (taken < body.size() && bytewise.take(body.data() + taken, 1) == 1) {
        ++taken;
    }
    EXPECT_EQ(taken, atOnce.bytes) << "byte by byte";
    EXPECT_EQ(bytewise.complete(), atOnce.complete) << "byte by byte";
    return atOnce;
}

TEST(BodyFramingTest, FindsTheEndOfTheBodyItsHeadFrames) {
    const httplib::Headers none;
    const httplib::Headers chunked = {{"Transfer-Encoding", "Chunked"}};
    const auto length = [](const std::string& value) { return httplib::Headers{{"Content-Length", value}}; };
    struct Case {
        const char* name;
        httplib::Headers headers;
        std::string body;
        Taken expected;
    };
    const std::string two = "2\r\n{}\r\n";
    const std::vector<Case> cases = {
        {"no body", none, "", {0, true}},
        {"a body read to the end of the stream", none, "{}", {2, false}},
        {"a length, read whole", length("2"), "{}", {2, true}},
        {"a length, read in part", length("2"), "{", {1, false}},
        {"a length of none", length("0"), "", {0, true}},
        {"a length with a sign", length("+2"), "{}", {2, false}},
        {"a length past any body", length(std::string(19, '9')), "", {0, false}},
        {"two lengths", {{"Content-Length", "2"}, {"Content-Length", "2"}}, "{}", {2, false}},
        {"a length beside chunking",
         {{"Content-Length", "2"}, {"Transfer-Encoding", "chunked"}},
         two,
         {7, false}},
        {"another coding", {{"Transfer-Encoding", "gzip, chunked"}}, two + "0\r\n\r\n", {12, false}},
        {"chunks", chunked, two + "0\r\n\r\n", {12, true}},
        {"chunks in hex of either case, with leading zeros",
         chunked,
         "0A\r\n0123456789\r\na\r\n0123456789\r\n000\r\n\r\n",
         {38, true}},
        {"an extension and trailer fields", chunked, "2 ;a=\"b c\"\r\n{}\r\n0;x\r\nT: v\r\n\r\n", {29, true}},
        {"chunks not yet ended", chunked, two + "0\r\n", {10, false}},
        {"a size with a prefix", chunked, "0x2\r\n{}\r\n", {1, false}},
        {"a size that overflows", chunked, std::string(20, 'f') + "\r\n", {15, false}},
        {"a size without digits", chunked, ";\r\n", {0, false}},
        {"data past its size", chunked, "2\r\n{}XX\r\n", {5, false}},
        {"a size line ended by a bare LF", chunked, "2\n{}\r\n", {1, false}},
        {"a control byte in an extension", chunked, "2;\x01\r\n", {2, false}},
        {"bytes past the end", chunked, two + "0\r\n\r\nGET", {12, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Taken taken = takeBody(c.headers, c.body);
        EXPECT_EQ(taken.bytes, c.expected.bytes);
        EXPECT_EQ(taken.complete, c.expected.complete);
    }
}

}  // namespace
}  // namespace velk::test
