#include "cli/tables/command_tables.h"

#include <array>

#include "core/base/identity.h"

namespace quillmesh::cli::tables {

namespace {

// "release" names the implementation in its description; joined at compile time so the
// table stays static data.
constexpr std::string_view kReleaseParts[] = {"Not in ", core::base::kImplementationName,
                                              " — use CI / docs/RELEASING.md (#527)"};
constexpr size_t kReleaseSize = [] {
    size_t n = 0;
    for (std::string_view p : kReleaseParts) n += p.size();
    return n;
}();
constexpr std::array<char, kReleaseSize> kReleaseDescription = [] {
    std::array<char, kReleaseSize> text{};
    size_t i = 0;
    for (std::string_view p : kReleaseParts)
        for (char ch : p) text[i++] = ch;
    return text;
}();

// Help listings show the commands of each group in this order, so it is part of the
// interface rather than an accident of the tables.
constexpr TopLevelEntry kTopLevel[] = {
    {"version", "", kMetaGroup, "Print version", "", true, false, nullptr},
    {"install", "", kConsumerGroup, "Install profiles for detected AI tools", "", true, false,
     install_command_spec},
    {"update", "", kConsumerGroup, "Refresh installed profiles from latest quillmesh data", "",
     true, false, update_command_spec},
    {"uninstall", "rollback", kConsumerGroup,
     "Remove quillmesh-owned files using install receipts (alias: rollback)", "", true, false,
     uninstall_command_spec},
    {"doctor", "", kConsumerGroup, "Check system health and tool availability", "", true, false,
     doctor_command_spec},
    {"diff", "", kConsumerGroup, "Show changes vs currently installed plugin bundles", "", true,
     false, diff_command_spec},
    {"skills", "", kConsumerGroup, "Skill management: sync, list, validate", "", true, false,
     skills_command_spec},
    {"mcp", "", kConsumerGroup, "MCP provider management: setup, list, doctor", "", false, false,
     mcp_command_spec},
    {"plugin", "", kConsumerGroup, "Plugin bundle management: sync, check", "", false, false,
     plugin_command_spec},
    {"completion", "", kConsumerGroup, "Emit bash/zsh/fish/PowerShell completion scripts",
     "<bash|zsh|fish|powershell>", false, true, completion_command_spec},
    {"loop", "", kAdvancedGroup, "Loop engineering: init, run, status, audit, cost, schedule, sync",
     "", false, false, loop_command_spec},
    {"ci-wait", "", kAdvancedGroup, "Wait for PR checks (bin/ci-wait parity)",
     "<repo> <pr> [--timeout SECS]", true, false, ci_wait_command_spec},
    {"workspace", "", kAdvancedGroup, "Workspace scaffolding: init, context, sync", "", false,
     false, workspace_command_spec},
    {"memory", "", kAdvancedGroup, "Knowledge base: add, search, inject, review, todo", "", false,
     false, memory_command_spec},
    {"project", "", kAdvancedGroup, "Project management: clone, list, add, remove, scan", "", false,
     false, project_command_spec},
    {"devcompanion", "dc", kAdvancedGroup,
     "Background job queue: queue, run-once, status, done, sync-todos, llm-status (alias: dc)", "",
     false, false, devcompanion_command_spec},
    {"insights", "", kAdvancedGroup,
     "AI tool usage insights — opencode, cursor, claude, windsurf, copilot, codex, all",
     "[TOOL] [--days N] [--output PATH] [--no-llm]", true, false, insights_command_spec},
    {"build", "", kAdvancedGroup, "Compile canonical capabilities into target-native artifacts", "",
     true, false, build_command_spec},
    {"inventory", "", kAdvancedGroup, "List all canonical skills, agents, and products", "", true,
     false, nullptr},
    {"matrix", "", kAdvancedGroup, "Show platform capability matrix", "", true, false, nullptr},
    {"release", "", kAdvancedGroup,
     std::string_view(kReleaseDescription.data(), kReleaseDescription.size()), "", true, false,
     nullptr},
    {"swarm", "", kAdvancedGroup, "Multi-agent swarm orchestration (pair/team/full, Herdr/tmux)",
     "", false, false, swarm_command_spec},
    {"serve", "", kAdvancedGroup, "Run the quillmesh HTTP server (feature-complete API over core)",
     "", true, false, serve_command_spec},
    {"gui", "desktop", kConsumerGroup, "Launch the installed Electron Ziriziv", "", true, false,
     gui_command_spec},
};

}  // namespace

std::span<const TopLevelEntry> top_level_entries() {
    return kTopLevel;
}

const TopLevelEntry* top_level_entry(std::string_view name) {
    for (const auto& e : kTopLevel)
        if (e.name == name) return &e;
    return nullptr;
}

FlagSpec bool_flag(std::string name, std::string help) {
    return FlagSpec{std::move(name), "", FlagKind::Bool, "", std::move(help)};
}

FlagSpec int_flag(std::string name, std::string help) {
    return FlagSpec{std::move(name), "", FlagKind::Int, "", std::move(help)};
}

FlagSpec string_flag(std::string name, std::string help, std::string abbrev) {
    return FlagSpec{std::move(name), std::move(abbrev), FlagKind::String, "", std::move(help)};
}

CommandSpec leaf(std::string name, std::string description, std::string usage) {
    CommandSpec c;
    c.name = std::move(name);
    c.description = std::move(description);
    c.usage = std::move(usage);
    return c;
}

CommandSpec top_level(std::string_view name) {
    const TopLevelEntry* e = top_level_entry(name);
    CommandSpec c;
    if (!e) return c;
    c.name = e->name;
    c.alias = e->alias;
    c.usage = e->usage;
    c.description = e->description;
    c.group = e->group;
    c.runs = e->runs;
    c.runs_on_other_words = e->runs_on_other_words;
    return c;
}

CommandSpec install_command_spec() {
    CommandSpec c = top_level("install");
    c.flags = {string_flag("tools", "Comma-separated tools (default: auto-detect)"),
               bool_flag("dry-run", "Show what would happen without making changes"),
               bool_flag("force", "Overwrite existing files without prompting"),
               bool_flag("offline", "Use only bundled/cached data")};
    return c;
}

CommandSpec update_command_spec() {
    CommandSpec c = top_level("update");
    c.flags = {string_flag("tools", "Comma-separated tools"),
               bool_flag("check", "Dry-run — show what would change without writing"),
               string_flag("pin", "Download capability data for a release before updating")};
    return c;
}

CommandSpec uninstall_command_spec() {
    CommandSpec c = top_level("uninstall");
    c.flags = {string_flag("tools", "Comma-separated tools"),
               bool_flag("dry-run", "Show what would be removed without deleting"),
               bool_flag("rollback", "Alias for uninstall (removes quillmesh-owned files)")};
    return c;
}

CommandSpec build_command_spec() {
    CommandSpec c = top_level("build");
    c.flags = {bool_flag("check", "Dry-run + compare to plugins/"),
               string_flag("target", "Target id"), string_flag("product", "Product id"),
               string_flag("output", "Output directory")};
    return c;
}

CommandSpec diff_command_spec() {
    CommandSpec c = top_level("diff");
    c.flags = {string_flag("target", "Target platform"),
               string_flag("product", "Product ID to diff")};
    return c;
}

CommandSpec doctor_command_spec() {
    CommandSpec c = top_level("doctor");
    c.flags = {bool_flag("fix", "Attempt auto-repair for missing profiles"),
               bool_flag("provenance", "Report capabilities/upstream.lock presence")};
    return c;
}

CommandSpec mcp_command_spec() {
    CommandSpec c = top_level("mcp");
    c.flags = {bool_flag("offline", "Skip network lookups")};
    c.subcommands = {leaf("list", "List MCP providers"),
                     leaf("setup", "Interactive MCP setup", "<provider>"),
                     leaf("health", "Check provider health"), leaf("doctor", "MCP doctor checks"),
                     leaf("uninstall", "Remove MCP provider config", "<provider>")};
    return c;
}

CommandSpec plugin_command_spec() {
    CommandSpec c = top_level("plugin");
    c.subcommands = {leaf("sync", "Sync canonical agents/skills into plugin bundles"),
                     leaf("check", "Verify plugin bundles are in sync")};
    return c;
}

CommandSpec skills_command_spec() {
    CommandSpec c = top_level("skills");
    c.flags = {string_flag("domain", "Filter by domain (list)"),
               string_flag("tools", "Comma-separated tools (sync)")};
    c.subcommands = {leaf("list", "List skills grouped by domain"),
                     leaf("sync", "Sync skills to tool-specific directories"),
                     leaf("validate", "Validate SKILL.md frontmatter")};
    return c;
}

CommandSpec ci_wait_command_spec() {
    CommandSpec c = top_level("ci-wait");
    c.flags = {string_flag("repo", "Target repo (owner/repo)"),
               string_flag("pr", "Target PR number"),
               int_flag("timeout", "Timeout seconds (default 1800)")};
    return c;
}

CommandSpec serve_command_spec() {
    CommandSpec c = top_level("serve");
    c.flags = {
        string_flag("host",
                    "Bind address (default 127.0.0.1; remote requires --allow-remote + token)"),
        int_flag("port", "Port (default 3847)"),
        bool_flag("allow-remote", "Allow binding non-localhost (requires --auth-token)"),
        // A token typed on the command line shows in process listings and shell history.
        string_flag("auth-token",
                    "Bearer token for remote access; set env QUILLMESH_TOKEN instead of "
                    "passing it here"),
        bool_flag("no-browser", "Don't open browser on start")};
    return c;
}

CommandSpec devcompanion_command_spec() {
    CommandSpec c = top_level("devcompanion");
    c.flags = {bool_flag("no-llm", "Skeleton plan only"),
               string_flag("template", "Job template", "t"),
               string_flag("request", "Free-form request", "r"), string_flag("id", "Job id"),
               string_flag("workspace", "Workspace path")};
    c.subcommands = {leaf("queue", "Queue a background job", "<project>"),
                     leaf("run-once", "Process next job"),
                     leaf("status", "Show queue state"),
                     leaf("done", "Mark job complete", "<job-id>"),
                     leaf("sync-todos", "Sync todos from knowledge"),
                     leaf("llm-status", "Report LLM allowlist/provider")};
    return c;
}

CommandSpec completion_command_spec() {
    CommandSpec c = top_level("completion");
    c.subcommands = {leaf("bash", "Bash completion script"), leaf("zsh", "Zsh completion script"),
                     leaf("fish", "Fish completion script"),
                     leaf("powershell", "PowerShell completion script")};
    return c;
}

CommandSpec insights_command_spec() {
    CommandSpec c = top_level("insights");
    c.flags = {int_flag("days", "Limit to last N days (opencode, claude, windsurf)"),
               string_flag("output", "Save HTML report to PATH"),
               bool_flag("no-llm", "Skip LLM analysis; raw stats only")};
    return c;
}

CommandSpec gui_command_spec() {
    CommandSpec c = top_level("gui");
    c.examples = {"$ quillmesh gui", "$ quillmesh gui --dry-run"};
    c.learn_more =
        "Install Quillmesh Ziriziv from GitHub Releases; the CLI launches an already installed "
        "Electron app.";
    c.flags = {
        bool_flag("install",
                  "Deprecated; prints the current installer guidance without changing files"),
        bool_flag("run", "Launch installed Ziriziv (default)"),
        bool_flag("headless", "Deprecated; use quillmesh serve for headless automation"),
        string_flag("prefix", "Deprecated with --install"),
        bool_flag("force", "Deprecated with --install"),
        bool_flag("dry-run", "Preview what would happen without building/launching"),
        bool_flag("yes", "Deprecated with --install")};
    return c;
}

std::vector<CommandSpec> family_command_specs() {
    return {install_command_spec(),  update_command_spec(),  uninstall_command_spec(),
            doctor_command_spec(),   diff_command_spec(),    skills_command_spec(),
            mcp_command_spec(),      plugin_command_spec(),  completion_command_spec(),
            loop_command_spec(),     ci_wait_command_spec(), workspace_command_spec(),
            memory_command_spec(),   project_command_spec(), devcompanion_command_spec(),
            insights_command_spec(), build_command_spec(),   swarm_command_spec(),
            serve_command_spec(),    gui_command_spec()};
}

}  // namespace quillmesh::cli::tables
