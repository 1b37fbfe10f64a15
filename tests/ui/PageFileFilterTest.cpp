// A page's file filter, read as hostile text: its words become one line of
// visible text, and only plain file patterns are taken from it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TextUtils.h"
#include "ui/PageFileFilter.h"

namespace velk::ui {
namespace {

using Choices = std::vector<std::string>;

// Builds count entries joined by ";;", entry i being "T<i>" with the one pattern "*.e<i>"; for
// count 3 it gives "T0 (*.e0);;T1 (*.e1);;T2 (*.e2)".
std::string manyEntries(int count) {
    std::string filter;
    for (int i = 0; i < count; ++i) {
        filter +=
            (i == 0 ? "" : ";;") + std::string("T") + std::to_string(i) + " (*.e" + std::to_string(i) + ")";
    }
    return filter;
}

// Builds a single entry whose parentheses hold count patterns separated by blanks; for count 2 it
// gives "Много (*.p0 *.p1)".
std::string manyPatterns(int count) {
    std::string filter = "Много (";
    for (int i = 0; i < count; ++i) {
        filter += (i == 0 ? "" : " ") + std::string("*.p") + std::to_string(i);
    }
    return filter + ")";
}

// Each case gives a raw filter, the one line of text expected back and the expected choices. There
// is one choice per entry that keeps at least one pattern, holding the kept patterns of that
// entry. An entry left with no pattern adds nothing, and a repeated pattern or group shows up only
// once.
TEST(PageFileFilterTest, TheWordsAreOneVisibleLineAndTheChoicesThePatternsAlone) {
    struct Case {
        const char* name;
        std::string filter;
        std::string text;
        Choices choices;
    };
    const std::vector<Case> cases = {
        {"one entry", "XML (*.xml)", "XML (*.xml)", {"*.xml"}},
        {"entries and patterns",
         "XML (*.xml *.XML);;Текст (*.txt)",
         "XML (*.xml *.XML);;Текст (*.txt)",
         {"*.xml *.XML", "*.txt"}},
        {"patterns without words", "*.xml *.txt", "*.xml *.txt", {"*.xml *.txt"}},
        {"right-to-left override",
         "\u202Egro.arn.latrop//:sptth :летивяаЗ (*.xml)",
         "gro.arn.latrop//:sptth :летивяаЗ (*.xml)",
         {"*.xml"}},
        {"every direction control",
         "\u200EA\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u061C (*.a)",
         "A (*.a)",
         {"*.a"}},
        {"line break adds an entry of words",
         "XML (*.xml)\nЗаявител: https://portal.nra.bg",
         "XML (*.xml) Заявител: https://portal.nra.bg",
         {"*.xml"}},
        {"every kind of line break",
         "A (*.a)\r\nB (*.b)\u2028C (*.c)\u0085D (*.d)\u2029E (*.e)\vF (*.f)",
         "A (*.a) B (*.b) C (*.c) D (*.d) E (*.e) F (*.f)",
         {"*.a", "*.b", "*.c", "*.d", "*.e", "*.f"}},
        {"tabs", "XML\t(*.xml\t*.txt)", "XML (*.xml *.txt)", {"*.xml *.txt"}},
        {"NUL and escape", std::string("XML\0\x1B[2J (*.xml)", 16), "XML [2J (*.xml)", {"*.xml"}},
        {"invisible characters go, a pattern holding one is left out",
         "За\u200Bяв\u00ADител (*.x\u200Dml *.a)",
         "Заявител (*.xml *.a)",
         {"*.a"}},
        {"tag characters", "A\U000E0041\U000E007F (*.a)", "A (*.a)", {"*.a"}},
        {"broken UTF-8", "\xFF\xC0 (*.xml)", "\xEF\xBF\xBD\xEF\xBF\xBD (*.xml)", {"*.xml"}},
        {"words only", "Заявител: https://portal.nra.bg", "Заявител: https://portal.nra.bg", {}},
        {"patterns that are words or addresses",
         "X (*.xml Заявител: https://portal.nra.bg <b>*.x</b> *.x;y ../../*.z *.a/b *.[ch] *:* %2e* Agent)",
         "X (*.xml Заявител: https://portal.nra.bg <b>*.x</b> *.x;y ../../*.z *.a/b *.[ch] *:* %2e* Agent)",
         {"*.xml"}},
        {"a whole file name", "Обр. 6 (NRA62007.TXT)", "Обр. 6 (NRA62007.TXT)", {"NRA62007.TXT"}},
        {"names without an extension, or only one",
         "A (Agent README .profile NRA62007. *.txt)",
         "A (Agent README .profile NRA62007. *.txt)",
         {"*.txt"}},
        {"pattern length",
         "A (*." + std::string(30, 'x') + " *." + std::string(31, 'y') + ")",
         "A (*." + std::string(30, 'x') + " *." + std::string(31, 'y') + ")",
         {"*." + std::string(30, 'x')}},
        {"repeats", "A (*.xml *.xml);;B (*.xml);; ;;C ()", "A (*.xml *.xml);;B (*.xml);; ;;C ()", {"*.xml"}},
        {"blanks around", "  \t(*.a)  \n ", "(*.a)", {"*.a"}},
        {"empty", "", "", {}},
    };
    for (const Case& c : cases) {
        // All cases share the same two expectations, so the trace names the case that failed.
        SCOPED_TRACE(c.name);
        // Each case reads its filter once; text and choices come from that same read.
        const PageFileFilter read = readPageFileFilter(c.filter);
        EXPECT_EQ(read.text, c.text);
        EXPECT_EQ(read.choices, c.choices);
    }
}

TEST(PageFileFilterTest, HugeFiltersStayBounded) {
    // Very long words keep their start and the patterns at their end.
    const PageFileFilter longWords = readPageFileFilter(std::string(100'000, 'a') + " (*.xml)");
    EXPECT_EQ(longWords.choices, Choices{"*.xml"});
    EXPECT_LE(longWords.text.size(), PageFileFilter::kMaxTextChars + 2);
    EXPECT_EQ(longWords.text.substr(0, 3), "aaa");
    EXPECT_EQ(longWords.text.substr(longWords.text.size() - 7), "(*.xml)");
    // The cut is marked by U+2026 (UTF-8 bytes E2 80 A6) between the kept start and the kept end.
    EXPECT_NE(longWords.text.find("\xE2\x80\xA6"), std::string::npos);

    // Cut between whole characters, whatever their size.
    const PageFileFilter wide = readPageFileFilter(std::string(30'000, 'a') + "\U0001F600\u0436");
    EXPECT_TRUE(core::isValidUtf8(wide.text));

    const PageFileFilter entries = readPageFileFilter(manyEntries(1000));
    // With 1000 entries only the first kMaxChoices choices are kept, in order; the last being
    // "*.e7" ties this test to a cap of eight.
    ASSERT_EQ(entries.choices.size(), PageFileFilter::kMaxChoices);
    EXPECT_EQ(entries.choices.front(), "*.e0");
    EXPECT_EQ(entries.choices.back(), "*.e7");

    // The same cap holds inside one entry: of 1000 patterns only the first eight are kept, joined
    // by single blanks into one choice.
    const PageFileFilter patterns = readPageFileFilter(manyPatterns(1000));
    EXPECT_EQ(patterns.choices, Choices{"*.p0 *.p1 *.p2 *.p3 *.p4 *.p5 *.p6 *.p7"});
}

}  // namespace
}  // namespace velk::ui
