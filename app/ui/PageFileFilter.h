#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk::ui {

// A file filter a page asked for ("XML (*.xml);;Text (*.txt)"), split into
// what the file dialog may show where. The page's words appear only quoted,
// under the page's name; Qt's type box gets the file patterns alone, so
// nothing the page wrote can read as the agent's own line there.
struct PageFileFilter {
    // Most characters of the page's words kept; a longer text keeps its start
    // and its end around "…".
    static constexpr std::size_t kMaxTextChars = 4096;
    // A pattern is one file name with wildcards or with an extension, of
    // these many characters at most: ASCII letters, digits and "*?._-", with
    // a "*", a "?" or a dot inside.
    static constexpr std::size_t kMaxPatternChars = 32;
    static constexpr std::size_t kMaxPatternsPerChoice = 8;
    static constexpr std::size_t kMaxChoices = 8;

    // The page's words as one line of visible text, valid UTF-8: line breaks
    // and other controls are blanks, direction controls and other invisible
    // format characters are gone, runs of blanks are one.
    std::string text;
    // The type box's entries, one per entry of the page's filter that holds
    // a pattern: its patterns joined by blanks ("*.xml *.XML"). Empty when
    // the filter names no usable pattern.
    std::vector<std::string> choices;
};

// Reads a filter as Qt's file dialog would: entries apart at ";;" or a line
// break, an entry's patterns in the parentheses that end it (else the entry
// itself), apart at blanks. Patterns that are not plain file patterns are
// left out; so are repeats. Any input, linear time; never throws.
PageFileFilter readPageFileFilter(std::string_view filter);

}  // namespace velk::ui
