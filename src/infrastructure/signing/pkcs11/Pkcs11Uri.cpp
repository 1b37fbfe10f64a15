/*
 * Turns a "pkcs11:" URI into a Pkcs11Uri. It cuts off the query, splits the path on ';' into
 * name=value attributes, percent-decodes each value and keeps the names it knows; a bad escape or
 * slot id anywhere, or no id, yields nothing.
 */
#include "infrastructure/signing/pkcs11/Pkcs11Uri.h"

#include <charconv>
#include <string_view>

#include "common/TextUtils.h"

namespace velk::signing {

namespace {

constexpr std::string_view kScheme = "pkcs11:";

// Copies bytes through, replacing each '%' and the two hex digits after it by one byte: "%3b"
// gives 3*16+11 = 59. A '%' with fewer than two characters after it, or a non-hex digit, fails the
// whole value.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = core::hexDigitValue(text[i + 1]);
        const int low = core::hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

}  // namespace

std::optional<Pkcs11Uri> Pkcs11Uri::parse(const std::string& text) {
    if (!std::string_view(text).starts_with(kScheme)) {
        return std::nullopt;
    }
    std::string_view path = std::string_view(text).substr(kScheme.size());
    // The query goes before splitting, so a ';' inside it never becomes an attribute.
    path = path.substr(0, path.find('?'));
    Pkcs11Uri uri;
    while (!path.empty()) {
        const std::size_t end = path.find(';');
        const std::string_view attribute = path.substr(0, end);
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
        const std::size_t equals = attribute.find('=');
        // A segment with no '=', such as the empty one in ";;", is skipped, not refused.
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = attribute.substr(0, equals);
        // Unknown names are still decoded, so a bad escape in any attribute refuses the URI; a
        // name given twice keeps its last value.
        std::optional<std::string> value = percentDecoded(attribute.substr(equals + 1));
        if (!value) {
            return std::nullopt;
        }
        if (name == "token") {
            uri.token = std::move(*value);
        } else if (name == "serial") {
            uri.serial = std::move(*value);
        } else if (name == "manufacturer") {
            uri.manufacturer = std::move(*value);
        } else if (name == "model") {
            uri.model = std::move(*value);
        } else if (name == "id") {
            uri.id.assign(value->begin(), value->end());
        } else if (name == "slot-id") {
            unsigned long slot = 0;
            const char* first = value->data();
            const char* last = first + value->size();
            // from_chars stops at the first non-digit and reports overflow, so "12x", "-1", a too
            // large number and an empty value all refuse the URI.
            const auto [at, error] = std::from_chars(first, last, slot);
            if (error != std::errc() || at != last || value->empty()) {
                return std::nullopt;
            }
            uri.slotId = slot;
        }
    }
    if (uri.id.empty()) {
        return std::nullopt;
    }
    return uri;
}

}  // namespace velk::signing
