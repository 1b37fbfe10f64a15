/*
 * Turns outside text into one display line: both public functions share one pass that makes the
 * bytes valid UTF-8, drops invisible characters, and treats spaces, controls and line breaks as
 * blanks. The plain form joins each run of blanks into one and drops them at either end; the
 * as-typed form writes one blank per such character.
 */
#include "common/VisibleText.h"

#include "common/TextUtils.h"

namespace velk::core {

namespace {

// Both lines by one table (isControlOrLineBreak, isInvisibleCharacter), read by
// whole code points.
std::string visible(std::string_view text, bool asTyped) {
    // decodeUtf8At expects well-formed input, so the text is repaired first and every position it
    // reads starts a whole character.
    const std::string valid = toValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    bool blankPending = false;
    for (std::size_t pos = 0, length = 0; pos < valid.size(); pos += length) {
        const char32_t c = decodeUtf8At(valid, pos, length);
        if (isInvisibleCharacter(c)) {
            continue;
        }
        const bool blank = c == ' ' || isControlOrLineBreak(c);
        if (asTyped) {
            if (blank) {
                out.push_back(' ');
            } else {
                out.append(valid, pos, length);
            }
            continue;
        }
        if (blank) {
            // A blank is only noted once something is written, and only written before the next
            // visible character, so "\t a\n\nb " gives "a b".
            blankPending = !out.empty();
            continue;
        }
        if (blankPending) {
            out.push_back(' ');
            blankPending = false;
        }
        out.append(valid, pos, length);
    }
    return out;
}

}  // namespace

std::string visibleLine(std::string_view text) {
    return visible(text, false);
}

std::string visibleLineAsTyped(std::string_view text) {
    return visible(text, true);
}

}  // namespace velk::core
