/*
 * Decodes JSON text into the MCP records. Each public function gives platform::json::decode a
 * starting record and one of the readers below, and the config readers nest: read_config picks out
 * the provider map, read_map walks it, and read_entry fills one record. A reader checks for an
 * object first, describes a wrong kind in the shared err and returns false, which travels back up
 * through the enclosing callbacks. The record readers accept a member whose name they do not know
 * and store nothing for it.
 */
#include "core/mcp/record_reader.h"

namespace quillmesh::core::mcp {

namespace {

using platform::json::Kind;
using platform::json::RecordDoc;

constexpr std::string_view prefix = "Data: ";

// Fills cfg in place, so a field whose member is absent keeps its earlier value; both uses start
// from a default record.
bool read_entry(const RecordDoc& d, size_t p, size_t end, McpProviderCfg& cfg,
                JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        if (key == "enabled") {
            if (d.kind_at(v) != Kind::Bool) {
                err = d.expected(v, vend, "boolean");
                return false;
            }
            // The kind is known to be Bool here, so the first byte decides: "true" starts with t,
            // "false" does not.
            cfg.enabled = d.text()[v] == 't';
            return true;
        }
        if (key == "required_env")
            return platform::json::read_string_list(d, v, vend, cfg.required_env, err);
        if (key == "validated_at")
            return platform::json::read_text(d, v, vend, cfg.validated_at, err);
        return true;
    });
}

bool read_map(const RecordDoc& d, size_t p, size_t end, McpProviderMap& map, JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        // A fresh record for each member keeps one provider's settings out of the next.
        McpProviderCfg cfg;
        // The map changes only after the whole entry has been read; a bad entry is not added,
        // though those before it already are.
        if (!read_entry(d, v, vend, cfg, err)) return false;
        map.set(std::string(key), std::move(cfg));
        return true;
    });
}

bool read_template(const RecordDoc& d, size_t p, size_t end, McpTemplateJson& t,
                   JsonDecodeError& err) {
    using platform::json::read_string_list;
    using platform::json::read_string_map;
    using platform::json::read_text;
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        // Each field's reader gets err itself, so its result can serve directly as the callback's
        // result.
        if (key == "name") return read_text(d, v, vend, t.name, err);
        if (key == "command") return read_text(d, v, vend, t.command, err);
        if (key == "args") return read_string_list(d, v, vend, t.args, err);
        if (key == "env") return read_string_map(d, v, vend, t.env, err);
        if (key == "transport") return read_text(d, v, vend, t.transport, err);
        if (key == "url") return read_text(d, v, vend, t.url, err);
        if (key == "headers") return read_string_map(d, v, vend, t.headers, err);
        if (key == "auth") return read_text(d, v, vend, t.auth, err);
        return true;
    });
}

bool read_config(const RecordDoc& d, size_t p, size_t end, McpConfig& cfg, JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        if (key != "providers") return true;
        return read_map(d, v, vend, cfg.providers, err);
    });
}

}  // namespace

Decoded<McpTemplateJson> read_mcp_template(std::string_view text) {
    return platform::json::decode(text, prefix, McpTemplateJson{}, read_template);
}

Decoded<McpConfig> read_mcp_config_text(std::string_view text) {
    return platform::json::decode(text, prefix, McpConfig{}, read_config);
}

Decoded<McpProviderMap> read_provider_map(std::string_view text, McpProviderMap into) {
    return platform::json::decode(text, prefix, std::move(into), read_map);
}

Decoded<McpProviderCfg> read_provider_entry(std::string_view text) {
    return platform::json::decode(text, prefix, McpProviderCfg{}, read_entry);
}

}  // namespace quillmesh::core::mcp
