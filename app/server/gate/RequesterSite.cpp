#include "server/gate/RequesterSite.h"

#include <libpsl.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "common/TextUtils.h"

namespace velk::server {

namespace {

// The one key of every text that is not a web address or "null"; no address
// keys so, as those all hold "://".
constexpr std::string_view kUnreadable = "(unreadable)";
// Longer schemes and authorities than these are not sent by a browser.
constexpr std::size_t kMaxSchemeBytes = 32;
constexpr std::size_t kMaxAuthorityBytes = 512;
// A DNS name, its trailing dot left off.
constexpr std::size_t kMaxHostBytes = 253;

bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAsciiHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The scheme in lower case, empty when the text does not start with one.
std::string schemeOf(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > kMaxSchemeBytes || !isAsciiAlpha(text[0])) {
        return {};
    }
    for (char c : text.substr(0, colon)) {
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
            return {};
        }
    }
    return core::asciiLower(text.substr(0, colon));
}

// A bracketed IPv6 address in lower case, empty when it is none.
std::string ipv6Host(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') {
        return {};
    }
    for (char c : host.substr(1, host.size() - 2)) {
        if (!isAsciiHexDigit(c) && c != ':' && c != '.') {
            return {};
        }
    }
    return core::asciiLower(host);
}

// Whether the address parser of a browser reads this host as an IPv4
// address: its last label is a number (decimal, or hexadecimal after 0x).
bool isIpv4(std::string_view host) {
    const std::size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.size() > 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        last.remove_prefix(2);
        return std::all_of(last.begin(), last.end(), isAsciiHexDigit);
    }
    return !last.empty() && std::all_of(last.begin(), last.end(), isAsciiDigit);
}

struct PslText {
    void operator()(char* text) const { psl_free_string(text); }
};

// One pass of libpsl's lower case and Unicode normalisation (NFKC) over
// UTF-8, ASCII letters lowered after it too; empty when it fails.
std::string pslLower(const std::string& text) {
    char* lowered = nullptr;
    if (psl_str_to_utf8lower(text.c_str(), "utf-8", nullptr, &lowered) != PSL_SUCCESS || lowered == nullptr) {
        return {};
    }
    const std::unique_ptr<char, PslText> owned(lowered);
    return core::asciiLower(owned.get());
}

// The host in lower case as the public suffix list is written (ASCII, or
// normalised UTF-8 for an international name not in its ASCII form); empty
// when it holds what no host name holds.
std::string normalHost(std::string_view host) {
    std::string text = core::asciiLower(host);
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        // The conversion would make U+FFFD of bytes that are no UTF-8.
        if (!core::isValidUtf8(text)) {
            return {};
        }
        // The normalisation may bring capitals of its own ("𝐙" becomes
        // "Z"): lowered again until nothing changes, so a key reads as
        // itself.
        for (int pass = 0;; ++pass) {
            std::string next = pslLower(text);
            if (next.empty()) {
                return {};
            }
            if (next == text) {
                break;
            }
            if (pass == 2) {
                return {};  // never settles
            }
            text = std::move(next);
        }
    }
    // Checked after the normalisation, which may make dots and other signs
    // of compatibility characters. Empty labels name no host DNS could find.
    const bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || isAsciiAlpha(c) || isAsciiDigit(c) || c == '-' ||
               c == '.' || c == '_';
    });
    if (!allowed || text.empty() || text.size() > kMaxHostBytes || text.front() == '.' ||
        text.back() == '.' || text.find("..") != std::string::npos) {
        return {};
    }
    return text;
}

// The site of a host already in lower case.
std::string siteOfHost(const std::string& host) {
    if (isIpv4(host)) {
        return host;
    }
    // Every name under localhost is this machine.
    if (host == "localhost" || host.ends_with(".localhost")) {
        return "localhost";
    }
    const char* registrable = psl_registrable_domain(psl_builtin(), host.c_str());
    return registrable != nullptr ? std::string(registrable) : host;
}

// The site of a web address, empty when the text is none.
std::string siteOfAddress(std::string_view text) {
    const std::string scheme = schemeOf(text);
    if (scheme.empty() || text.substr(scheme.size(), 3) != "://") {
        return {};
    }
    text.remove_prefix(scheme.size() + 3);
    // A browser reads a backslash as a slash in a web address.
    const std::size_t end = std::min(text.find_first_of("/?#\\"), text.size());
    if (end > kMaxAuthorityBytes) {
        return {};
    }
    std::string_view authority = text.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string site;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return {};
        }
        site = ipv6Host(authority.substr(0, close + 1));
        authority.remove_prefix(close + 1);
    } else {
        const std::size_t colon = std::min(authority.find(':'), authority.size());
        std::string_view host = authority.substr(0, colon);
        authority.remove_prefix(colon);
        if (host.ends_with('.')) {
            host.remove_suffix(1);
        }
        // Bounded before the normalisation too, which then works on little.
        if (host.size() > kMaxHostBytes) {
            return {};
        }
        const std::string lower = normalHost(host);
        site = lower.empty() ? std::string() : siteOfHost(lower);
    }
    // What is left is the port, if any.
    if (site.empty() ||
        (!authority.empty() &&
         (authority.front() != ':' || !std::all_of(authority.begin() + 1, authority.end(), isAsciiDigit)))) {
        return {};
    }
    return scheme + "://" + site;
}

}  // namespace

std::string requesterOrigin(std::string_view requester) {
    requester = core::trimView(requester);
    const std::string scheme = schemeOf(requester);
    if (scheme.empty() || requester.substr(scheme.size(), 3) != "://") {
        return std::string(requester);
    }
    std::string_view authority = requester.substr(scheme.size() + 3);
    authority = authority.substr(0, std::min(authority.find_first_of("/?#\\"), authority.size()));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    return std::string(requester.substr(0, scheme.size())) + "://" + std::string(authority);
}

std::string requesterShownText(std::string_view requester, std::size_t maxBytes) {
    return core::loggableText(requesterOrigin(requester), maxBytes);
}

std::string requesterSite(std::string_view requester) {
    requester = core::trimView(requester);
    if (requester.empty() || requester == "null") {
        return std::string(requester);
    }
    std::string site = siteOfAddress(requester);
    return site.empty() ? std::string(kUnreadable) : site;
}

}  // namespace velk::server
