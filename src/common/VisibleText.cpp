#include "common/VisibleText.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "common/TextUtils.h"

namespace velk::core {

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

}  // namespace

char32_t decodeUtf8At(std::string_view valid, std::size_t pos, std::size_t& length) {
    const auto byte = [&valid](std::size_t at) { return static_cast<unsigned char>(valid[at]); };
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

std::string visibleLine(std::string_view text) {
    const std::string valid = toValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    bool blankPending = false;
    for (std::size_t pos = 0, length = 0; pos < valid.size(); pos += length) {
        const char32_t c = decodeUtf8At(valid, pos, length);
        if (c == ' ' || isControlOrBreak(c)) {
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
