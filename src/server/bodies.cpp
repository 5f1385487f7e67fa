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

Status read_text_members(std::string_view body, const TextMembers& members,
                         const json::ParseOptions& options) {
    auto doc = json::parse(body, options);
    if (!doc) return doc.error();
    if (!doc->is_object())
        return Error{std::string("Expected object, but got ") + json::json_kind_name(doc->kind), 0};
    for (const auto& m : doc->members) {
        for (const auto& [key, field] : members) {
            if (m.raw_key != key) continue;
            if (auto read = read_text_value(m.value, *field); !read) return read;
        }
    }
    return ok_status();
}

CmdResp cmd_resp_from(const core::CommandResult& result) {
    return CmdResp{result.ok, result.message, result.data};
}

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

void respond_error(Ctx& ctx, int status, std::string_view message) {
    ctx.set_status(status);
    ctx.send_json(to_json(DenyErr{false, std::string(message)}));
}

}  // namespace quillmesh::server
