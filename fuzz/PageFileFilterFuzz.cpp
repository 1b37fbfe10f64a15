// A page's file filter on its way into the file dialog: whatever the page
// sends, its words come out as one line of visible, valid UTF-8 of bounded
// size, and the type box gets a bounded number of plain file patterns that
// read back as themselves.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "common/TextUtils.h"
#include "ui/PageFileFilter.h"

using velk::ui::PageFileFilter;
using velk::ui::readPageFileFilter;

namespace {

// The characters of well-formed UTF-8.
std::vector<char32_t> characters(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t i = 1; i < length; ++i) {
            c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
        }
        out.push_back(c);
        pos += length;
    }
    return out;
}

// What no widget may show of a page: controls, line breaks, and the
// invisible characters that turn the direction of text or hide in it.
bool hidesOrBreaks(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x00AD || c == 0x061C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

bool isPattern(std::string_view pattern) {
    return !pattern.empty() && pattern.size() <= PageFileFilter::kMaxPatternChars &&
           std::all_of(pattern.begin(), pattern.end(),
                       [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') ||
                                  std::string_view("*?._-").find(c) != std::string_view::npos;
                       }) &&
           (pattern.find_first_of("*?") != std::string_view::npos ||
            pattern.find('.', 1) < pattern.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view filter(reinterpret_cast<const char*>(data), size);

    VELK_FUZZ_NO_THROW({
        const PageFileFilter read = readPageFileFilter(filter);

        VELK_FUZZ_CHECK(velk::core::isValidUtf8(read.text));
        const std::vector<char32_t> shown = characters(read.text);
        VELK_FUZZ_CHECK(shown.size() <= PageFileFilter::kMaxTextChars);
        VELK_FUZZ_CHECK(std::none_of(shown.begin(), shown.end(), hidesOrBreaks));
        VELK_FUZZ_CHECK(read.text.empty() || (read.text.front() != ' ' && read.text.back() != ' '));
        VELK_FUZZ_CHECK(read.text.find("  ") == std::string::npos);
        // The line is what it shows: read again, it stays as it is.
        VELK_FUZZ_CHECK(readPageFileFilter(read.text).text == read.text);

        VELK_FUZZ_CHECK(read.choices.size() <= PageFileFilter::kMaxChoices);
        for (std::size_t i = 0; i < read.choices.size(); ++i) {
            const std::string& choice = read.choices[i];
            VELK_FUZZ_CHECK(std::count(read.choices.begin(), read.choices.end(), choice) == 1);
            std::vector<std::string_view> patterns;
            for (std::size_t start = 0; start <= choice.size();) {
                const std::size_t end = std::min(choice.find(' ', start), choice.size());
                patterns.push_back(std::string_view(choice).substr(start, end - start));
                start = end + 1;
            }
            VELK_FUZZ_CHECK(patterns.size() <= PageFileFilter::kMaxPatternsPerChoice);
            for (const std::string_view pattern : patterns) {
                VELK_FUZZ_CHECK(isPattern(pattern));
                VELK_FUZZ_CHECK(std::count(patterns.begin(), patterns.end(), pattern) == 1);
            }
            // An entry of patterns alone is offered as it stands.
            VELK_FUZZ_CHECK(readPageFileFilter(choice).choices == std::vector<std::string>{choice});
        }
    });
    return 0;
}
