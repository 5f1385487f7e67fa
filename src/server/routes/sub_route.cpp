/*
 * Holds the steps that routes share before they do their work: admitting a request, decoding its
 * body, settling the workspace and checking fields. The check functions return an empty optional
 * to go on, or a SubRouteError that the caller hands to respond_sub_error. area_request_refused
 * differs in that it sends the refusal itself and returns true, so its caller has only to return.
 * A workspace named in the body can be settled only after decode_sub_body has filled the record.
 */
#include "server/routes/sub_route.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <span>
#include <utility>

#include "core/base/constants.h"
#include "core/base/ident.h"
#include "core/base/paths.h"
#include "core/base/workspace_root.h"
#include "platform/json/json_value.h"
#include "platform/json/record_reader.h"
#include "platform/text/trim.h"
#include "server/guard.h"
#include "server/roots.h"

namespace quillmesh::server {

void respond_sub_error(Ctx& ctx, const SubRouteError& error) {
    respond_error(ctx, error.status, error.message);
}

// This overload answers 400 whatever the message says; a refusal that needs another status has to
// be a SubRouteError.
void respond_sub_error(Ctx& ctx, const Error& error) {
    respond_error(ctx, 400, error.message);
}

SubRouteError bad_field(std::string_view field) {
    return SubRouteError{400, "invalid " + std::string(field)};
}

// The limit counts bytes, not characters, and is inclusive: with max_bytes 5, five bytes pass and
// six do not. An empty value passes.
SubRouteCheck check_text(std::string_view field, std::string_view value, std::size_t max_bytes) {
    if (value.size() > max_bytes || value.find('\0') != std::string_view::npos)
        return bad_field(field);
    return std::nullopt;
}

SubRouteCheck check_single_line(std::string_view field, std::string_view value,
                                std::size_t max_bytes) {
    if (auto refused = check_text(field, value, max_bytes)) return refused;
    if (value.find_first_of("\n\r") != std::string_view::npos) return bad_field(field);
    return std::nullopt;
}

// The fallback is returned unchecked, so it must come from the server and not from the request.
// For a given value the text is judged first (400), then whether it is a directory (404), then the
// allowed roots (403). The search for ".." is plain text, so "/w/a..b" is refused as well. An
// accepted value is returned as written.
SubRouteResult<std::string> resolve_body_workspace(std::string_view field, const std::string& value,
                                                   const std::string& fallback) {
    if (value.empty()) return fallback;
    const std::string name(field);
    if (value.find("..") != std::string::npos || value.find('%') != std::string::npos ||
        value.find('\0') != std::string::npos)
        return SubRouteError{400, "invalid " + name + " path"};
    if (!core::base::is_directory(value)) return SubRouteError{404, name + " not found: " + value};
    if (!is_allowed_workspace(value)) return SubRouteError{403, name + " outside allowed roots"};
    return value;
}

std::string default_request_workspace() {
    if (auto root = core::base::find_workspace_root()) return *root;
    return core::base::current_dir();
}

// The body's workspace wins over the query's, and the default is worked out only when both are
// empty.
SubRouteResult<std::string> serve_memory_workspace(const Ctx& ctx, const std::string& body_value) {
    std::string candidate = body_value;
    if (candidate.empty()) candidate = ctx.query_value("workspace").value_or("");
    std::string fallback;
    if (candidate.empty()) fallback = default_request_workspace();
    auto workspace = resolve_body_workspace("workspace", candidate, fallback);
    // A non-empty candidate comes back as itself or as an error, so an empty result means that the
    // default was empty too.
    if (workspace && workspace->empty()) return SubRouteError{404, "workspace not found"};
    return workspace;
}

// An empty or blank body is accepted without calling `read`, so the caller's record must already
// hold its defaults.
SubRouteCheck decode_sub_body(std::string_view body, const BodyMemberReader& read) {
    const std::string text = platform::text::trim(body);
    if (text.empty()) return std::nullopt;
    if (text.front() != '{') return SubRouteError{400, "request body must be a JSON object"};
    // The reader's own message is dropped here: a status request with exit_code true is answered
    // "invalid JSON body", not "exit_code must be a number".
    if (!read(text).ok()) return SubRouteError{400, "invalid JSON body"};
    return std::nullopt;
}

SubRouteCheck decode_sub_body(std::string_view body, const BodyMembers& members) {
    return decode_sub_body(body, [&](std::string_view object_text) {
        return read_members(
            object_text, members,
            platform::json::ParseOptions{.lone_surrogate_error = true, .raw_control_chars = true});
    });
}

namespace {

bool holds(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// "<prefix><names>" for the keys that `listed` does not hold, each once, in body order.
SubRouteCheck refuse_unlisted(const std::vector<std::string>& keys,
                              const std::vector<std::string>& listed, std::string_view prefix) {
    // Keys a, b, a, c against a list holding b give "a, c" after the prefix.
    std::vector<std::string> unknown;
    for (const auto& key : keys)
        if (!holds(listed, key) && !holds(unknown, key)) unknown.push_back(key);
    if (unknown.empty()) return std::nullopt;
    std::string message(prefix);
    for (size_t i = 0; i < unknown.size(); ++i) message += (i ? ", " : "") + unknown[i];
    return SubRouteError{400, message};
}

// The keys of a body's object by the body rules (an empty body holds none), as written or
// decoded; none for a body that no route's reader takes, whose refusal is the reader's. Read
// from the checked text in place: no tree of the body is built.
std::optional<std::vector<std::string>> lenient_body_keys(std::string_view body, BodyKeys keys) {
    namespace json = platform::json;
    std::vector<std::string> out;
    const std::string text = platform::text::trim(body);
    if (text.empty()) return out;
    // No value and an empty list mean different things to check_body_members: the first ends its
    // checks, the second is still held to the required names.
    if (text.front() != '{') return std::nullopt;
    auto read = [&](const json::RecordDoc& d, size_t p, size_t end, bool&,
                    json::JsonDecodeError& err) {
        auto key = [&](std::string_view name, size_t, size_t) {
            out.emplace_back(name);
            return true;
        };
        return json::read_object(d, p, end, err, key, keys == BodyKeys::decoded);
    };
    // As lenient as the most lenient reader of a body.
    const json::ParseOptions options{.lone_surrogate_error = true, .raw_control_chars = true};
    if (!json::decode(text, "", false, read, options).ok()) return std::nullopt;
    return out;
}

}  // namespace

// The names are gathered inside the reader so that decode_sub_body applies its usual rules first:
// a malformed body is refused as such, while an empty body and {} both pass.
SubRouteCheck check_no_body_members(std::string_view body) {
    std::vector<std::string> names;
    auto refused = decode_sub_body(body, [&](std::string_view text) -> Status {
        auto doc = parse_body_object(text);
        if (!doc) return doc.error();
        for (const auto& m : doc->members) names.push_back(m.key);
        return ok_status();
    });
    if (refused) return refused;
    // With nothing listed, every key counts as unlisted.
    return refuse_unlisted(names, {}, "request body takes no members: ");
}

// `query` is a map and keeps one value for a name, so names given more than once have to arrive
// separately in `repeated`. Members the route does not read are refused only when `write` is set;
// otherwise they are ignored, even when repeated.
SubRouteCheck check_query_members(const std::map<std::string, std::string>& query,
                                  const std::vector<std::string>& repeated,
                                  const std::vector<std::string>& read, bool write) {
    if (write) {
        std::vector<std::string> names;
        for (const auto& [name, value] : query) names.push_back(name);
        if (auto refused = refuse_unlisted(names, read, "query member not read by this route: "))
            return refused;
    }
    std::vector<std::string> twice;
    for (const auto& name : repeated)
        if (holds(read, name)) twice.push_back(name);
    // The empty list makes refuse_unlisted report all of `twice`, each name once.
    if (!twice.empty()) return refuse_unlisted(twice, {}, "query member given twice: ");
    // serve_memory_workspace takes an empty value for an absent one and would go on to the
    // default, so "workspace=" is refused here instead.
    if (auto it = query.find("workspace");
        it != query.end() && it->second.empty() && holds(read, "workspace"))
        return SubRouteError{400, "invalid workspace path"};
    return std::nullopt;
}

// Only names are looked at, so a required member whose value is null counts as given. Unknown
// members are reported before missing ones: with `a` required and alone allowed, {"c":1} gives
// "unknown member: c" and {} gives "a is required".
SubRouteCheck check_body_members(std::string_view body, const std::vector<std::string>& members,
                                 const std::vector<std::string>& required, BodyKeys keys) {
    const auto found = lenient_body_keys(body, keys);
    // The body is left for the route's own reader to refuse, which keeps that error message in one
    // place.
    if (!found) return std::nullopt;
    if (auto unknown = refuse_unlisted(*found, members, "unknown member: ")) return unknown;
    for (const auto& name : required)
        if (!holds(*found, name)) return SubRouteError{400, name + " is required"};
    return std::nullopt;
}

namespace {

bool listed(std::span<const std::string_view> verbs, std::string_view verb) {
    return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

}  // namespace

bool alnum_or(std::string_view text, std::string_view extra) {
    // isalnum is undefined for negative values, which a plain char may hold for non-ASCII bytes,
    // hence the cast. Empty text passes, so callers that need content must test for it.
    return std::all_of(text.begin(), text.end(), [extra](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               extra.find(c) != std::string_view::npos;
    });
}

// Decides which subcommands area_request_refused lets through on GET. Area and verb are matched as
// a pair: memory/get is a read, project/get is not.
bool is_read_subcommand(std::string_view area, std::string_view verb) {
    using namespace std::string_view_literals;
    // The size must follow the list: an extra entry without raising it does not compile, and too
    // large a size leaves pairs of empty names at the end.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> reads = {{
        {"skills"sv, "list"sv},
        {"mcp"sv, "list"sv},
        {"mcp"sv, "health"sv},
        {"mcp"sv, "doctor"sv},
        {"plugin"sv, "list"sv},
        {"workspace"sv, "list"sv},
        {"workspace"sv, "info"sv},
        {"memory"sv, "list"sv},
        {"memory"sv, "show"sv},
        {"memory"sv, "search"sv},
        {"memory"sv, "todo"sv},
        {"memory"sv, "get"sv},
        {"memory"sv, "inject"sv},
        {"project"sv, "list"sv},
        {"project"sv, "info"sv},
    }};
    return std::find(reads.begin(), reads.end(), std::pair{area, verb}) != reads.end();
}

SubRouteCheck check_sub(std::string_view area, std::string_view verb) {
    // The contract's subcommands of each area command.
    struct AreaVerbs {
        std::string_view area;
        std::vector<std::string_view> verbs;
    };
    // Built once, on the first call, and shared by later ones.
    static const std::vector<AreaVerbs> allowlist = {
#include "server/area_subcommands.inc"
    };
    for (const auto& entry : allowlist)
        if (entry.area == area && listed(entry.verbs, verb)) return std::nullopt;
    return SubRouteError{404, "unknown " + std::string(area) + " subcommand: " + std::string(verb)};
}

// The order decides the answer: remote access first, then the method, the subcommand and the body
// size. GET skills/foo is therefore a 405, since foo is not a listed read, while POST skills/foo
// gets as far as check_sub and its 404.
bool area_request_refused(App& app, Ctx& ctx, std::string_view area, const std::string& verb,
                          bool runs_programs_on_get) {
    const bool get = ctx.method == Method::GET;
    // && binds tighter than ?:, so the cross-site test applies only to a GET that runs programs.
    auto refusal = get && runs_programs_on_get ? deny_if_remote_or_cross_site(app, ctx)
                                               : deny_if_remote(app, ctx);
    if (refusal) {
        respond_deny(ctx, *refusal);
        return true;
    }
    if (get && !is_read_subcommand(area, verb)) {
        respond_error(ctx, 405,
                      "method not allowed: use POST for " + std::string(area) + "/" + verb);
        return true;
    }
    if (auto unknown = check_sub(area, verb)) {
        respond_sub_error(ctx, *unknown);
        return true;
    }
    // The server stopped reading it: no verdict on its text is possible.
    if (ctx.body_too_large) {
        respond_sub_error(ctx, SubRouteError{400, "invalid JSON body"});
        return true;
    }
    return false;
}

// The senses are opposite: the core check is true for a good value, while here a held value is the
// refusal.
SubRouteCheck check_ident(std::string_view field, std::string_view value) {
    if (core::base::check_ident(value)) return std::nullopt;
    return bad_field(field);
}

// An empty ref passes as not given, which also keeps front() off an empty view. "feature/x-1.2"
// passes; "a..b", which git reads as a range, and "-x", which has the form of an option, do not.
SubRouteCheck check_git_ref(std::string_view field, std::string_view value) {
    if (value.empty()) return std::nullopt;
    if (value.size() > 200 || value.front() == '-' || value.front() == '/' ||
        value.find("..") != std::string_view::npos || !alnum_or(value, "_-./"))
        return bad_field(field);
    return std::nullopt;
}

SubRouteCheck check_slug(std::string_view field, std::string_view value) {
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) return check_ident(field, value);
    const auto owner = value.substr(0, slash);
    const auto name = value.substr(slash + 1);
    // "a/b/c" splits at the first slash into "a" and "b/c", and the second slash refuses it; "/b"
    // and "a/" fail on the empty half.
    if (owner.empty() || name.empty() || name.find('/') != std::string_view::npos)
        return bad_field(field);
    if (auto bad = check_ident(field, owner)) return bad;
    return check_ident(field, name);
}

