/*
 * Text and byte helpers: windows-1251 to UTF-8, base64 both ways, ASCII case folding and trimming,
 * UTF-8 validation, repair and safe cutting, escaping for log lines, percent and hex encoding, and
 * number parsing and formatting that do not depend on the process locale. The UTF-8 functions
 * share one decoding step, utf8CharLength, so validation, repair and escaping agree on what a
 * well-formed character is. decodeUtf8At then reads the code point of a character already found
 * well formed. loggableText chains utf8SafePrefix into escapeControlBytes. Failure shows as an
 * empty result or nullopt.
 */
#include "common/TextUtils.h"

#include <locale.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace velk::core {

namespace {

// Unicode code points of windows-1251 bytes 0x80-0xBF; 0xC0-0xFF are U+0410-U+044F.
// 0x98 is unassigned in the code page and maps to U+0098.
constexpr std::array<char16_t, 64> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// A character's index in this string is its six-bit value; base64DecodeTable inverts the mapping.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t kNotBase64 = -1;

// Built once on first use. Every byte maps to -1 except the 64 alphabet characters, so '='
// padding, white space and any other byte are skipped when decoding.
const std::array<std::int8_t, 256>& base64DecodeTable() {
    static const std::array<std::int8_t, 256> table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(kNotBase64);
        for (int i = 0; i < 64; ++i) {
            t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
        }
        return t;
    }();
    return table;
}

// Writes at most three bytes, so it holds code points below U+10000 only. Every caller in this
// file passes Cyrillic or table values inside that range.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// White space as the "C" locale's isspace sees it.
constexpr bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only A-Z and a-z change. Bytes of UTF-8 multibyte characters are all 0x80 or above and pass
// through unchanged, so the case helpers keep UTF-8 text valid.
constexpr char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char upperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Made once and kept for the process, so parseDoubleC reads '.' as the decimal point whatever
// locale the program has set.
locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

// Each input byte becomes one character of one to three UTF-8 bytes, so the output is never
// shorter than the input. Example: 0xC0 gives U+0410, written as D0 90.
std::string cp1251ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else if (b >= 0xC0) {
            appendUtf8(out, static_cast<char32_t>(0x0410 + (b - 0xC0)));
        } else {
            appendUtf8(out, kCp1251High[b - 0x80]);
        }
    }
    return out;
}

// Six bits leave acc whenever at least six are held. Example: "M" (0x4D) gives 'T' from its top
// six bits, then the tail 'Q', then padding, for "TQ==".
std::string base64Encode(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // acc is shifted left without ever being cleared; only its low bits are read, and unsigned
        // wraparound keeps them intact.
        acc = (acc << 8) | bytes[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kBase64Alphabet[(acc >> bits) & 0x3F]);
        }
    }
    // The 2 or 4 leftover bits are moved to the top of a final six-bit group, with zeros filling
    // the rest.
    if (bits > 0) {
        out.push_back(kBase64Alphabet[(acc << (6 - bits)) & 0x3F]);
    }
    // Pads to a whole four-character group: one input byte gives two '=', two bytes give one.
    while (out.size() % 4 != 0) {
        out.push_back('=');
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    return base64Encode(bytes.data(), bytes.size());
}

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    return base64Encode(bytes.data(), bytes.size());
}

// Skips every byte that is not in the alphabet and drops a trailing group of fewer than 8 bits, so
// it never fails and never returns more bytes than it reads. Example: "TQ==" yields 19 and 16,
// twelve bits, and emits one byte, 0x4D.
std::vector<std::uint8_t> base64Decode(std::string_view text) {
    const auto& table = base64DecodeTable();
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        const std::int8_t v = table[static_cast<unsigned char>(ch)];
        if (v == kNotBase64) {
            continue;
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lowerAscii(c);
    }
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = upperAscii(c);
    }
    return out;
}

bool iequalsAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// An empty needle is found in any haystack. Otherwise each start position is compared in turn, so
// the cost grows with the product of both lengths.
bool icontainsAscii(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) {
        return true;
    }
    if (needle.size() > haystack.size()) {
        return false;
    }
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (iequalsAscii(haystack.substr(i, needle.size()), needle)) {
            return true;
        }
    }
    return false;
}

