/*
 * Converts between bytes and upper-case hex: core::hexUpper encodes, and pairwise digit values
 * decode.
 */
#include "infrastructure/signing/HexText.h"

#include "common/TextUtils.h"

namespace velk::signing {

std::string hexEncode(const Bytes& bytes) {
    return core::hexUpper(bytes);
}

Bytes hexDecode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 2);
    // A trailing odd digit is ignored, so "ABC" gives {0xAB}. Any non-hex digit makes the whole
    // result empty.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = core::hexDigitValue(text[i]);
        const int low = core::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return {};
        }
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace velk::signing
