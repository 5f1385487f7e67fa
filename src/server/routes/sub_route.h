// The request checks that the routes share: the refusal record and its answer, the field
// validators, the workspace a request names, the reader of JSON request bodies, and the
// convention of the area routes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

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
// With the members of a record read by read_members: raw control bytes inside strings are
// kept, an unpaired escaped surrogate fails, nesting deeper than 256 fails.
SubRouteCheck decode_sub_body(std::string_view body, const BodyMembers& members);

// The body of a route that reads none, by the body rules above: an empty object passes; one
// with members is refused with "request body takes no members: " and their names, each once,
// in body order.
SubRouteCheck check_no_body_members(std::string_view body);

// The query of a request against the members its route reads, each refusal naming the
// members in byte order: on a write, one that holds others is refused with "query member not
// read by this route: <names>"; on any method, a member it reads given more than once (its
// names in `repeated`) with "query member given twice: <names>", and a `workspace` it reads
// given empty with "invalid workspace path", as a workspace no directory answers to.
SubRouteCheck check_query_members(const std::map<std::string, std::string>& query,
                                  const std::vector<std::string>& repeated,
                                  const std::vector<std::string>& read, bool write);

// The body of a route whose schema lists its members, by the body rules above: one whose
// object holds a member `members` does not name is refused with "unknown member: " and the
// names of all such, each once, in body order; then the first of `required` (in the order
// given) that no member names with "<member> is required" (an empty body holds none; a member
// sent empty or null is there). Keys are compared as the route's reader compares them. A body
// the rules refuse is left to the route's reader, whose refusal stands.
SubRouteCheck check_body_members(std::string_view body, const std::vector<std::string>& members,
                                 const std::vector<std::string>& required, BodyKeys keys);

// A request record, for any type with `BodyMembers body_members(Req&)`: its member table,
// made for the one record it fills.
template <class Req>
SubRouteResult<Req> decode_sub_body(std::string_view body) {
    Req req{};
    if (auto refused = decode_sub_body(body, body_members(req))) return *refused;
    return req;
}

// The area convention of the `/api/v1/<area>/:sub` routes.

// The verbs that may come by GET: skills list; mcp list, health, doctor; plugin list;
// workspace list, info; memory list, show, search, todo, get, inject; project list, info.
// Some are not on the allowlist, so their GET passes this rule only to meet a 404.
bool is_read_subcommand(std::string_view area, std::string_view verb);
// The verb is on the area's allowlist, byte for byte; else 404 "unknown <area> subcommand:
// <verb>".
SubRouteCheck check_sub(std::string_view area, std::string_view verb);

// The steps of an area request before its body: the guard (with its cross-site and Origin
// checks for every method when `runs_programs_on_get` and the request is a GET), the GET rule
// (405 "method not allowed: use POST for <area>/<verb>"), the allowlist, and a body over the
// server's limit (400 "invalid JSON body"). True when one of them answered.
bool area_request_refused(App& app, Ctx& ctx, std::string_view area, const std::string& verb,
                          bool runs_programs_on_get = false);

// Every byte of `text` a letter or digit, or one of `extra`.
bool alnum_or(std::string_view text, std::string_view extra);

// Field validators: the empty value passes each, and every text failure is bad_field.
// At most 128 bytes of A-Z, a-z, 0-9, "_", "-", "."; no leading "-" or "."; no "..".
SubRouteCheck check_ident(std::string_view field, std::string_view value);
// At most 200 bytes of the identifier bytes and "/"; no leading "-" or "/"; no "..".
SubRouteCheck check_git_ref(std::string_view field, std::string_view value);
// One identifier, or two joined by a single "/".
SubRouteCheck check_slug(std::string_view field, std::string_view value);
// A path to a recipe, pack or artifact: at most 1024 bytes; no "..", "%", NUL or backslash;
// no leading "-" or "~". A relative path passes unlooked at; an absolute one must exist (404
// "<field> not found: <value>") under the allowed roots (403 "<field> outside allowed roots").
SubRouteCheck check_path_ref(std::string_view field, std::string_view value);

// The error answer of the read routes over a work catalogue (loops, swarm runs): 404 when the
// message holds "not found", else 400.
void work_catalog_error(Ctx& ctx, std::string_view message);

}  // namespace quillmesh::server