// Returns a view into the caller's text, valid only while that text lives.
std::string_view trimView(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isCSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isCSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) {
    return std::string(trimView(text));
}

// The result is always a prefix of the text. Example: "a" then D0 B1, limit 2: text[1] is D0,
// which needs 2 bytes but only 1 remains, so the cut is 1 and gives "a". With limit 3, B1 is
// skipped as a continuation byte, D0 fits, and all 3 bytes stay.
std::string utf8SafePrefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    // Hold back the start of a character that needs more bytes than remain
    // before the limit; it begins in the last three bytes at most. Every other
    // byte stays, a stray continuation byte too, so a cut text is never more
    // than three bytes short of the limit.
    std::size_t cut = maxBytes;
    for (std::size_t back = 1; back <= 3 && back <= maxBytes; ++back) {
        const auto byte = static_cast<unsigned char>(text[maxBytes - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;
        }
        // Bytes from F5 up, C0, C1 and ASCII count as one byte, so they are never held back.
        const std::size_t length = byte >= 0xF5   ? 1
                                   : byte >= 0xF0 ? 4
                                   : byte >= 0xE0 ? 3
                                   : byte >= 0xC2 ? 2
                                                  : 1;
        if (length > back) {
            cut = maxBytes - back;
        }
        break;
    }
    return std::string(text.substr(0, cut));
}

namespace {

// Length of the well-formed UTF-8 character at pos, or 0 with `consumed` set
// to the bytes of its ill-formed start (at least one).
std::size_t utf8CharLength(std::string_view text, std::size_t pos, std::size_t& consumed) {
    // consumed counts the lead byte plus every continuation byte that matched before the failure.
    // toValidUtf8 replaces that whole run with one U+FFFD.
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(pos);
    consumed = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        // A character cut short by the end fails here. Example: E2 82 as the final bytes sets
        // consumed to 2 before this return.
        if (pos + k >= text.size()) {
            return 0;
        }
        const unsigned char b = byteAt(pos + k);
        const bool inRange = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!inRange) {
            return 0;
        }
        consumed = k + 1;
    }
    return length;
}

}  // namespace

// consumed is not needed here; the first ill-formed byte ends the check.
bool isValidUtf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t consumed = 0;
        const std::size_t length = utf8CharLength(text, pos, consumed);
        if (length == 0) {
            return false;
        }
        pos += length;
    }
    return true;
}

