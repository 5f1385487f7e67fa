/*
 * Builds the text reports of the two provider diagnostics. mcp_health walks the known providers
 * and lets health_of check registry data and template digest and then run the provider's program
 * with --help. mcp_doctor starts from the user's configuration, and doctor_of compares each entry
 * with the environment, the template and the registry without starting a program. Both collect
 * lines in a shared vector and turn the number of errors into the report's ok flag, so warnings
 * alone do not fail a report.
 */
#include "core/mcp/health.h"

#include <cstdlib>
#include <vector>

#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/strings.h"
#include "core/mcp/config.h"
#include "core/mcp/store.h"
#include "core/mcp/text_util.h"
#include "platform/process/child.h"

namespace quillmesh::core::mcp {

namespace {

// A string shorter than eight characters comes back whole, so an empty digest does no harm.
std::string first8(const std::string& s) {
    return s.substr(0, 8);
}

// The caller picks the marker: doctor_of passes the error sign and counts an error, while
// mcp_doctor passes the warning sign when nothing is configured and still reports ok.
std::string docker_missing_line(std::string_view marker) {
    return "  " + std::string(marker) + "  docker not found (required for mcp:github) — install " +
           std::string(docker_install_guide);
}

// Lines of one provider's health section; returns the number of error findings.
int health_of(std::string_view root, const std::string& id, const McpProbeSettings& probe,
              std::vector<std::string>& lines) {
    // The result is 0 or 1, since the section ends at its first error. Unset variables and a
    // drifted digest add lines but do not count; what decides is the registry data and the probe.
    lines.push_back("");
    lines.push_back("── " + id + " ──");
    auto meta = load_registry_meta(root, id);
    if (!meta) {
        lines.push_back("  ✗  Not in mcp/registry/ and no template directory");
        return 1;
    }
    lines.push_back("  ✓  registry: " + meta->display_name + " (" + meta->id + ")");
    if (!meta->package.empty()) lines.push_back("  ✓  package: " + meta->package);
    if (meta->env.empty()) {
        lines.push_back("  ✓  required env: (none)");
    } else {
        lines.push_back("  ✓  required env: " + base::join_strings(meta->env, ", "));
        // An unset variable is only a note here because health also covers providers the user has
        // not set up. doctor_of counts the same finding as an error.
        for (const auto& name : meta->env)
            lines.push_back(env_is_set(name)
                                ? "  ✓  " + name + ": set"
                                : "  -  " + name + ": not set (expected until configured)");
    }
    std::string sha = mcp_template_sha(root, id);
    std::string pin = mcp_pinned_sha(id);
    // Without a template there is no digest to compare, and the section says nothing about it.
    // With one, the full digests are compared and only the printed form is shortened.
    if (!sha.empty()) {
        if (pin.empty())
            lines.push_back("  -  template SHA: " + first8(sha));
        else if (sha == pin)
            lines.push_back("  ✓  SHA verified: " + first8(sha));
        else
            lines.push_back("  ⚠  SHA drift: got " + first8(sha) + " want " + first8(pin));
    }

    // The program depends on the package, not just the id: one in GitHub's registry is probed
    // through docker.
    std::string program = probe_program(meta->package, id);
    if (program.empty()) return 0;
    std::string path = find_on_path(program);
    if (path.empty()) {
        lines.push_back("  ✗  health probe: binary not on PATH: " + program);
        return 1;
    }
    lines.push_back("  ✓  probe binary: " + program + " at " + path);
    base::RunOptions run;
    // Runs the very path reported in the line above, so the probe does not depend on a second PATH
    // search.
    run.argv = {path, "--help"};
    run.timeout = probe.timeout;
    run.max_output = probe.max_output;
    auto outcome = base::ProcessService{}.run(run);
    if (!outcome) {
        lines.push_back("  ✗  health probe failed for " + program + ": " + outcome.message());
        return 1;
    }
    // The exit code means something only if the program ended by itself, so the output limit and
    // the timeout are tested before it.
    if (outcome->output_exceeded) {
        lines.push_back("  ✗  health probe failed for " + program + ": output exceeded " +
                        std::to_string(run.max_output) + " bytes");
        return 1;
    }
    if (outcome->timed_out) {
        // A timeout counts as an error finding, so one slow program makes the whole health report
        // not ok.
        lines.push_back("  ⚠  health probe timed out for " + program);
        return 1;
    }
    if (outcome->exit_code == 0) {
        lines.push_back("  ✓  health probe ok: " + program + " responded");
        return 0;
    }
    std::string code = std::to_string(outcome->exit_code);
    // These two are launchers shared by many packages. A non-zero exit from their --help says
    // little about the provider, so finding the binary is enough.
    if (program == "npx" || program == "docker") {
        lines.push_back("  -  probe exit " + code + " for " + program +
                        " (non-fatal; binary present)");
        return 0;
    }
    lines.push_back("  ✗  health probe exit " + code + " for " + program + ": " +
                    base::trim(outcome->stderr_text));
    return 1;
}

// Totals over all the providers of one doctor run. Only errors decides whether the report is ok;
// the other two are for the summary line.
struct Tally {
    int ok = 0;
    int warnings = 0;
    int errors = 0;
};

// Appends one provider's section and adds its findings to t. Lines marked with a plain dash are
// information and are not tallied.
void doctor_of(std::string_view root, const McpConfig& config, const std::string& id,
               std::vector<std::string>& lines, Tally& t) {
    lines.push_back("");
    lines.push_back("── " + id + " ──");
    const McpProviderCfg* found = config.providers.find(id);
    McpProviderCfg entry = found ? *found : McpProviderCfg{};
    // An id absent from the file and an entry holding nothing but defaults look the same here, and
    // both are called not configured. A disabled entry that has a validation time or variable
    // names goes to the last branch instead.
    if (!entry.enabled && entry.validated_at.empty() && entry.required_env.empty()) {
        lines.push_back("  ⚠  " + id + ": not configured (run: quillmesh mcp setup " + id + ")");
        ++t.warnings;
    } else if (entry.enabled) {
        lines.push_back("  ✓  " + id + ": enabled=true, validated_at=" + entry.validated_at);
        ++t.ok;
    } else {
        lines.push_back("  ⚠  " + id + ": enabled=false, validated_at=" + entry.validated_at);
        ++t.warnings;
    }

    // The digest and the variable names come from one call, and the names are needed again below
    // to filter the registry's list.
    McpTemplateFacts tmpl = mcp_template_facts(root, id);
    const auto& template_vars = tmpl.env_vars;
    for (const auto& name : template_vars) {
        if (env_is_set(name)) {
            lines.push_back("  ✓  " + name + ": set");
            ++t.ok;
        } else {
            lines.push_back("  ✗  " + name + ": not set in environment");
            ++t.errors;
        }
    }

    const std::string& sha = tmpl.sha;
    std::string pin = mcp_pinned_sha(id);
    if (sha.empty()) {
        lines.push_back("  ⚠  template missing for " + id + " (SHA drift: not cached)");
        ++t.warnings;
    } else if (pin.empty()) {
        lines.push_back("  -  template SHA: " + first8(sha) + " (no pin)");
    } else if (sha == pin) {
        lines.push_back("  ✓  SHA verified: " + first8(sha));
        ++t.ok;
    } else {
        lines.push_back("  ⚠  SHA drift: template " + id + " got " + first8(sha) + " want " +
                        first8(pin) + " (upstream.lock mismatch)");
        ++t.warnings;
    }

    auto meta = load_registry_meta(root, id);
    if (!meta) {
        lines.push_back("  ⚠  registry entry missing for " + id);
        ++t.warnings;
        // The remaining checks belong to the registry entry, so the section ends here, before the
        // docker check.
        return;
    }
    if (!meta->package.empty()) lines.push_back("  ✓  registry package: " + meta->package);
    for (const auto& name : meta->env) {
        // A variable named by both the template and the registry was reported above. Skipping it
        // keeps one missing variable from counting as two errors.
        if (contains_id(template_vars, name)) continue;
        if (env_is_set(name)) {
            lines.push_back("  ✓  " + name + ": set");
            ++t.ok;
        } else {
            lines.push_back("  ✗  " + name + ": not set");
            ++t.errors;
        }
    }
    if (id == "github") {
        std::string docker = find_on_path("docker");
        if (!docker.empty()) {
            lines.push_back("  ✓  docker: found at " + docker + " (for mcp:github)");
            ++t.ok;
        } else {
            lines.push_back(docker_missing_line("✗"));
            ++t.errors;
        }
    }
}

}  // namespace

// Refusing "/", "." and ".." before the search means only a plain program name reaches
// find_program.
std::string find_on_path(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return "";
    return platform::process::find_program(name);
}

std::string probe_program(const std::string& package, const std::string& provider) {
    if (package.empty()) return provider;
    if (package.find("@modelcontextprotocol") != std::string::npos) return "npx";
    if (package.rfind(github_container_registry, 0) == 0) return "docker";
    std::string b = base::base_name(package);
    if (size_t at = b.find('@'); at != std::string::npos) b.resize(at);
    if (size_t colon = b.find(':'); colon != std::string::npos) b.resize(colon);
    // A package such as @latest is cut to nothing, and the provider id then serves as the program
    // name.
    return b.empty() ? provider : b;
}

// The id is checked first because it is later used to look up registry and template data. The
// report's count is the number of providers looked at, not the number that passed.
McpReport mcp_health(std::string_view root, const std::string& provider,
                     const McpProbeSettings& probe) {
    if (auto bad = provider_id_error(provider); !bad.empty()) return reported(false, {bad}, 0);
    if (root.empty()) return reported(false, {"Cannot locate quillmesh directory"}, 0);
    std::vector<std::string> ids =
        provider.empty() ? list_known_mcp_providers(root) : std::vector<std::string>{provider};
    // Having no known provider is a warning in an ok report, unlike a missing data root, which
    // fails above.
    if (ids.empty())
        return reported(true, {"  ⚠  No MCP providers found in registry or templates"}, 0);
    std::vector<std::string> lines{"", "MCP health (offline)"};
    int errors = 0;
    for (const auto& id : ids) errors += health_of(root, id, probe, lines);
    lines.push_back("");
    return reported(errors == 0, lines, static_cast<int>(ids.size()));
}

McpReport mcp_doctor(std::string_view root, const std::string& config_path,
                     const std::string& provider) {
    if (auto bad = provider_id_error(provider); !bad.empty()) return reported(false, {bad}, 0);
    // A file that exists but cannot be read fails the report here. Text that cannot be decoded
    // arrives as an empty configuration and takes the "No MCP providers configured" path below.
    auto read = read_mcp_config(config_path);
    if (!read) return reported(false, {read.message()}, 0);
    const McpConfig& config = *read;
    std::vector<std::string> ids;
    if (!provider.empty()) {
        ids.push_back(provider);
    } else {
        // Keys of the config file become path parts below: only valid ids are looked at.
        for (const auto& [id, entry] : config.providers)
            if (is_valid_provider_id(id)) ids.push_back(id);
        sort_ids(ids);
    }
    // Also reached when every key in the file was filtered out as invalid. The report stays ok
    // even if docker is missing, since nothing configured needs it yet.
    if (ids.empty()) {
        std::vector<std::string> lines{"  ⚠  No MCP providers configured. Run: quillmesh mcp list"};
        auto known = list_known_mcp_providers(root);
        if (contains_id(known, "github") && find_on_path("docker").empty())
            lines.push_back(docker_missing_line("⚠"));
        return reported(true, lines, 0);
    }
    std::vector<std::string> lines{"", "MCP doctor"};
    Tally t;
    for (const auto& id : ids) doctor_of(root, config, id, lines, t);
    lines.push_back("");
    lines.push_back("── Summary: " + std::to_string(t.ok) + " ok, " + std::to_string(t.warnings) +
                    " warnings, " + std::to_string(t.errors) + " errors ──");
    lines.push_back("");
    return reported(t.errors == 0, lines, static_cast<int>(ids.size()));
}

}  // namespace quillmesh::core::mcp
