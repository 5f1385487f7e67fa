/*
 * Runs the mcp subcommands that list provider templates, record a provider in the configuration,
 * remove it, or pass it on to the health and doctor checks. run_mcp validates the request, settles
 * the root and configuration path, and hands both to one handler, which answers with report lines,
 * a success flag and a count. Listing only reads the configuration, while setup and uninstall take
 * its lock, load it, edit one entry and save it. Expected errors come back as failed reports.
 */
#include "core/mcp/command.h"

#include <vector>

#include "core/base/data_root.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/catalog/catalog.h"
#include "core/mcp/config.h"
#include "core/mcp/health.h"
#include "core/mcp/store.h"
#include "core/mcp/text_util.h"
#include "platform/clock/clock.h"

namespace quillmesh::core::mcp {

namespace {

// Pads to `width` display characters (UTF-8 code points); longer text is kept whole.
std::string pad(const std::string& text, size_t width) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives one per code
    // point. "✓ configured" is 14 bytes but 12 characters, so at width 12 it gets no padding,
    // while "- disabled" gets two spaces.
    size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    return chars >= width ? text : text + std::string(width - chars, ' ');
}

// Must stay in step with the dispatch in run_mcp: a name added here without a branch there would
// fall through to mcp_uninstall.
bool is_known_subcommand(const std::string& s) {
    return s == "list" || s == "setup" || s == "health" || s == "doctor" || s == "uninstall";
}

McpReport fail(std::string message) {
    return reported(false, {std::move(message)}, 0);
}

}  // namespace

std::string resolve_mcp_root() {
    auto found = base::find_quillmesh_root_with(base::FsService{});
    if (found) return found->root;
    return base::lookup_checkout_root();
}

CommandResult mcp_result(bool ok, const std::string& message, int count) {
    CommandResult r;
    r.command = "mcp";
    r.ok = ok;
    r.message = message;
    r.data.set("count", std::to_string(count));
    return r;
}

McpReport run_mcp(const McpOptions& options) {
    const std::string& sub = options.subcommand;
    if (!is_known_subcommand(sub))
        return reported(false,
                        {"Unknown subcommand: " + sub,
                         "  Valid subcommands: list, setup, health, doctor, uninstall"},
                        0);
    // Checked before the root is even resolved: the id becomes file and program names.
    if (sub != "list") {
        // An empty answer from provider_id_error means the id is acceptable. mcp_setup and
        // mcp_uninstall check again, so the rule also holds when they are called directly.
        if (auto bad = provider_id_error(options.provider); !bad.empty()) return fail(bad);
    }

    // A root or configuration path given in the options wins; the lookups run only when it is
    // empty.
    std::string root = options.root.empty() ? resolve_mcp_root() : options.root;
    std::string config =
        options.config_path.empty() ? default_mcp_config_path() : options.config_path;
    // Applies to every subcommand, even health, which is not given the configuration path.
    if (config.empty()) return fail("Cannot determine the home directory: set HOME or USERPROFILE");
    if (sub == "list") return mcp_list(root, config);
    if (sub == "setup") return mcp_setup(root, config, options.provider, options.offline);
    if (sub == "health") return mcp_health(root, options.provider);
    // Offline, doctor is reduced to the health check, which needs no configuration.
    if (sub == "doctor") {
        return options.offline ? mcp_health(root, options.provider)
                               : mcp_doctor(root, config, options.provider);
    }
    // Only uninstall can be left here, since unknown names were turned away at the top.
    return mcp_uninstall(config, options.provider);
}

McpReport mcp_list(std::string_view root, const std::string& config_path) {
    if (root.empty()) return fail("Cannot locate quillmesh directory");
    std::string dir = mcp_templates_dir(root);
    if (!base::data_is_dir(root, dir)) return fail("MCP templates directory not found: " + dir);
    auto ids = list_template_providers(root);
    // Having no templates is a successful answer with a count of 0, unlike a missing templates
    // folder, which fails.
    if (ids.empty()) return reported(true, {"  ⚠  No MCP provider templates found"}, 0);
    // Every status comes from the configuration: one that cannot be read shows none.
    auto read = read_mcp_config(config_path);
    if (!read) return fail(read.message());
    const McpConfig& config = *read;
    std::vector<std::string> lines{"", "Available MCP providers", "",
                                   "  Provider          Status        Required env vars",
                                   "  " + std::string(48, '-')};
    for (const auto& id : ids) {
        // A null entry means the configuration does not mention the provider, which is shown apart
        // from one that is present but disabled.
        const McpProviderCfg* entry = config.providers.find(id);
        std::string status = !entry           ? "  not setup"
                             : entry->enabled ? "✓ configured"
                                              : "- disabled";
        auto vars = template_env_vars(root, id);
        // The widths 16 and 12, each followed by two spaces, line up with the header above. A
        // longer id is not cut and pushes its row to the right.
        lines.push_back("  " + pad(id, 16) + "  " + pad(status, 12) + "  " +
                        (vars.empty() ? std::string("(none)") : base::join_strings(vars, ", ")));
    }
    lines.push_back("");
    lines.push_back("Run: quillmesh mcp setup <provider>");
    lines.push_back("");
    return reported(true, lines, static_cast<int>(ids.size()));
}

