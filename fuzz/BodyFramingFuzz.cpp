// Where a request's body ends: whatever the head says and whatever the client
// sends, the bytes the framing keeps are a prefix of those offered, the same
// however the library splits its reads, and a chunked body that broke its
// framing, or has ended, keeps nothing more.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "FuzzCheck.h"
#include "server/transport/BodyFraming.h"

using velk::server::transport::BodyFraming;

namespace {

httplib::Headers headersOf(velk::fuzz::InputParts& parts) {
    switch (parts.byte() % 4) {
        case 0:
            return {};
        case 1:
            return {{"Transfer-Encoding", "chunked"}};
        case 2:
            return {{"Content-Length", std::to_string(parts.byte())}};
        default:
            return {{"Transfer-Encoding", std::string(parts.text())},
                    {"Content-Length", std::string(parts.text())}};
    }
}

struct Taken {
    std::size_t bytes = 0;
    bool complete = false;
};

// Offers the body in pieces of `piece` bytes until the framing keeps less
// than it is offered.
Taken take(const httplib::Headers& headers, std::string_view body, std::size_t piece) {
    BodyFraming framing(headers);
    Taken taken;
    while (taken.bytes < body.size()) {
        const std::string_view offered = body.substr(taken.bytes, piece);
        const std::size_t kept = framing.take(offered.data(), offered.size());
        VELK_FUZZ_CHECK(kept <= offered.size());
        taken.bytes += kept;
        if (kept < offered.size()) {
            // Broken or ended: nothing after it is kept either.
            const std::string_view rest = body.substr(taken.bytes);
            VELK_FUZZ_CHECK(framing.take(rest.data(), rest.size()) == 0);
            break;
        }
    }
    taken.complete = framing.complete();
    return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velk::fuzz::InputParts parts(data, size);
    VELK_FUZZ_NO_THROW({
        const httplib::Headers headers = headersOf(parts);
        const std::size_t piece = 1 + parts.byte() % 16;
        const std::string_view body = parts.rest();
        const Taken whole = take(headers, body, body.size() + 1);
        const Taken pieces = take(headers, body, piece);
        VELK_FUZZ_CHECK(whole.bytes == pieces.bytes);
        VELK_FUZZ_CHECK(whole.complete == pieces.complete);
        if (headers.empty()) {
            VELK_FUZZ_CHECK(whole.bytes == body.size() && whole.complete == body.empty());
        }
    });
    return 0;
}
