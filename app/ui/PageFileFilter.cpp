#include "ui/PageFileFilter.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include "common/TextUtils.h"

namespace velk::ui {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Unicode's format characters (general category Cf), with the unassigned
// places among them: invisible, and among them the marks and overrides that
// turn the direction of what follows.
constexpr std::array<Range, 19> kFormatCharacters = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
}};

bool isFormatCharacter(char32_t c) {
    const auto* range = std::upper_bound(kFormatCharacters.begin(), kFormatCharacters.end(), c,
                                         [](char32_t value, const Range& r) { return value < r.first; });
    return range != kFormatCharacters.begin() && c <= std::prev(range)->last;
}

// C0 and C1 controls (tab and line breaks among them), DEL, and the line and
// paragraph separators: each shows as a blank, so words stay apart.
bool isControlOrBreak(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Where Qt's dialog starts a new entry of a filter, besides ";;".
bool isLineBreak(char32_t c) {
    return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The character of well-formed UTF-8 at pos, and its length in bytes.
char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if (lead < 0xE0) {
        length = 2;
        return (char32_t(lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    }
    if (lead < 0xF0) {
        length = 3;
        return (char32_t(lead & 0x0F) << 12) | (char32_t(byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
    }
    length = 4;
    return (char32_t(lead & 0x07) << 18) | (char32_t(byte(pos + 1) & 0x3F) << 12) |
           (char32_t(byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
}

// The visible text of well-formed UTF-8 on one line, with the number of
// characters it holds.
std::pair<std::string, std::size_t> visibleLine(std::string_view valid) {
    std::string out;
    out.reserve(valid.size());
    std::size_t characters = 0;
    bool blankPending = false;
    for (std::size_t pos = 0, length = 0; pos < valid.size(); pos += length) {
        const char32_t c = decodeAt(valid, pos, length);
        if (c == ' ' || isControlOrBreak(c)) {
            blankPending = !out.empty();
            continue;
        }
        if (isFormatCharacter(c)) {
            continue;
        }
        if (blankPending) {
            out.push_back(' ');
            ++characters;
            blankPending = false;
        }
        out.append(valid.substr(pos, length));
        ++characters;
    }
    return {std::move(out), characters};
}

// The byte offset after the first count characters of well-formed UTF-8.
std::size_t offsetAfter(std::string_view valid, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t length = 0; count > 0 && pos < valid.size(); --count) {
        decodeAt(valid, pos, length);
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
        const char32_t c = decodeAt(valid, pos, length);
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
    auto [line, characters] = visibleLine(valid);
    read.text = boundedText(std::move(line), characters);
    read.choices = choicesOf(valid);
    return read;
}

}  // namespace velk::ui
