// The `skills` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/agent_tools/agent_tools.h"
#include "core/skills/skills.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

// Parses the verb, domain filter and tool list of `skills`, runs core::skills and renders its
// report. Bad arguments are refused first and a help verb is answered next, so run_skills sees
// only options that passed both steps. Tools are collected as one string during the scan and split
// afterwards. The help result also serves the server's skills area through the serve command.
CommandSpec skills_command_spec() {
    CommandSpec c = top_level("skills");
    c.flags = {string_flag("domain", "Filter by domain (list)"),
               string_flag("tools", "Comma-separated tools (sync)")};
    c.subcommands = {leaf("list", "List skills grouped by domain"),
                     leaf("sync", "Sync skills to tool-specific directories"),
                     leaf("validate", "Validate SKILL.md frontmatter")};
    return c;
}

Result<core::skills::SkillsOptions> parse_skills_options(const std::vector<std::string>& args) {
    core::skills::SkillsOptions o;
    std::string tools;
    bool taken = false;
    // Holds the first extra word that is not empty, for the refusal message. It is judged after
    // the scan and only for `sync`; other verbs ignore extra words.
    std::string stray;
    Grammar g;
    // The flag records both the raw list and, in tools_given, that it was given, so the options
    // can tell a missing --tools from one whose list is empty.
    g.values = {text_flag("--domain", o.domain), tool_list_flag(tools, o.tools_given)};
    g.on_word = [&](const std::string& w) {
        if (!taken) {
            o.subcommand = w;
        } else if (stray.empty()) {
            stray = w;
        }
        taken = true;
    };
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // `skills sync cursor` would otherwise sync every tool.
    if (o.subcommand == "sync" && !stray.empty())
        return Error{unexpected_word_message(stray, "--tools")};
    // Split only once the scan has finished, when the raw string holds its final value.
    o.tools = split_tool_list(tools);
    return o;
}

namespace {

const char* const kSkillsHead = R"(skills — Skill management for quillmesh.

Usage: quillmesh skills <subcommand> [options]

Subcommands:
    list [--domain DOMAIN]     List skills grouped by domain
    sync [--tools TOOLS]       Sync skills to tool-specific directories
    validate                   Validate SKILL.md frontmatter

Options:
    --domain DOMAIN   Filter by domain (used with list)
    --tools TOOLS     Comma-separated tools to sync (used with sync)
                      Valid: )";
const char* const kSkillsTail = R"(
    --json            Structured CommandResult JSON
)";

}  // namespace

std::string skills_help_page() {
    using namespace core::agent_tools;
    // The valid tools are read from skills_sync_tools() each time, so the page needs no edit when
    // that list changes.
    return kSkillsHead + joined(skills_sync_tools(), ", ") + kSkillsTail;
}

core::CommandResult skills_help_result() {
    core::skills::SkillsReport r;
    r.ok = true;
    r.message = skills_help_page();
    return core::skills::skills_result(r);
}

int run_skills_command(const CommandArgs& args, OutputMode mode) {
    auto parsed = parse_skills_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    if (is_help_verb(parsed->subcommand)) return render(skills_help_result(), mode);
    const auto report = core::skills::run_skills(*parsed);
    return render_escaped(core::skills::skills_result(report), mode, report.text);
}

}  // namespace quillmesh::cli::commands