SubRouteCheck check_path_ref(std::string_view field, std::string_view value) {
    if (value.empty()) return std::nullopt;
    if (value.size() > 1024 || value.find("..") != std::string_view::npos ||
        value.find('%') != std::string_view::npos || value.find('\0') != std::string_view::npos ||
        value.find('\\') != std::string_view::npos || value.front() == '-' || value.front() == '~')
        return bad_field(field);
    // A relative path has passed on its text alone: it is not looked up on disk, and whoever uses
    // it decides what it is relative to.
    if (value.front() != '/') return std::nullopt;
    const std::string path(value);
    std::error_code ec;
    // With `ec` a failed lookup does not throw but returns false, so a path that cannot be
    // examined is answered 404.
    if (!std::filesystem::exists(path, ec))
        return SubRouteError{404, std::string(field) + " not found: " + path};
    if (!is_under_allowed_roots(path))
        return SubRouteError{403, std::string(field) + " outside allowed roots"};
    return std::nullopt;
}

// The status hangs on the wording: a message that loses "not found" turns from 404 to 400.
void work_catalog_error(Ctx& ctx, std::string_view message) {
    const bool missing = message.find("not found") != std::string_view::npos;
    respond_error(ctx, missing ? 404 : 400, message);
}

}  // namespace quillmesh::server
