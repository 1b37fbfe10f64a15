#pragma once

#include <cstdio>
#include <string>

namespace velk::test {

// The i-th site of a page that makes up a new one for each request, as any
// page can at no cost: a subdomain of a free private suffix, each its own
// site.
inline std::string pagesDevSite(int i) {
    return "https://a" + std::to_string(i) + ".pages.dev";
}

// The same as an IPv6 address, with port when one is given.
inline std::string ipv6Site(int i, int port = 0) {
    char text[64];
    if (port > 0) {
        std::snprintf(text, sizeof text, "http://[2001:db8::%x]:%d", static_cast<unsigned>(i), port);
    } else {
        std::snprintf(text, sizeof text, "http://[2001:db8::%x]", static_cast<unsigned>(i));
    }
    return text;
}

}  // namespace velk::test
