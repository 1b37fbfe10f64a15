/*
 * Tracks where a request body ends. The constructor picks a kind from the Content-Length and
 * Transfer-Encoding headers, take() is fed each run of body bytes as it is read, and complete()
 * tells whether exactly the framed end was reached. An empty, length or unknown body only has its
 * bytes counted. A chunked body passes through a byte-by-byte state machine: take() skips over
 * data runs whole and hands every framing byte to takeChunkFraming, stopping at the first byte
 * that breaks the framing, so that body is never complete.
 */
#include "server/transport/BodyFraming.h"

#include <algorithm>
#include <string>

#include "common/TextUtils.h"

namespace velk::server::transport {

namespace {

// Far past any body the server takes, far short of an overflow.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 60;
// Decimal digits of a length that cannot overflow.
constexpr std::size_t kMaxLengthDigits = 18;

// Visible characters, blanks and the bytes of UTF-8: what a chunk extension
// or a trailer line may hold.
bool isFieldByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// At most 18 digits, so the stoull below cannot overflow 64 bits. Empty text, signs and spaces
// fail.
bool isDecimal(const std::string& text) {
    return !text.empty() && text.size() <= kMaxLengthDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

BodyFraming::BodyFraming(const httplib::Headers& headers) {
    const std::size_t codings = headers.count("Transfer-Encoding");
    const std::size_t lengths = headers.count("Content-Length");
    // Neither header means the kind stays Empty, so complete() accepts no body bytes at all.
    if (codings == 0 && lengths == 0) {
        return;
    }
    // Every other mix starts as Unknown, and only the two single-header shapes below are promoted.
    // Two lengths, or chunked beside a length, stay Unknown, which complete() never accepts.
    kind_ = Kind::Unknown;
    if (codings == 1 && lengths == 0) {
        // The whole value must equal "chunked" once lowercased, so a coding list such as "gzip,
        // chunked" stays Unknown.
        if (core::asciiLower(headers.find("Transfer-Encoding")->second) == "chunked") {
            kind_ = Kind::Chunked;
        }
    } else if (codings == 0 && lengths == 1) {
        if (const std::string& value = headers.find("Content-Length")->second; isDecimal(value)) {
            kind_ = Kind::Length;
            length_ = std::stoull(value);
        }
    }
}

std::size_t BodyFraming::take(const char* data, std::size_t size) {
    if (kind_ != Kind::Chunked) {
        // Whatever the library reads beyond the end stays read: the body
        // then has not ended where it should have.
        taken_ += size;
        return size;
    }
    std::size_t at = 0;
    while (at < size) {
        if (chunk_ == Chunk::Data) {
            // Data bytes need no checking, so up to what is left of the chunk is taken at once.
            // With 10 bytes left and 4 offered, 4 are taken and 6 remain.
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, size - at));
            chunkLeft_ -= part;
            at += part;
            // The chunk's data is used up, so the CRLF closing it must come next.
            if (chunkLeft_ == 0) {
                chunk_ = Chunk::DataCr;
            }
        } else if (takeChunkFraming(data[at])) {
            ++at;
        } else {
            // A breaking byte stops the scan: take returns fewer than size, and the state never
            // reaches Done.
            break;
        }
    }
    taken_ += at;
    return at;
}

bool BodyFraming::complete() const {
    switch (kind_) {
        case Kind::Empty:
            return taken_ == 0;
        case Kind::Length:
            // Bytes past the end are still counted by take, so a body read beyond its length is
            // never complete.
            return taken_ == length_;
        case Kind::Chunked:
            return chunk_ == Chunk::Done;
        case Kind::Unknown:
            return false;
    }
    return false;
}

// Each case either moves chunk_ on through next() and returns true, or returns false and leaves
// chunk_ as it was. For example, "1A;x\r\n" builds size 26, enters Extension at ';' and SizeLf at
// CR, then Data at LF.
bool BodyFraming::takeChunkFraming(char byte) {
    const auto next = [this](Chunk state) {
        chunk_ = state;
        return true;
    };
    switch (chunk_) {
        case Chunk::SizeStart:
        case Chunk::Size:
            if (const int digit = core::hexDigitValue(byte); digit >= 0) {
                // Refuses a digit that would carry the size past 2^60, which keeps chunkLeft_ * 16
                // + digit far inside 64 bits.
                if (chunkLeft_ > (kMaxChunkSize - static_cast<std::uint64_t>(digit)) / 16) {
                    return false;
                }
                chunkLeft_ = chunkLeft_ * 16 + static_cast<std::uint64_t>(digit);
                return next(Chunk::Size);
            }
            // A size line must begin with a hex digit. After a digit, any other byte falls through
            // to the blank, extension and CR checks.
            if (chunk_ == Chunk::SizeStart) {
                return false;
            }
            [[fallthrough]];
        case Chunk::SizeSpace:
            if (byte == ' ' || byte == '\t') {
                return next(Chunk::SizeSpace);
            }
            if (byte == ';') {
                return next(Chunk::Extension);
            }
            return byte == '\r' && next(Chunk::SizeLf);
        case Chunk::Extension:
            if (byte == '\r') {
                return next(Chunk::SizeLf);
            }
            return isFieldByte(byte);
        case Chunk::SizeLf:
            // A size of zero marks the last chunk, so trailer lines follow instead of data.
            return byte == '\n' && next(chunkLeft_ == 0 ? Chunk::TrailerStart : Chunk::Data);
        case Chunk::DataCr:
            return byte == '\r' && next(Chunk::DataLf);
        case Chunk::DataLf:
            return byte == '\n' && next(Chunk::SizeStart);
        // A CR here begins the empty line that ends the body. Any field byte begins a trailer
        // line.
        case Chunk::TrailerStart:
            if (byte == '\r') {
                return next(Chunk::LastLf);
            }
            return isFieldByte(byte) && next(Chunk::Trailer);
        case Chunk::Trailer:
            if (byte == '\r') {
                return next(Chunk::TrailerLf);
            }
            return isFieldByte(byte);
        case Chunk::TrailerLf:
            return byte == '\n' && next(Chunk::TrailerStart);
        case Chunk::LastLf:
            return byte == '\n' && next(Chunk::Done);
        // Data bytes are consumed in take(), never here. Done refuses every byte after the final
        // CRLF, so take() stops short of anything extra.
        case Chunk::Data:
        case Chunk::Done:
            return false;
    }
    return false;
}

}  // namespace velk::server::transport
