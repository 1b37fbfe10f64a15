#include "common/VisibleText.h"

#include "common/TextUtils.h"

namespace velk::core {

std::string visibleLine(std::string_view text) {
    const std::string valid = toValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    bool blankPending = false;
    for (std::size_t pos = 0, length = 0; pos < valid.size(); pos += length) {
        const char32_t c = decodeUtf8At(valid, pos, length);
        if (c == ' ' || isControlOrLineBreak(c)) {
            blankPending = !out.empty();
            continue;
        }
        if (isFormatCharacter(c)) {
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

}  // namespace velk::core
