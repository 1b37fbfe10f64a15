/*
 * Parses a DER certificate into an owned X509 for callers.
 */
#include "platform/OpenSslPtr.h"

#include <climits>

#include <openssl/err.h>

namespace velk::platform {

X509Ptr certificateFromDer(std::span<const std::uint8_t> der) {
    // d2i_X509 takes a long length, so a larger span is refused before the cast.
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
        return nullptr;
    }
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!certificate) {
        ERR_clear_error();
    }
    return certificate;
}

}  // namespace velk::platform
