#include "cli/options/install_options.h"

#include "cli/options/grammar.h"

namespace quillmesh::cli::options {
namespace {

// Notes that "--tools" was given, so the command can refuse one that lists no tool.
ValueFlag tools_flag(std::string& tools, bool& given) {
    ValueFlag f = text_flag("--tools", tools);
    f.set = [&tools, &given](const std::string& v) {
        tools = v;
        given = true;
    };
    return f;
}

}  // namespace

Result<core::install::InstallOptions> parse_install_options(const std::vector<std::string>& args) {
    core::install::InstallOptions o;
    std::string tools;
    bool tools_given = false;
    Grammar g;
    g.values = {tools_flag(tools, tools_given)};
    g.switches = {true_switch("--dry-run", o.dry_run), true_switch("--force", o.force),
                  true_switch("--offline", o.offline)};
    // A bare tool name would otherwise be ignored and the command act on every tool.
    g.words_belong_to = "--tools";
    if (auto s = scan_tokens(args, g); !s) return s.error();
    o.tools = split_tool_list(tools);
    o.tools_given = tools_given;
    return o;
}

Result<core::install::UpdateOptions> parse_update_options(const std::vector<std::string>& args) {
    core::install::UpdateOptions o;
    std::string tools;
    bool tools_given = false;
    Grammar g;
    g.values = {tools_flag(tools, tools_given), text_flag("--pin", o.pin)};
    g.switches = {true_switch("--check", o.check)};
    // A bare tool name would otherwise be ignored and the command act on every tool.
    g.words_belong_to = "--tools";
    if (auto s = scan_tokens(args, g); !s) return s.error();
    o.tools = split_tool_list(tools);
    o.tools_given = tools_given;
    return o;
}

Result<core::install::UninstallOptions> parse_uninstall_options(
    const std::vector<std::string>& args) {
    core::install::UninstallOptions o;
    std::string tools;
    bool tools_given = false;
    Grammar g;
    g.values = {tools_flag(tools, tools_given)};
    // A preview must never delete: letting "--rollback" clear "--dry-run" would turn
    // "uninstall --dry-run --rollback" into a real removal.
    g.switches = {true_switch("--dry-run", o.dry_run), Switch{"--rollback", {}}};
    // A bare tool name would otherwise be ignored and the command act on every tool.
    g.words_belong_to = "--tools";
    if (auto s = scan_tokens(args, g); !s) return s.error();
    o.tools = split_tool_list(tools);
    o.tools_given = tools_given;
    return o;
}

}  // namespace quillmesh::cli::options
