#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::core {

// What a text from outside shows on one line, for a widget or a desktop
// message: any bytes made valid UTF-8 first, controls and line breaks as one
// blank between words, blanks at either end gone, and the invisible
// characters (isInvisibleCharacter: the marks and overrides that turn the
// direction of what follows, default-ignorable marks, letters that draw as a
// blank, the tag characters past U+FFFF too) left out, so nothing hides,
// reorders or breaks the agent's own words around it. Linear
// time; never throws but for memory.
std::string visibleLine(std::string_view text);

// The same for a text whose blanks are its own (a path, a file filter): each
// control or line break is one blank, and no blank is joined or trimmed.
std::string visibleLineAsTyped(std::string_view text);

}  // namespace velk::core