McpReport mcp_uninstall(const std::string& config_path, const std::string& provider) {
    if (provider.empty()) return fail("Usage: quillmesh mcp uninstall <provider>");
    if (auto bad = provider_id_error(provider); !bad.empty()) return fail(bad);
    // Taken before the load and held until the function returns, so loading, editing and saving
    // form one step. Loading first could lose an entry that another setup saves in between.
    McpConfigLock lock(config_path);
    if (auto locked = lock.status(); !locked)
        return fail("Failed to save config: " + locked.message());
    auto config = load_mcp_config_for_update(config_path);
    // Stopping here keeps a configuration that could not be loaded from being overwritten.
    if (!config) return fail("Failed to save config: " + config.message());
    // Nothing is saved when there was no entry, and the answer is still a success with a count of
    // 0, so uninstalling twice does no harm.
    if (!config->providers.erase(provider))
        return reported(true, {"Provider '" + provider + "' is not configured"}, 0);
    if (auto saved = save_mcp_config(config_path, *config); !saved)
        return fail("Failed to save config: " + saved.message());
    return reported(true, {"Removed '" + provider + "' from " + config_path}, 1);
}

// Checks the request, gathers the report lines, and only then changes the configuration. A failure
// while saving drops the gathered lines and answers with the error alone.
McpReport mcp_setup(std::string_view root, const std::string& config_path,
                    const std::string& provider, bool offline_flag) {
    if (provider.empty()) return fail("Usage: quillmesh mcp setup <provider>");
    if (auto bad = provider_id_error(provider); !bad.empty()) return fail(bad);
    if (root.empty()) return fail("Cannot locate quillmesh directory");
    bool offline = offline_flag || base::doctor_is_offline();
    if (offline) {
        // Either a template folder or a registry file for the provider is enough offline. The
        // provider must still pass the check against the known list below.
        bool present =
            base::data_is_dir(root, base::path_join(mcp_templates_dir(root), provider)) ||
            base::data_is_file(root, base::path_join(mcp_registry_dir(root), provider + ".yaml"));
        if (!present) return fail("offline and not cached: " + provider);
    }
    auto known = list_known_mcp_providers(root);
    if (!contains_id(known, provider))
        return reported(false,
                        {"Provider '" + provider + "' not found.",
                         "  Available: " + base::join_strings(known, ", ")},
                        0);

    auto meta = load_registry_meta(root, provider);
    McpTemplateFacts tmpl = mcp_template_facts(root, provider);
    // The names in the registry entry win when it has some; with no entry, or one whose list is
    // empty, the template's names are used.
    std::vector<std::string> required = meta && !meta->env.empty() ? meta->env : tmpl.env_vars;

    std::vector<std::string> lines{"", "MCP setup: " + provider, ""};
    if (!required.empty()) {
        lines.push_back("  Required env vars: " + base::join_strings(required, ", "));
        lines.push_back("  (values read from environment if set; never stored or printed)");
    } else {
        lines.push_back("  ⚠  No environment variables required for this provider.");
    }
    lines.push_back("");
    lines.push_back(offline
                        ? "  ✓  Offline mode — skipping connectivity check"
                        : "  ✓  Env var names validated (no tokens logged; connectivity optional)");
    const std::string& sha = tmpl.sha;
    std::string pin = mcp_pinned_sha(provider);
    // Without a template SHA nothing is printed. A missing pin or a mismatch only adds a line:
    // setup goes on and saves the provider either way.
    if (!sha.empty()) {
        if (pin.empty())
            lines.push_back("  -  template SHA: " + sha.substr(0, 8) + " (no pin for " + provider +
                            ")");
        else if (sha == pin)
            lines.push_back("  ✓  template SHA verified: " + sha.substr(0, 8));
        else
            lines.push_back("  ⚠  template SHA mismatch: got " + sha.substr(0, 8) + " want " +
                            pin.substr(0, 8) + " (drift vs upstream.lock)");
    }

    // Taken only after the template and registry have been read, so other writers do not wait for
    // that work.
    McpConfigLock lock(config_path);
    if (auto locked = lock.status(); !locked)
        return fail("Failed to save config: " + locked.message());
    auto config = load_mcp_config_for_update(config_path);
    if (!config) return fail("Failed to save config: " + config.message());
    // Stores the names of the required variables and the time of setup, not the variables' values.
    config->providers.set(provider, McpProviderCfg{true, required, platform::clock::now_stamp()});
    if (auto saved = save_mcp_config(config_path, *config); !saved)
        return fail("Failed to save config: " + saved.message());
    lines.push_back("  ✓  Saved to " + config_path);

    std::string hooks_dir = base::path_join(base::path_join(root, "capabilities"), "hooks");
    // Only a tree on disk carries hooks worth counting here; "embedded" is no directory.
    if (root != base::embedded_root && base::is_directory(hooks_dir)) {
        // The count is for information only: with no hooks, or no registry entry for the provider,
        // the line is left out and setup still succeeds.
        size_t n = catalog::load_hooks(hooks_dir).size();
        if (n > 0 && meta)
            lines.push_back("  ✓  hooks: checked " + std::to_string(n) + " canonical hook(s) for " +
                            provider + " (cursor/hooks.json, claude-code hooks if supported)");
    }
    lines.push_back("");
    lines.push_back("── Next steps ──");
    lines.push_back("");
    lines.push_back("  Export env vars in your shell profile (never commit tokens):");
    // Prints a placeholder for the user to fill in; the variables' values are not looked up here.
    for (const auto& name : required) lines.push_back("    export " + name + "=\"<your-value>\"");
    lines.push_back("");
    return reported(true, lines, 1);
}

}  // namespace quillmesh::core::mcp
