// The request checks that the routes share: the refusal record and its answer, the field
// validators, the workspace a request names, and the reader of JSON request bodies.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

// A refusal of a request check, with the status it is answered with. As an error its code is
// 0: the status is no error code.
struct SubRouteError {
    int status = 0;
    std::string message;

    int code() const { return 0; }
    const std::string& msg() const { return message; }
};

template <class T>
using SubRouteResult = Result<T, SubRouteError>;
// None when the check passes.
using SubRouteCheck = std::optional<SubRouteError>;

// A DenyErr at the refusal's own status; any other error is answered 400.
void respond_sub_error(Ctx& ctx, const SubRouteError& error);
void respond_sub_error(Ctx& ctx, const Error& error);

// {400, "invalid <field>"}: the one message of every failed member test.
SubRouteError bad_field(std::string_view field);
// No longer than max_bytes and no NUL byte; the empty value passes.
SubRouteCheck check_text(std::string_view field, std::string_view value, std::size_t max_bytes);
// check_text, then no line feed and no carriage return.
SubRouteCheck check_single_line(std::string_view field, std::string_view value,
                                std::size_t max_bytes);

// The workspace a body member names: the fallback, unchecked, for an empty value; otherwise
// the value unchanged once it holds no "..", "%" or NUL (400), is an existing directory (404)
// and is an allowed workspace (403).
SubRouteResult<std::string> resolve_body_workspace(std::string_view field, const std::string& value,
                                                   const std::string& fallback);

// The workspace root that discovery finds, else the server's working directory ("" when
// neither is known): the default workspace of a request that names none.
std::string default_request_workspace();

// The workspace of a request: the body's value, else the "workspace" query parameter, checked
// by resolve_body_workspace; with neither, the discovered workspace root or else the server's
// working directory. 404 "workspace not found" when that is empty too.
SubRouteResult<std::string> serve_memory_workspace(const Ctx& ctx, const std::string& body_value);

// Reads the members of a request body's JSON object (the trimmed body text); a failure
// refuses the body with "invalid JSON body".
using BodyMemberReader = std::function<Status(std::string_view object_text)>;

// The body rules: trimmed of blanks and bytes 9 to 13; empty leaves every member at its
// default; anything that does not begin with "{" is refused with "request body must be a
// JSON object"; then the reader. Refusals are 400.
SubRouteCheck decode_sub_body(std::string_view body, const BodyMemberReader& read);
// With the text members of a record read by read_text_members: raw control bytes inside
// strings are kept, an unpaired escaped surrogate fails.
SubRouteCheck decode_sub_body(std::string_view body, const TextMembers& members);

// A request record of text members, for any type with `TextMembers text_members(Req&)`.
template <class Req>
SubRouteResult<Req> decode_sub_body(std::string_view body) {
    Req req{};
    if (auto refused = decode_sub_body(body, text_members(req))) return *refused;
    return req;
}

}  // namespace quillmesh::server