// Example: "a" then FF gives "a" then EF BF BD. The valid-input check first returns an unchanged
// copy.
std::string toValidUtf8(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    if (isValidUtf8(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t consumed = 0;
        const std::size_t length = utf8CharLength(text, pos, consumed);
        if (length == 0) {
            out.append(kReplacement);
            pos += consumed;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

// Precondition: a whole well-formed character starts at pos. Neither the bounds nor the
// continuation bytes are checked, so callers first confirm it with utf8CharLength.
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

// Covers C0 controls, DEL, C1 controls, and the Unicode line and paragraph separators.
bool isControlOrLineBreak(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool isInvisibleCharacter(char32_t c) {
    struct Range {
        char32_t first;
        char32_t last;
    };
    // Unicode 14.0: general category Cf (UnicodeData.txt) joined with
    // Default_Ignorable_Code_Point (DerivedCoreProperties.txt), with the
    // format controls 15.0 added at U+13439-U+1343F, then U+2800 and U+FFFC.
    static constexpr std::array<Range, 26> kInvisible = {{
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x2800, 0x2800},
        {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFC},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE0FFF},
    }};
    // The table must stay sorted by first, with no overlaps. upper_bound finds the first range
    // starting after c, and the one before it is the only candidate. Example: U+200D lands before
    // {0x202A}, the previous range ends at 0x200F, so it is invisible.
    const auto* range = std::upper_bound(kInvisible.begin(), kInvisible.end(), c,
                                         [](char32_t value, const Range& r) { return value < r.first; });
    return range != kInvisible.begin() && c <= std::prev(range)->last;
}

// Each input byte becomes at most four output bytes. A stray byte or a one-byte control becomes
// \xNN; a two-, three- or four-byte character becomes at most 6, 6 or 10 bytes.
std::string escapeControlBytes(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto appendHex = [&out](std::uint32_t value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
            out.push_back(kHex[(value >> shift) & 0xF]);
        }
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t consumed = 0;
        std::size_t length = utf8CharLength(text, pos, consumed);
        if (length == 0) {
            // A stray byte: a reader that takes it for Latin-1 would see a
            // line break in 0x85, so no byte outside a character passes.
            out += "\\x";
            appendHex(static_cast<unsigned char>(text[pos]), 2);
            pos += 1;
            continue;
        }
        // Told by the whole character, never by a byte 0x80-0x9F, which sits
        // inside every Cyrillic letter.
        const char32_t c = decodeUtf8At(text, pos, length);
        if (length == 1 && isControlOrLineBreak(c)) {
            out += "\\x";
            appendHex(c, 2);
        } else if (isControlOrLineBreak(c) || isInvisibleCharacter(c)) {
            out += c <= 0xFFFF ? "\\u" : "\\U";
            appendHex(c, c <= 0xFFFF ? 4 : 8);
        } else {
            out.append(text, pos, length);
        }
        pos += length;
    }
    return out;
}

// The limit counts raw bytes before escaping, so the returned text can be up to four times that
// long. Text within the limit is not copied before escaping.
std::string loggableText(std::string_view text, std::size_t maxBytes) {
    return escapeControlBytes(text.size() > maxBytes ? utf8SafePrefix(text, maxBytes) : text);
}

// Only the unreserved characters A-Z, a-z, 0-9, '-', '.', '_' and '~' pass unchanged. Every other
// byte becomes %XX in upper case, for example a space as %20 and '/' as %2F, so no separator of a
// query survives.
std::string percentEncode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// Two digits per byte, high nibble first; an empty span gives an empty string.
std::string hexUpper(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Returns -1 for anything that is not a hex digit, which callers must check before using the
// value.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A negative precision is treated as 0. Example: formatFixed(3.14159, 2) gives "3.14". If to_chars
// reports an error, the result is empty.
std::string formatFixed(double value, int precision) {
    if (precision < 0) {
        precision = 0;
    }
    // Large enough for the longest fixed form of any finite double.
    std::string buf(330 + static_cast<std::size_t>(precision), '\0');
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, precision);
    if (res.ec != std::errc()) {
        return {};
    }
    buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
    return buf;
}

// strtod_l skips leading white space. Text after the number is not examined. No digits read, or
// ERANGE from an out-of-range value, gives nullopt.
std::optional<double> parseDoubleC(std::string_view text) {
    const std::string copy(text);  // strtod needs a terminated text
    const char* begin = copy.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(begin, &end, cLocale());
    if (end == begin || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

// Leading white space and one sign are accepted, and text after the digits is ignored. No digits
// at all gives nullopt.
std::optional<std::int64_t> parseInt64(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate as a negative number so INT64_MIN is representable.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t acc = 0;
    bool anyDigit = false;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        anyDigit = true;
        const int digit = text[i] - '0';
        // Refuses the step when acc * 10 - digit would fall below INT64_MIN. The overflow flag
        // stays set while the loop reads the remaining digits.
        if (acc < (kMin + digit) / 10) {
            overflow = true;
        } else {
            acc = acc * 10 - digit;
        }
    }
    if (!anyDigit || overflow) {
        return std::nullopt;
    }
    if (!negative) {
        // "9223372036854775808" reaches INT64_MIN exactly, but its positive value does not fit, so
        // only "-9223372036854775808" is accepted.
        if (acc == kMin) {
            return std::nullopt;
        }
        return -acc;
    }
    return acc;
}

// Parsed at 64 bits first, so a value too large for 64 bits and one only outside the 32-bit range
// are both refused.
std::optional<std::int32_t> parseInt32(std::string_view text) {
    const std::optional<std::int64_t> value = parseInt64(text);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

}  // namespace velk::core
