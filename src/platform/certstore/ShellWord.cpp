/*
 * Quotes text for a POSIX shell only where needed. plain() accepts ASCII letters, digits and nine
 * punctuation marks. Any other byte, including every byte of a multibyte UTF-8 character, puts the
 * whole word in single quotes.
 */
#include "platform/certstore/ShellWord.h"

namespace velk::platform {

namespace {

bool plain(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '_':
        case '-':
        case '.':
        case '/':
        case ':':
        case '@':
        case '%':
        case '+':
        case ',':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string shellWord(std::string_view text) {
    // Empty text is quoted, so it still reaches the command as one empty argument: ''.
    bool quoted = text.empty();
    for (const char c : text) {
        quoted = quoted || !plain(c);
    }
    if (!quoted) {
        return std::string(text);
    }
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Closes the quote, writes an escaped quote, then reopens: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

}  // namespace velk::platform
