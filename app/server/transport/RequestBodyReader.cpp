/*
 * Copies a request body into a string through the library's content reader, counting bytes so that
 * reading stops once the limit would be exceeded.
 */
#include "server/transport/RequestBodyReader.h"

namespace velk::server::transport {

RequestBodyReader::Outcome RequestBodyReader::read(const httplib::Request& req,
                                                   const httplib::ContentReader& reader, std::size_t maxBytes,
                                                   std::string& body) {
    std::size_t received = 0;
    bool tooLarge = false;
    // False once the limit would be passed, which makes the library stop
    // reading at once.
    const auto admit = [&](std::size_t length) {
        // received never exceeds maxBytes, so the subtraction cannot wrap. For example, with
        // maxBytes 10 and received 8, a 3-byte piece gives 3>2 and reading stops.
        if (length > maxBytes - received) {
            tooLarge = true;
            return false;
        }
        received += length;
        return true;
    };

    bool complete = false;
    if (req.is_multipart_form_data()) {
        // Each part's headers are accepted and its content is only counted, so body stays empty.
        complete = reader([](const httplib::MultipartFormData&) { return true; },
                          [&](const char*, std::size_t length) { return admit(length); });
    } else {
        complete = reader([&](const char* data, std::size_t length) {
            if (!admit(length)) {
                return false;
            }
            body.append(data, length);
            return true;
        });
    }
    if (complete) {
        return Outcome::Complete;
    }
    // A reader that stopped without tooLarge set stopped on its own, for framing or a lost
    // connection.
    return tooLarge ? Outcome::TooLarge : Outcome::Broken;
}

}  // namespace velk::server::transport
