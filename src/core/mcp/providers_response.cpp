/*
 * Gathers the state of every known provider into one response and writes it as JSON. The builder
 * first makes sure there is provider data under the root, then joins four sources for each id:
 * registry entry, template, user configuration and process environment. The overload without
 * arguments only resolves the root and the configuration path. A failed build still gives a full
 * response with a message and no providers, so mcp_providers_json needs no separate error form.
 */
#include "core/mcp/providers_response.h"

#include <cstdlib>

#include "core/base/data_root.h"
#include "core/base/paths.h"
#include "core/mcp/command.h"
#include "core/mcp/config.h"
#include "core/mcp/store.h"
#include "core/mcp/text_util.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::mcp {

McpProvidersResponse build_mcp_providers_response(std::string_view root,
                                                  const std::string& config_path) {
    McpProvidersResponse r;
    // Set before the early returns, so a failed response also tells which configuration file was
    // meant.
    r.config_path = config_path;
    if (root.empty()) {
        r.message = "Cannot locate quillmesh directory";
        return r;
    }
    std::string templates = mcp_templates_dir(root);
    // Either directory is enough to list providers; only the lack of both is an error, although
    // the message names just the templates one.
    if (!base::data_is_dir(root, templates) && !base::data_is_dir(root, mcp_registry_dir(root))) {
        r.message = "MCP templates directory not found: " + templates;
        return r;
    }
    r.ok = true;
    // A configuration that cannot be read or decoded does not fail the response: the providers are
    // still listed, as not configured.
    McpConfig config = load_mcp_config(config_path);
    for (const auto& id : list_known_mcp_providers(root)) {
        McpProviderInfo p;
        p.id = id;
        auto meta = load_registry_meta(root, id);
        p.display_name = meta ? meta->display_name : id;
        if (meta) p.package = meta->package;
        McpTemplateFacts tmpl = mcp_template_facts(root, id);
        // The registry's list wins when it has names, and the template's is only a fallback. The
        // two are not merged here, whereas doctor_of checks both.
        p.required_env = meta && !meta->env.empty() ? meta->env : tmpl.env_vars;
        for (const auto& name : p.required_env)
            if (!env_is_set(name)) p.missing_env.push_back(name);
        if (const McpProviderCfg* entry = config.providers.find(id)) {
            // Configured means that an entry exists, so a provider can be configured and yet not
            // enabled.
            p.configured = true;
            p.enabled = entry->enabled;
        }
        p.template_available = base::data_is_file(
            root, base::path_join(base::path_join(templates, id), "config.template.json"));
        const std::string& sha = tmpl.sha;
        p.template_sha = sha.substr(0, 8);
        std::string pin = mcp_pinned_sha(id);
        p.template_is_pinned = !pin.empty();
        // Compares the full digest, not the eight digits shown. Without a pin both flags are
        // false, and a pinned provider whose template is missing or changed is pinned but does not
        // match.
        p.template_matches_pin = !pin.empty() && sha == pin;
        r.providers.push_back(std::move(p));
    }
    return r;
}

// When no data root is found, resolve_mcp_root gives "", which the other overload answers with its
// "Cannot locate" message.
McpProvidersResponse build_mcp_providers_response() {
    return build_mcp_providers_response(resolve_mcp_root(), default_mcp_config_path());
}

std::string mcp_providers_json(const McpProvidersResponse& response) {
    platform::json::Writer w(platform::json::WriteOptions{});
    w.begin_object();
    w.member("ok", response.ok);
    w.member("message", response.message);
    w.member("config_path", response.config_path);
    w.key("providers").begin_array();
    for (const auto& p : response.providers) {
        w.begin_object();
        w.member("id", p.id);
        w.member("display_name", p.display_name);
        w.member("package", p.package);
        // The key has to be written directly before its array value, because the list is passed to
        // value and not to member.
        w.key("required_env");
        w.value(p.required_env);
        w.key("missing_env");
        w.value(p.missing_env);
        w.member("configured", p.configured);
        w.member("enabled", p.enabled);
        w.member("template_available", p.template_available);
        w.member("template_sha", p.template_sha);
        w.member("template_is_pinned", p.template_is_pinned);
        w.member("template_matches_pin", p.template_matches_pin);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace quillmesh::core::mcp
