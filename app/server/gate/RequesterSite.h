#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::server {

// The site a requester's text (a request's Origin, else its Referer) names,
// as the key under which a declined page is held back: one page must not
// escape by asking from its many subdomains or page addresses.
//
// - A web address keys on its scheme and registrable domain (the public
//   suffix list): "https://a.portal.example.com:8443/x?y" and
//   "https://example.com" share "https://example.com". Port, user part,
//   path, query and fragment play no part; the host is compared in lower
//   case and without a trailing dot.
// - A host that is itself a public suffix, an IP address (v4, or v6 in
//   brackets) and localhost (with its subdomains) key on the host itself.
// - The empty text (no Origin nor Referer) keys as itself; so does "null",
//   the Origin of sandboxed frames and local files.
// - Every other text, one no browser sends, shares one key: a program that
//   varies it gets no new key by doing so.
//
// Reads at most the address's first few hundred bytes; never throws.
std::string requesterSite(std::string_view requester);

// The requester as a log line names it: a web address (a Referer, say)
// reduced to its origin, "scheme://host[:port]" as written, without user
// part, path, query or fragment, which may hold what the user typed into the
// page. Any other text is returned as it is, without surrounding white
// space. Never throws; the caller bounds and escapes the text.
std::string requesterOrigin(std::string_view requester);

// The requester as a person reads it wherever the agent names it (its
// dialogs, the main window, the tray's messages): its origin as above, cut to
// maxBytes without splitting a character, with every control, line break,
// invisible character and stray byte escaped as the log escapes it
// (core::loggableText). Two requesters that differ only by a character
// nobody sees, a zero-width space or a direction mark in a host, so read
// differently, and as their log lines name them. Empty for an empty
// requester. Never throws but for memory.
std::string requesterShownText(std::string_view requester, std::size_t maxBytes);

}  // namespace velk::server
