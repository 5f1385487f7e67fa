#include "cli/options/install_options.h"

#include "cli/options/grammar.h"

namespace quillmesh::cli::options {

Result<core::install::InstallOptions> parse_install_options(const std::vector<std::string>& args) {
    core::install::InstallOptions o;
    std::string tools;
    Grammar g;
    g.values = {text_flag("--tools", tools)};
    g.switches = {true_switch("--dry-run", o.dry_run), true_switch("--force", o.force),
                  true_switch("--offline", o.offline)};
    // A bare tool name would otherwise be ignored and the command act on every tool.
    g.words_belong_to = "--tools";
    if (auto s = scan_tokens(args, g); !s) return s.error();
    o.tools = split_tool_list(tools);
    return o;
}

Result<core::install::UpdateOptions> parse_update_options(const std::vector<std::string>& args) {
    core::install::UpdateOptions o;
    std::string tools;
    Grammar g;
    g.values = {text_flag("--tools", tools), text_flag("--pin", o.pin)};
    g.switches = {true_switch("--check", o.check)};
    // A bare tool name would otherwise be ignored and the command act on every tool.
    g.words_belong_to = "--tools";
    if (auto s = scan_tokens(args, g); !s) return s.error();
    o.tools = split_tool_list(tools);
    return o;
}

Result<core::install::UninstallOptions> parse_uninstall_options(
    const std::vector<std::string>& args) {
    core::install::UninstallOptions o;
    std::string tools;
    Grammar g;
    g.values = {text_flag("--tools", tools)};
    // A preview must never delete: letting "--rollback" clear "--dry-run" would turn
    // "uninstall --dry-run --rollback" into a real removal.
    g.switches = {true_switch("--dry-run", o.dry_run), Switch{"--rollback", {}}};
    // A bare tool name would otherwise be ignored and the command act on every tool.
    g.words_belong_to = "--tools";
    if (auto s = scan_tokens(args, g); !s) return s.error();
    o.tools = split_tool_list(tools);
    return o;
}

}  // namespace quillmesh::cli::options
