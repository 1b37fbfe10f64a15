#include "server/gate/RequesterSite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::server {
namespace {

// Requesters whose texts differ but that are one page to the user's hold.
TEST(RequesterSite, OnePageSharesOneKeyWhereverItAsksFrom) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;  // each keys as the first
    };
    const std::vector<Case> cases = {
        {"subdomains of a registrable domain",
         {"https://app.example.com", "https://example.com", "https://a.b.c.example.com",
          "https://x1.example.com:8443", "https://user:pw@deep.x2.example.com"}},
        {"page addresses (a Referer) and their origin",
         {"https://portal.nra.bg", "https://portal.nra.bg/declarations?id=5#top", "https://nra.bg/",
          "https://www.nra.bg?q", "https://nra.bg#f", "https://nra.bg\\x"}},
        {"a country's second level", {"https://shop.co.uk", "https://www.shop.co.uk/cart"}},
        {"a private suffix", {"https://mine.github.io", "https://docs.mine.github.io/a"}},
        {"case and a trailing dot",
         {"https://example.com", "HTTPS://WWW.Example.COM./", "https://example.com."}},
        {"compatibility forms of the letters", {"https://example.com", "https://www.ＥＸＡＭＰＬＥ.com"}},
        {"an international name", {"https://сайт.рф", "https://www.САЙТ.рф/страница"}},
        {"an IPv4 address and its ports", {"http://192.168.1.10", "http://192.168.1.10:8080/x"}},
        {"an IPv6 address", {"http://[::1]", "http://[::1]:5123/page", "http://[::1]/"}},
        {"localhost and its names",
         {"http://localhost", "http://localhost:3000/", "http://app.localhost:8000"}},
        {"a host that is itself a public suffix", {"https://github.io", "https://github.io/x"}},
        {"blanks around the text", {"https://example.com", " https://www.example.com\t"}},
        {"texts no browser sends",
         {"(unreadable)", "garbage", "Null", "about:blank", "https://", "https://exa mple.com",
          "https://example.com:port", "https://[::1", "file:///etc/passwd", "https://exa%2Fmple.com",
          "http://loc.localhost29...b99", "https://a／b.com", "https://\xff\xfe.com",
          std::string("https://") + std::string(600, 'a') + ".com"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = requesterSite(c.texts.front());
        for (const std::string& text : c.texts) {
            EXPECT_EQ(requesterSite(text), key) << text;
        }
    }
}

// What each kind of requester keys on: these keys must all differ.
TEST(RequesterSite, DistinctSitesKeepDistinctKeys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://portal.nra.bg/x", "https://nra.bg"},
        {"https://nra.bg.evil.example", "https://evil.example"},
        {"https://nap.bg@other.example/", "https://other.example"},
        {"http://example.com", "http://example.com"},
        {"https://a.github.io", "https://a.github.io"},
        {"https://com", "https://com"},
        {"http://192.168.1.10:8080", "http://192.168.1.10"},
        {"http://10.0.0.1", "http://10.0.0.1"},
        {"http://[2001:DB8::1]:80/", "http://[2001:db8::1]"},
        {"http://app.localhost", "http://localhost"},
        {"https://xn--80aswg.xn--p1ai", "https://xn--80aswg.xn--p1ai"},
        {"null", "null"},
        {"", ""},
        {"garbage", "(unreadable)"},
    };
    std::vector<std::string> keys;
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const std::string key = requesterSite(text);
        EXPECT_EQ(key, expected);
        keys.push_back(key);
    }
    // No two of them share a hold.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = i + 1; j < keys.size(); ++j) {
            EXPECT_NE(keys[i], keys[j]) << cases[i].first << " and " << cases[j].first;
        }
    }
}

// A requester as the log names it: a page address keeps only its origin,
// whatever the rest of it held; other texts stay as they are.
TEST(RequesterSite, AnAddressIsLoggedAsItsOrigin) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://portal.nra.bg", "https://portal.nra.bg"},
        {"https://portal.nra.bg/declarations?egn=8001011234&token=abc#top", "https://portal.nra.bg"},
        {"https://Portal.NRA.bg:8443/x", "https://Portal.NRA.bg:8443"},
        {"HTTPS://portal.nra.bg?q=1", "HTTPS://portal.nra.bg"},
        {"https://portal.nra.bg#f", "https://portal.nra.bg"},
        {"https://portal.nra.bg\\path", "https://portal.nra.bg"},
        {"https://user:secret@portal.nra.bg/x", "https://portal.nra.bg"},
        {"https://a@b@portal.nra.bg", "https://portal.nra.bg"},
        {"http://[::1]:5123/page", "http://[::1]:5123"},
        {" https://app.example.com/page\t", "https://app.example.com"},
        {"https://сайт.рф/страница", "https://сайт.рф"},
        {"null", "null"},
        {"", ""},
        {"garbage?with=query", "garbage?with=query"},
        {"about:blank", "about:blank"},
        {"file:///etc/passwd", "file://"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(requesterOrigin(text), expected);
    }
}

// A requester as a person reads it: its origin, cut without splitting a
// character, each character that does not show (or would break the line)
// escaped as the log escapes it, so a host with one reads apart from the
// host without it.
TEST(RequesterSite, TheShownTextEscapesWhatDoesNotShowAsTheLogDoes) {
    struct Case {
        std::string requester;
        std::size_t maxBytes;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"https://app.example.test/x?y", 256, "https://app.example.test"},
        {"https://app.exam\u200Bple.test/x", 256, "https://app.exam\\u200Bple.test"},
        {"https://app.exam\u00ADple.test", 256, "https://app.exam\\u00ADple.test"},
        {"https://\u202Etset.elpmaxe.ppa", 256, "https://\\u202Etset.elpmaxe.ppa"},
        {"a\r\nb\x1B", 256, "a\\x0D\\x0Ab\\x1B"},
        {"https://a\xFF.test", 256, "https://a\\xFF.test"},
        // Cut before it is escaped, never inside a character.
        {"https://абв", 11, "https://а"},
        {"https://a\u200Bb", 11, "https://a"},
        {"https://a\u200Bb", 12, "https://a\\u200B"},
        {"", 256, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requester);
        EXPECT_EQ(requesterShownText(c.requester, c.maxBytes), c.shown);
    }
}

}  // namespace
}  // namespace velk::server
