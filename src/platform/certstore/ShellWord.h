#pragma once

#include <string>
#include <string_view>

namespace velk::platform {

// text as one word of a POSIX shell command that the log gives a person to
// paste: as it is when it holds only characters no shell reads specially,
// else in single quotes (a quote inside as '\''). So a store file named
// "Иван Петров КЕП 2026.pfx", or with $, `, ;, * or quotes in its name,
// reaches the command as the file is named.
std::string shellWord(std::string_view text);

}  // namespace velk::platform
