/*
 * Helpers that the HTTP handlers use to answer with JSON and to read JSON request bodies. Every
 * reply they write carries the UTF-8 JSON content type. A body that does not parse becomes an
 * empty object, so a later member lookup simply finds nothing.
 */
#include "server/ApiAnswers.h"

#include <optional>
#include <utility>

namespace velk::server {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

}  // namespace

void sendJson(httplib::Response& res, int status, const core::json& value) {
    std::string body = core::dumpCompact(value);
    res.status = status;
    res.set_content(body, kJsonType);
}

void sendCompactJson(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, kJsonType);
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    const core::json value = {{"error", message}};
    res.status = status;
    // The replace handler puts U+FFFD where the message holds invalid UTF-8 instead of throwing.
    res.set_content(value.dump(-1, ' ', false, core::json::error_handler_t::replace), kJsonType);
}

core::json parseJsonBody(const httplib::Request& req) {
    std::optional<core::json> value = core::tryParseExternalJson(req.body);
    if (!value) {
        return core::json::object();
    }
    // Moved, never copied: copying a JSON value recurses once per level.
    return std::move(*value);
}

std::optional<std::string> textMember(const core::json& body, const char* name) {
    if (!body.is_object()) {
        return std::nullopt;
    }
    const auto member = body.find(name);
    // An absent member reads as empty text, the same as "". Only a non-object body or a non-string
    // member gives nullopt.
    if (member == body.end()) {
        return std::string();
    }
    if (!member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

std::string notTextError(const core::json& body, const char* name) {
    return body.is_object() ? std::string(name) + " must be a string" : "request body must be a JSON object";
}

std::string requesterOf(const httplib::Request& req) {
    // Origin wins whenever the header is present, even if empty; otherwise Referer, or empty text
    // when neither came.
    return req.has_header("Origin") ? req.get_header_value("Origin") : req.get_header_value("Referer");
}

}  // namespace velk::server
