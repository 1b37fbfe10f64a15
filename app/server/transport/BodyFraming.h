#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>

namespace velk::server::transport {

// Where a request's body ends, as its head frames it, followed over the bytes
// the server reads of that body. The connection may carry a further request
// only once the body has been read to exactly that end: what a client wrote
// inside a body (a page's fetch writes its body as it likes) is then never
// read as a request of its own, whatever the server answered before reading
// it.
//
// A body of a Content-Length ends after that many bytes, a body without a
// length or chunking after none (or at the end of the stream, when a route
// reads it until the caller closes). A head that frames its body in a way
// this does not follow (another transfer coding, several or malformed
// lengths, a length beside chunking) never has its end found: its connection
// ends with its answer. A chunked body is held to its framing byte by byte;
// the first byte that breaks it is refused, so that the library, which reads
// a size line past an overflow or a chunk's data past its size leniently,
// never takes such a body as complete.
class BodyFraming {
public:
    // A request without a body.
    BodyFraming() = default;
    // The framing the head's Content-Length and Transfer-Encoding give.
    explicit BodyFraming(const httplib::Headers& headers);

    // Takes bytes of the body as they are read; how many of them, from the
    // first, keep to the framing. Fewer than `size` only for a chunked body
    // the next byte breaks, or one already complete.
    std::size_t take(const char* data, std::size_t size);
    // The body has been read to its end, and no further.
    bool complete() const;

private:
    enum class Kind { Empty, Length, Chunked, Unknown };
    enum class Chunk {
        SizeStart,
        Size,
        SizeSpace,
        Extension,
        SizeLf,
        Data,
        DataCr,
        DataLf,
        TrailerStart,
        Trailer,
        TrailerLf,
        LastLf,
        Done,
    };

    // One byte of a chunked body's framing: false when it breaks it.
    bool takeChunkFraming(char byte);

    Kind kind_ = Kind::Empty;
    std::uint64_t length_ = 0;  // of a body of a Content-Length
    std::uint64_t taken_ = 0;
    Chunk chunk_ = Chunk::SizeStart;
    std::uint64_t chunkLeft_ = 0;  // the size, then what is left of the data
};

}  // namespace velk::server::transport
