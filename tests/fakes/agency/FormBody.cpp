/*
 * Decodes bodies in application/x-www-form-urlencoded form for the fake agency. parseFormBody
 * splits the body on "&" and each part at its first "=", then percentDecode decodes only the
 * value, so names are kept as sent.
 */
#include "fakes/agency/FormBody.h"

#include "common/TextUtils.h"

namespace velk::test {

// For example, "a%2Bb+c" gives "a+b c": '+' becomes a space, and %2B is 2*16+11 = 43, which is
// '+'. A '%' that is not followed by two hex digits (a negative hexDigitValue) is copied
// unchanged.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && core::hexDigitValue(text[i + 1]) >= 0 &&
                   core::hexDigitValue(text[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(core::hexDigitValue(text[i + 1]) * 16 + core::hexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<FormBodyField> parseFormBody(std::string_view body) {
    // Fields keep their order and duplicates are kept. "a&&b" gives ("a",""), ("",""), ("b",""). A
    // trailing "&" adds no field, because the loop stops once the body is empty.
    std::vector<FormBodyField> fields;
    while (!body.empty()) {
        const std::size_t end = body.find('&');
        const std::string_view part = body.substr(0, end);
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A part with no "=" becomes a name with an empty value.
            fields.push_back({std::string(part), ""});
        } else {
            fields.push_back({std::string(part.substr(0, eq)), percentDecode(part.substr(eq + 1))});
        }
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    }
    return fields;
}

}  // namespace velk::test
