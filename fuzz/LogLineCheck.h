#pragma once

// What a text from outside may hold once it is escaped for the log: nothing a
// reader of the log file could take for the end of a line or a control, and
// nothing that turns or hides what follows in a terminal.

#include <cstddef>
#include <string_view>

#include "common/TextUtils.h"

namespace velk::fuzz {

// Valid UTF-8 without C0 controls, DEL, the C1 controls U+0080-U+009F, the
// separators U+2028 and U+2029 or the invisible characters, which would
// turn the direction of the line or hide part of it.
inline bool staysOneLogLine(std::string_view text) {
    if (!core::isValidUtf8(text)) {
        return false;
    }
    for (std::size_t pos = 0, length = 0; pos < text.size(); pos += length) {
        const char32_t c = core::decodeUtf8At(text, pos, length);
        if (core::isControlOrLineBreak(c) || core::isInvisibleCharacter(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace velk::fuzz
