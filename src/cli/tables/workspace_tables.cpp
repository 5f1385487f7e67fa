// Tables of the loop, workspace, project and memory families.
#include "cli/tables/command_tables.h"

namespace quillmesh::cli::tables {

// The spec is built up in a local and returned by value, so each call gives its caller an
// independent copy. A leaf that needs more than a name, help text and argument hint is made as a
// named local first, because its flags or alias are assigned as separate fields.
CommandSpec loop_command_spec() {
    CommandSpec c = top_level("loop");
    // Typed secrets show in process listings and shell history, so the help points to the
    // environment variable.
    const std::string secret_help =
        "HMAC secret; set env QMX_GATE_SECRET instead of passing it here";
    // The receipt's flags stay on this leaf instead of joining the family's list further down, so
    // "actor", "ttl" and the target flags are declared for this one subcommand alone.
    CommandSpec receipt = leaf("gate-issue-receipt", "Mint a verifier receipt (internal)");
    // "ttl" and "number" are declared with string_flag, not with int_flag as "stale-after" is in
    // the memory table, so nothing in this declaration says that they must be numeric.
    receipt.flags = {
        string_flag("actor", "Receipt actor"), string_flag("ttl", "Receipt TTL seconds"),
        string_flag("repo", "Bound target owner/name"),
        string_flag("number", "Bound target PR/issue number"), string_flag("secret", secret_help)};
    // Takes the same secret_help text as the receipt leaf, so both help entries point to one
    // environment variable; a change of its name belongs in that string.
    CommandSpec check = leaf("gate-check", "Classify argv and print the gate verdict (internal)");
    check.flags = {string_flag("tier", "Loop tier"), string_flag("allow", "Comma allowlist"),
                   string_flag("deny", "Comma deny list"), string_flag("secret", secret_help)};
    // Needs a local only for its alias: "loop ls" is a second name for "loop list".
    CommandSpec list = leaf("list", "List loop instances");
    list.alias = "ls";
    // The braces copy list, receipt and check, so their flags and alias must be complete by now. A
    // change made to one of those locals after this statement would not reach the returned spec.
    c.subcommands = {leaf("init", "Scaffold a loop from a template", "<pattern>"),
                     leaf("run", "Execute one loop iteration", "<name>"),
                     leaf("status", "Show loop instances"),
                     leaf("audit", "Review past runs", "<name>"),
                     leaf("cost", "Estimate loop cost", "<name>"),
                     leaf("schedule", "Install systemd/launchd timer", "<name>"),
                     leaf("sync", "Sync loop templates"),
                     list,
                     leaf("templates", "List available templates"),
                     leaf("gate-exec", "Enforce gh-gate over GH_ARGV then forward (internal)"),
                     receipt,
                     check};
    // Flags declared on the family, not on a leaf, so the table itself does not tie one to a verb;
    // only the help text does. "list" and "status" are both flags and subcommands here: "loop
    // list" lists instances, while the "list" flag is a mode of "schedule".
    c.flags = {
        bool_flag("force", "Force overwrite"), bool_flag("no-llm", "Use skeleton runner"),
        bool_flag("dry-run", "Plan without applying"), bool_flag("list", "List mode for schedule"),
        bool_flag("remove", "Remove scheduled timer"), bool_flag("status", "Check schedule health"),
        string_flag("name", "Custom loop name"), string_flag("runner", "Runner backend"),
        string_flag("model", "Model passed to the runner"), string_flag("pack", "Pack name"),
        string_flag("workspace", "Workspace path"), string_flag("cron", "Cron expression"),
        string_flag("platform", "Schedule platform"),
        // The generated schedule workflow passes it; every run is unattended already.
        bool_flag("non-interactive", "Run without prompts (accepted; runs never prompt)")};
    return c;
}

// No leaf has flags of its own here; whatever a verb takes beyond its argument is declared once
// for the family.
CommandSpec workspace_command_spec() {
    CommandSpec c = top_level("workspace");
    c.subcommands = {leaf("init", "Scaffold a new harness workspace"),
                     leaf("context", "Output a session state snapshot"),
                     leaf("sync", "Sync workspace knowledge"),
                     leaf("use-persona", "Activate a work mode", "<name>"),
                     leaf("handoff", "Handoff between personas"),
                     leaf("history", "Show persona history"),
                     leaf("personas", "List personas"),
                     leaf("load", "Load a context pack", "<pack.yaml>"),
                     leaf("profiles", "List or manage profiles"),
                     leaf("validate", "Validate workspace schemas"),
                     leaf("budget", "Analyze context footprint")};
    // "pack" accepts a path or a name, next to the positional "<pack.yaml>" of "load", and "name"
    // is the workspace's name, not the persona that "use-persona" takes as its argument.
    c.flags = {
        bool_flag("explain", "Explain context sources"), string_flag("dir", "Target directory"),
        string_flag("name", "Workspace name"),           string_flag("workspace", "Workspace path"),
        string_flag("profile", "Profile name"),          string_flag("pack", "Pack path or name")};
    return c;
}

// The repository to clone is the positional "<owner/repo>" of "clone". It is not given through the
// "repo" flag, which has another meaning in this family.
CommandSpec project_command_spec() {
    CommandSpec c = top_level("project");
    c.subcommands = {leaf("init", "Create repos/ and projects/ scaffolding"),
                     leaf("clone", "Clone a GitHub repo and symlink", "<owner/repo>"),
                     leaf("list", "List symlinked projects"),
                     leaf("add", "Symlink an already-cloned repo", "<path>"),
                     leaf("remove", "Remove symlink", "<name>"),
                     leaf("scan", "Scan for projects")};
    // "repo" and "C" are described as aliases of "workspace" but are three separate entries, so
    // code that reads the workspace path has to look at each of them. In the loop family "repo"
    // instead names the target that a receipt is bound to.
    c.flags = {bool_flag("ssh", "Clone via SSH"), string_flag("workspace", "Workspace path"),
               string_flag("repo", "Workspace path alias (OWNER/REPO)"),
               string_flag("C", "Workspace path alias", "C")};
    return c;
}

// Only "search" declares an argument hint; an entry for "add" is described through the "type" and
// "title" flags.
CommandSpec memory_command_spec() {
    CommandSpec c = top_level("memory");
    c.subcommands = {leaf("add", "Add a learning, process, or todo entry"),
                     leaf("search", "Search knowledge files", "<query>"),
                     leaf("inject", "Output knowledge for session injection"),
                     leaf("review", "Detect duplicates and stale refs"),
                     leaf("todo", "List unchecked todos")};
    c.flags = {bool_flag("fix", "Auto-fix review findings"),
               bool_flag("done", "Include completed todos"),
               string_flag("type", "Entry type for add"),
               string_flag("title", "Entry title"),
               string_flag("workspace", "Workspace path"),
               int_flag("stale-after", "Stale threshold (days)")};
    return c;
}

}  // namespace quillmesh::cli::tables
