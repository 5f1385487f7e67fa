/*
 * Turns request bodies into typed fields and results into JSON answers. A route hands read_members
 * a table of keys and target pointers; the body is decoded once, and each matching member is
 * written straight to its target by the reader for that target's type. Answers go the other way,
 * through the to_json overloads and the respond functions. A refusal's status is derived from the
 * wording of its message, so that wording is part of the contract.
 */
#include "server/bodies.h"

#include "core/base/strings.h"
#include "platform/json/json_writer.h"
#include "platform/json/record_reader.h"

namespace quillmesh::server {

namespace json = platform::json;

std::string to_json(const DenyErr& body) {
    json::Writer w;
    w.begin_object().member("ok", body.ok).member("error", body.error).end_object();
    return w.take();
}

std::string to_json(const MsgResp& body) {
    json::Writer w;
    w.begin_object().member("ok", body.ok).member("message", body.message).end_object();
    return w.take();
}

std::string to_json(const CmdResp& body) {
    json::Writer w;
    w.begin_object().member("ok", body.ok).member("message", body.message).key("data");
    w.begin_object();
    for (const auto& [k, v] : body.data) w.member(k, v);
    w.end_object().end_object();
    return w.take();
}

Result<json::Value> parse_body_object(std::string_view text) {
    json::ParseOptions options;
    options.lone_surrogate_error = true;
    auto doc = json::parse(text, options);
    if (doc && !doc->is_object()) return Result<json::Value>::failure("not a JSON object");
    return doc;
}

// On a number or boolean the field keeps its former value, since only the accepted kinds assign
// it.
Status read_text_value(const json::Value& v, std::string& field) {
    switch (v.kind) {
        case json::Kind::String:
            field = v.text;
            break;
        case json::Kind::Null:
            field.clear();
            break;
        case json::Kind::Object:
        case json::Kind::Array:
            field = std::string(v.raw());
            break;
        case json::Kind::Number:
        case json::Kind::Bool:
            return Error{std::string("Expected string, but got ") + json::json_kind_name(v.kind),
                         0};
    }
    return ok_status();
}

namespace {

// One member's value at [p, end) into its target.
bool read_member(const json::RecordDoc& d, size_t p, size_t end, const MemberTarget& target,
                 const json::ParseOptions& options, BodyKeys keys, json::JsonDecodeError& err) {
    // std::visit picks the overload by the pointer type held in the target. A new alternative in
    // MemberTarget needs its own overload here, or this stops compiling.
    struct Visit {
        const json::RecordDoc& d;
        size_t p, end;
        const json::ParseOptions& options;
        BodyKeys keys;
        json::JsonDecodeError& err;
        bool operator()(std::string* out) const { return json::read_text(d, p, end, *out, err); }
        bool operator()(bool* out) const { return json::read_bool(d, p, end, *out, err); }
        bool operator()(std::int32_t* out) const { return json::read_int32(d, p, end, *out, err); }
        bool operator()(std::vector<std::string>* out) const {
            return json::read_string_list(d, p, end, *out, err);
        }
        bool operator()(TextMap* out) const {
            if (d.kind_at(p) == json::Kind::Null) {
                out->clear();
                return true;
            }
            // Entries are stored as they are met, so when a later one is not a string the map
            // keeps those before it.
            auto entry = [&](const std::string& key, size_t v, size_t vend) {
                if (d.kind_at(v) != json::Kind::String) {
                    err = d.expected(v, vend, "string");
                    return false;
                }
                (*out)[key] = d.decode_string(v, vend);
                return true;
            };
            return json::read_object(d, p, end, err, entry, keys == BodyKeys::decoded);
        }
        bool operator()(json::Value* out) const {
            json::Kind k = d.kind_at(p);
            if (k == json::Kind::Null) {
                *out = json::Value{};
                // A default Value is replaced by one of kind Object, so the command that reads it
                // sees an empty object and needs no separate case for null.
                out->kind = json::Kind::Object;
                return true;
            }
            if (k != json::Kind::Object) {
                err = d.expected(p, end, "object");
                return false;
            }
            // The document passed the parser already, so its part does too.
            auto value = json::parse(d.text().substr(p, end - p), options);
            if (!value) return false;
            *out = std::move(*value);
            return true;
        }
    };
    return std::visit(Visit{d, p, end, options, keys, err}, target);
}

}  // namespace

// Targets are written while the body is being read. When a later member fails, the earlier ones
// have already changed, so a caller should drop the whole record on an error.
Status read_members(std::string_view body, const BodyMembers& members,
                    const json::ParseOptions& options, BodyKeys keys) {
    auto read = [&](const json::RecordDoc& d, size_t p, size_t end, bool&,
                    json::JsonDecodeError& err) {
        if (d.kind_at(p) != json::Kind::Object) {
            err = d.expected(p, end, "object");
            return false;
        }
        auto member = [&](std::string_view key, size_t v, size_t vend) {
            // The search goes on after a match, so two table rows with the same key are both
            // filled from the one member. A key that matches no row falls through to true and is
            // skipped.
            for (const auto& [name, target] : members)
                if (key == name && !read_member(d, v, vend, target, options, keys, err))
                    return false;
            return true;
        };
        if (keys == BodyKeys::decoded) return json::read_object(d, p, end, err, member, true);
        return d.each_member(p, member);
    };
    auto decoded = json::decode(body, "", false, read, options);
    if (!decoded.ok()) return Error{decoded.error.message, 0};
    return ok_status();
}

CmdResp cmd_resp_from(const core::CommandResult& result) {
    return CmdResp{result.ok, result.message, result.data};
}

// The first matching test wins, so the order matters. "invalid host header" gives 400 because its
// test comes before the general "invalid", which would give 422; "invalid origin" gives 403 for
// the same reason. Matching is by substring and ignores ASCII case. A message with none of these
// words gives 403.
int deny_status(std::string_view message) {
    const std::string lower = core::base::to_lower_ascii(message);
    auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (has("invalid host")) return 400;
    if (has("bad request")) return 400;
    if (has("unauthorized")) return 401;
    if (has("forbidden") || has("origin") || has("cross-site")) return 403;
    if (has("not found")) return 404;
    if (has("conflict")) return 409;
    if (has("too many") || has("max concurrent")) return 429;
    if (has("unprocessable") || has("invalid")) return 422;
    return 403;
}

void respond_deny(Ctx& ctx, std::string_view message) {
    respond_error(ctx, deny_status(message), message);
}

void respond_cmd(Ctx& ctx, const CmdResp& body) {
    ctx.send_json(to_json(body));
}

void respond_cmd(Ctx& ctx, const core::CommandResult& result) {
    respond_cmd(ctx, cmd_resp_from(result));
}

// The status is set before the body goes out through send_json.
void respond_error(Ctx& ctx, int status, std::string_view message) {
    ctx.set_status(status);
    ctx.send_json(to_json(DenyErr{false, std::string(message)}));
}

}  // namespace quillmesh::server
