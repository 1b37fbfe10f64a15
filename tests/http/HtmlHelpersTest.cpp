#include "infrastructure/http/HtmlHelpers.h"

#include <gtest/gtest.h>

namespace velk::core::infra::http {
namespace {

using Strings = std::vector<std::string>;

TEST(BulgarianMonthName, NamesOneToTwelveOnly) {
    EXPECT_EQ(bulgarianMonthName(1), "Януари");
    EXPECT_EQ(bulgarianMonthName(5), "Май");
    EXPECT_EQ(bulgarianMonthName(12), "Декември");
    EXPECT_EQ(bulgarianMonthName(0), "");
    EXPECT_EQ(bulgarianMonthName(13), "");
    EXPECT_EQ(bulgarianMonthName(-1), "");
}

TEST(DecodeHtmlEntities, SixEntitiesInTheirOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a&nbsp;b", "a b"},
        {"&lt;b&gt; &quot;x&quot; &apos;y&apos; &amp;", "<b> \"x\" 'y' &"},
        // One pass per entity, continuing after each replacement.
        {"a&amp;amp;b", "a&amp;b"},
        // &amp; comes after &nbsp; and before the rest.
        {"&amp;nbsp;", "&nbsp;"},
        {"&amp;quot;", "\""},
        {"&amp;lt;", "<"},
        // Nothing else is decoded.
        {"&#65; &#x41; &copy; &NBSP;", "&#65; &#x41; &copy; &NBSP;"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(decodeHtmlEntities(in), out) << in;
    }
}

TEST(HtmlTableRows, OnlyRowsWithOnmouseoverInTheirOpeningTag) {
    const std::string page =
        "<table><tr><td>header</td></tr>"
        "<tr class=\"x\"><td>plain</td></tr>"
        "<tr onmouseover=\"hi(this)\"><td>1</td></tr>\n"
        "<TR\n class=r OnMouseOver=\"hi(this)\"><TD>2</TD></TR>"
        "<tr onmouseover><td>3</td></tr>"
        "<tronmouseover><td>not a row</td></tr>"
        "</table>";
    EXPECT_EQ(htmlTableRows(page), (Strings{"<td>1</td>", "<TD>2</TD>", "<td>3</td>"}));
}

TEST(HtmlTableRows, RowEndsAtTheFirstClosingTag) {
    EXPECT_EQ(htmlTableRows("<tr onmouseover=x><td><table><tr><td>in</td></tr></table></td></tr>"),
              (Strings{"<td><table><tr><td>in</td>"}));
    EXPECT_EQ(htmlTableRows("<tr onmouseover=x><td>unclosed"), Strings{});
    EXPECT_EQ(htmlTableRows("<tr onmouseover=x"), Strings{});
    EXPECT_EQ(htmlTableRows(""), Strings{});
}

TEST(HtmlTableCells, EveryTdCellIncludingEmptyOnes) {
    EXPECT_EQ(htmlTableCells("<th>h</th><td>a</td><TD class=\"n\"></TD><td> <b>c</b>&amp; </td>"),
              (Strings{"a", "", " <b>c</b>&amp; "}));
    EXPECT_EQ(htmlTableCells("<td>open"), Strings{});
}

TEST(HtmlHelpers, MegabytePageWithHugeRowsIsScanned) {
    // Rows of tens of kilobytes overflow a recursive regex engine's stack.
    const std::string cell = "<td>" + std::string(40000, 'x') + "</td>";
    std::string page;
    std::size_t rows = 0;
    while (page.size() < 1'000'000) {
        page += "<tr onmouseover=\"h()\">" + cell + cell + "</tr>\n";
        ++rows;
    }
    const Strings found = htmlTableRows(page);
    ASSERT_EQ(found.size(), rows);
    EXPECT_EQ(htmlTableCells(found.back()).size(), 2u);
    EXPECT_EQ(htmlToText(found.front()).size(), 2 * 40000 + 1);
}

TEST(HtmlToText, OneTrimmedLineOfText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"<td>a</td>\n<td>b</td>", "a b"},
        {"  <b>Входящ</b>&nbsp;номер:\t<i>42</i> ", "Входящ номер: 42"},
        // Entities are decoded after the tags went, so an escaped tag shows.
        {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
        {"<!-- note --><!DOCTYPE html>x", "x"},
        {"a <> b", "a <> b"},
        {"a<<b>c", "a c"},
        {"a < b", "a < b"},
        // A no-break space is not white space.
        {"a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"<br/> \r\n\v\f ", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(htmlToText(in), out) << in;
    }
}

TEST(HtmlVisibleText, DropsCommentsScriptsAndStyles) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p class=\"error\">ok</p>", "ok"},
        {"a<script>window.onerror = f;</script>b", "a b"},
        {"a<SCRIPT type=\"x\">if (a<b) err();</Script >b", "a b"},
        {"a<style>.error { color: red }</style>b", "a b"},
        {"a<!-- error > here -->b", "a b"},
        {"a<script>never closed", "a"},
        {"a<!-- never closed", "a"},
        // Only those element names: <scripts> and <styled> are other tags.
        {"<scripts>a</scripts><styled>b</styled>", "a b"},
        {"a<script>x</scripts>y</script>b", "a b"},
        {"a <> b", "a <> b"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(htmlVisibleText(in), out) << in;
    }
}

// A tag's name runs to white space, '/', '>' or the end, as a browser reads
// it, so a '<' inside a name opens nothing: "<style<style>" is one start tag
// named "style<style", and what follows it is shown. What is left has nothing
// more to drop: no piece dropped leaves a blank that ends a name before it.
TEST(HtmlWithoutHiddenParts, AMalformedNameIsOneTagAndStrippingTwiceChangesNothing) {
    struct Case {
        std::string page;
        std::string kept;   // what a browser keeps: its markup and text, the hidden parts gone
        std::string shown;  // htmlVisibleText
    };
    const std::vector<Case> cases = {
        {"<style<style>.error{}</style>b", "<style<style>.error{}</style>b", ".error{} b"},
        {"<style<!---->x", "<style<!---->x", "x"},
        {"a<style<!-- note -->b", "a<style<!-- note -->b", "a b"},
        {"<SCRIPT<script>f()</script>b", "<SCRIPT<script>f()</script>b", "f() b"},
        {"<script<script>var x;", "<script<script>var x;", "var x;"},
        {"<p>ok</p><style<>", "<p>ok</p><style<>", "ok"},
        {"</style<!---->x", "</style<!---->x", "x"},
        // A real element after a malformed name is still dropped.
        {"<b<style x>a</b<style><style>.error{}</style>b", "<b<style x>a</b<style> b", "a b"},
        // A '<' that starts no name is text, and the blank of a piece dropped
        // after it makes no tag of it.
        {"<<!---->style>x", "< style>x", "x"},
        {"a<<script>x</script>style>b", "a< style>b", "a b"},
        // A name that ends where a real element begins.
        {"<style <!---->x", " ", ""},
        {"<style/<script>x</script>y", " ", ""},
    };
    for (const Case& c : cases) {
        const std::string once = htmlWithoutHiddenParts(c.page);
        EXPECT_EQ(once, c.kept) << c.page;
        EXPECT_EQ(htmlWithoutHiddenParts(once), once) << c.page;
        EXPECT_EQ(htmlVisibleText(c.page), c.shown) << c.page;
    }
}

}  // namespace
}  // namespace velk::core::infra::http
