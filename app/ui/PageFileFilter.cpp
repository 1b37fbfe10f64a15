#include "ui/PageFileFilter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/TextUtils.h"
#include "common/VisibleText.h"

namespace velk::ui {

namespace {

// Where Qt's dialog starts a new entry of a filter, besides ";;".
bool isLineBreak(char32_t c) {
    return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The characters of well-formed UTF-8.
std::size_t characterCount(std::string_view valid) {
    return static_cast<std::size_t>(std::count_if(
        valid.begin(), valid.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The byte offset after the first count characters of well-formed UTF-8.
std::size_t offsetAfter(std::string_view valid, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t length = 0; count > 0 && pos < valid.size(); --count) {
        core::decodeUtf8At(valid, pos, length);
        pos += length;
    }
    return pos;
}

// A text of more characters than the bound keeps its start and its end: a
// filter's patterns stand at its end.
std::string boundedText(std::string text, std::size_t characters) {
    constexpr std::size_t kMax = PageFileFilter::kMaxTextChars;
    if (characters <= kMax) {
        return text;
    }
    const std::size_t head = offsetAfter(text, kMax / 2 - 1);
    const std::size_t tail = offsetAfter(text, characters - kMax / 2);
    return text.substr(0, head) + "\xE2\x80\xA6" + text.substr(tail);  // "…"
}

bool isPatternCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '?' || c == '.' || c == '_' || c == '-';
}

// A file name with wildcards, or one whole name with its extension
// ("NRA62007.TXT", the name the agency's forms are written under), and
// nothing else: no words of several parts, no addresses, no letters beyond
// ASCII, so it cannot pose as the agent's text.
bool isFilePattern(std::string_view token) {
    if (token.empty() || token.size() > PageFileFilter::kMaxPatternChars ||
        !std::all_of(token.begin(), token.end(), isPatternCharacter)) {
        return false;
    }
    const std::size_t dot = token.rfind('.');
    const bool nameWithExtension = dot != std::string_view::npos && dot > 0 && dot + 1 < token.size();
    return nameWithExtension || token.find_first_of("*?") != std::string_view::npos;
}

bool isAsciiBlank(char c) {
    return c == ' ' || c == '\t';
}

// The patterns of one entry: inside the parentheses that end it, else the
// whole entry; joined by blanks, empty when none is a file pattern.
std::string choiceOf(std::string_view entry) {
    entry = core::trimView(entry);
    if (!entry.empty() && entry.back() == ')') {
        const std::size_t open = entry.rfind('(');
        if (open != std::string_view::npos) {
            entry = entry.substr(open + 1, entry.size() - open - 2);
        }
    }
    std::vector<std::string_view> patterns;
    std::size_t pos = 0;
    while (pos < entry.size() && patterns.size() < PageFileFilter::kMaxPatternsPerChoice) {
        while (pos < entry.size() && isAsciiBlank(entry[pos])) {
            ++pos;
        }
        const std::size_t start = pos;
        while (pos < entry.size() && !isAsciiBlank(entry[pos])) {
            ++pos;
        }
        const std::string_view token = entry.substr(start, pos - start);
        if (isFilePattern(token) && std::find(patterns.begin(), patterns.end(), token) == patterns.end()) {
            patterns.push_back(token);
        }
    }
    std::string choice;
    for (const std::string_view pattern : patterns) {
        if (!choice.empty()) {
            choice.push_back(' ');
        }
        choice.append(pattern);
    }
    return choice;
}

std::vector<std::string> choicesOf(std::string_view valid) {
    std::vector<std::string> choices;
    const auto addEntry = [&choices](std::string_view entry) {
        std::string choice = choiceOf(entry);
        if (!choice.empty() && std::find(choices.begin(), choices.end(), choice) == choices.end()) {
            choices.push_back(std::move(choice));
        }
    };
    std::size_t entryStart = 0;
    std::size_t pos = 0;
    for (std::size_t length = 0; pos < valid.size() && choices.size() < PageFileFilter::kMaxChoices;
         pos += length) {
        const char32_t c = core::decodeUtf8At(valid, pos, length);
        if (c == ';' && pos + 1 < valid.size() && valid[pos + 1] == ';') {
            length = 2;
        } else if (!isLineBreak(c)) {
            continue;
        }
        addEntry(valid.substr(entryStart, pos - entryStart));
        entryStart = pos + length;
    }
    if (choices.size() < PageFileFilter::kMaxChoices && entryStart < valid.size()) {
        addEntry(valid.substr(entryStart));
    }
    return choices;
}

}  // namespace

PageFileFilter readPageFileFilter(std::string_view filter) {
    const std::string valid = core::toValidUtf8(filter);
    PageFileFilter read;
    std::string line = core::visibleLine(valid);
    const std::size_t characters = characterCount(line);
    read.text = boundedText(std::move(line), characters);
    read.choices = choicesOf(valid);
    return read;
}

}  // namespace velk::ui
