// The single entry of the loop verbs, with the answers the dispatcher gives itself.
#include "core/base/identity.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/loop/loop.h"

namespace quillmesh::core::loop {

namespace {

const char* const kNoLoops = "No loops found. Run: quillmesh loop init <pattern>";

std::string workspace_root(const std::string& option) {
    if (!option.empty() && base::is_directory(option)) return option;
    // An option that names no directory falls back like no option at all.
    return base::find_workspace_root().value_or(base::current_dir());
}

OrderedData base_data(const std::string& subcommand, const std::string& root) {
    OrderedData d;
    d.set("subcommand", subcommand);
    d.set("workspace", root);
    return d;
}

// The lines as the message, and escaped for a terminal: they show names from the workspace
// and the command line.
VerbReport answer(bool ok, const std::vector<std::string>& lines, OrderedData data) {
    return {ok, base::join_strings(lines, "\n"), std::move(data), base::join_report_lines(lines)};
}

VerbReport list_answer(const std::string& root) {
    const auto dirs = list_loop_dirs(root);
    std::vector<std::string> lines;
    std::vector<std::string> shown;
    for (const auto& dir : dirs) {
        const LoopMeta meta = parse_loop_meta(dir);
        const std::string name = loop_dir_name(dir);
        lines.push_back(name + "\ttier=" + meta.tier + "\tcadence=" + meta.cadence);
        shown.push_back(
            base::join_escaped_fields({name, "tier=" + meta.tier, "cadence=" + meta.cadence}));
    }
    if (lines.empty()) lines.emplace_back(kNoLoops);
    OrderedData d = base_data("list", root);
    d.set("count", std::to_string(dirs.size()));
    return {true, base::join_strings(lines, "\n"), std::move(d), base::join_strings(shown, "\n")};
}

VerbReport status_answer(const std::string& root, const std::string& name) {
    std::vector<std::string> dirs;
    if (!name.empty()) {
        const auto dir = resolve_loop_dir(root, name);
        if (!dir)
            return answer(false, {"Loop '" + name + "' not found."}, base_data("status", root));
        dirs.push_back(*dir);
    } else {
        dirs = list_loop_dirs(root);
        if (dirs.empty()) dirs = bundled_loop_dirs();
    }
    if (dirs.empty()) {
        OrderedData d = base_data("status", root);
        d.set("count", "0");
        return {true, kNoLoops, std::move(d)};
    }
    std::string rule;
    for (int i = 0; i < 42; ++i) rule += "\xE2\x94\x80";
    std::vector<std::string> lines = {"", "\xE2\x94\x80\xE2\x94\x80 Loop Status " + rule};
    for (const auto& dir : dirs) {
        const LoopInfo info = loop_info_from_dir(dir);
        lines.push_back("  " + info.name + "  tier=" + info.tier + "  cadence=" + info.cadence +
                        "  runs=" + std::to_string(info.runs) + "  last=" + info.status);
    }
    lines.emplace_back();
    OrderedData d = base_data("status", root);
    d.set("count", std::to_string(dirs.size()));
    return answer(true, lines, std::move(d));
}

VerbReport templates_answer(const std::string& root) {
    const auto names = list_loop_templates(root);
    std::vector<std::string> lines;
    for (const auto& name : names) lines.push_back("  " + name);
    OrderedData d = base_data("templates", root);
    d.set("count", std::to_string(names.size()));
    return answer(true, lines, std::move(d));
}

}  // namespace

VerbReport run_loop(const LoopOptions& o) {
    const std::string& verb = o.subcommand;
    // The gate verbs take their words from the raw command line and the environment: flags
    // like --repo or --body belong to the gh call, not to us.
    if (verb == "gate-exec") return loop_gate_exec(gate_cmd_rest("gate-exec", o.process_args));
    if (verb == "gate-check") return loop_gate_check(gate_cmd_rest("gate-check", o.process_args));
    if (verb == "gate-issue-receipt")
        return loop_gate_issue_receipt_cmd(gate_cmd_rest("gate-issue-receipt", o.process_args));
    const std::string root = workspace_root(o.workspace);
    if (verb == "status") return status_answer(root, o.name);
    if (verb == "list" || verb == "ls") return list_answer(root);
    if (verb == "cost") return loop_cost(root, o);
    if (verb == "templates") return templates_answer(root);
    using Verb = VerbReport (*)(const base::Dir&, const LoopOptions&);
    Verb writer = verb == "init"       ? &loop_init
                  : verb == "run"      ? &loop_run
                  : verb == "audit"    ? &loop_audit
                  : verb == "schedule" ? &loop_schedule
                  : verb == "sync"     ? &loop_sync
                                       : nullptr;
    if (writer) {
        // Opened once, from the path the user chose: every write of the verb is reached from it.
        auto ws = base::Dir::open_root(root, {.disk = o.disk});
        if (!ws)
            return answer(false, {"[loop] cannot open the workspace: " + ws.message()},
                          base_data(verb, root));
        // What writers killed before left in the loops' folders goes first.
        sweep_loop_temporaries(*ws);
        return writer(*ws, o);
    }
    return answer(false, {"Unknown command: " + verb, "Run 'quillmesh loop help' for usage."},
                  base_data(verb, root));
}

CommandResult loop_result(const VerbReport& report) {
    return verb_result("loop", report.ok, report.message, report.data);
}

}  // namespace quillmesh::core::loop
