#include "server/routes/sub_route.h"

#include "core/base/paths.h"
#include "core/base/workspace_root.h"
#include "platform/json/json_value.h"
#include "platform/text/trim.h"
#include "server/roots.h"

namespace quillmesh::server {

void respond_sub_error(Ctx& ctx, const SubRouteError& error) {
    respond_error(ctx, error.status, error.message);
}

void respond_sub_error(Ctx& ctx, const Error& error) {
    respond_error(ctx, 400, error.message);
}

SubRouteError bad_field(std::string_view field) {
    return SubRouteError{400, "invalid " + std::string(field)};
}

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
    return core::base::find_workspace_root().value_or(core::base::current_dir());
}

SubRouteResult<std::string> serve_memory_workspace(const Ctx& ctx, const std::string& body_value) {
    std::string candidate = body_value;
    if (candidate.empty()) candidate = ctx.query_value("workspace").value_or("");
    std::string fallback;
    if (candidate.empty()) fallback = default_request_workspace();
    auto workspace = resolve_body_workspace("workspace", candidate, fallback);
    if (workspace && workspace->empty()) return SubRouteError{404, "workspace not found"};
    return workspace;
}

SubRouteCheck decode_sub_body(std::string_view body, const BodyMemberReader& read) {
    const std::string text = platform::text::trim(body);
    if (text.empty()) return std::nullopt;
    if (text.front() != '{') return SubRouteError{400, "request body must be a JSON object"};
    if (!read(text).ok()) return SubRouteError{400, "invalid JSON body"};
    return std::nullopt;
}

SubRouteCheck decode_sub_body(std::string_view body, const TextMembers& members) {
    return decode_sub_body(body, [&](std::string_view object_text) {
        return read_text_members(
            object_text, members,
            platform::json::ParseOptions{.lone_surrogate_error = true, .raw_control_chars = true});
    });
}

}  // namespace quillmesh::server
