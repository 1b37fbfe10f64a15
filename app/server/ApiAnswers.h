#pragma once

#include <optional>
#include <string>

#include <httplib.h>

#include "common/JsonUtils.h"

namespace velk::server {

// The local API's answers: compact JSON, keys in ascending byte order, raw
// UTF-8, "application/json; charset=utf-8".

// Throws the JSON library's type error for text that is not valid UTF-8; the
// response is left untouched then.
void sendJson(httplib::Response& res, int status, const core::json& value);

// Text that dumpCompact wrote, sent as it is: the bytes sendJson would send
// for the value it holds, without reading it back first.
void sendCompactJson(httplib::Response& res, int status, const std::string& text);

// {"error": message}. Error texts may quote what the caller sent, so bytes
// that are not UTF-8 are replaced (U+FFFD) rather than failing the answer.
void sendError(httplib::Response& res, int status, const std::string& message);

// The body as JSON; an empty object when it does not parse (also when it is
// empty or nests deeper than the bounded reader allows). A body that parses to
// something else than an object comes back as it is.
core::json parseJsonBody(const httplib::Request& req);

// The body member as text, empty when absent. Nothing when the body is no
// object or the member is of another type (null included): what the caller
// sent is not what the route reads, which is answered 400.
std::optional<std::string> textMember(const core::json& body, const char* name);

// The 400 text for a member textMember could not read, for a route without
// a text of its own: the body is no object, or the member no string.
std::string notTextError(const core::json& body, const char* name);

// Who asks for a dialog, as the user is shown it: the Origin whenever it is
// sent (even empty), else the Referer, else the empty text.
std::string requesterOf(const httplib::Request& req);

}  // namespace velk::server
