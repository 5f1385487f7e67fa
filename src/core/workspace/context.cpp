#include "core/workspace/context.h"

#include <algorithm>
#include <chrono>

#include "core/base/knowledge.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/workspace/personas.h"
#include "core/workspace/state_files.h"
#include "core/workspace/text_fields.h"
#include "core/workspace/workspace.h"
#include "platform/clock/clock.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::workspace {

namespace {

// Returns bare names, sorted so the output does not depend on the listing order. A directory that
// cannot be listed gives an empty result.
std::vector<std::string> sorted_names(const std::string& dir, bool dirs_only) {
    auto out = base::list_directory(dir).value_or(std::vector<std::string>{});
    if (dirs_only)
        std::erase_if(out, [&](const std::string& n) {
            // Entries are names without a path, so each is joined to dir before the test;
            // otherwise it would be looked up in the current directory.
            return !base::is_directory(base::path_join(dir, n));
        });
    std::sort(out.begin(), out.end());
    return out;
}

void project_lines(const std::string& root, std::vector<std::string>& lines) {
    lines.push_back(box_header("Projects", 46));
    std::string dir = base::path_join(root, "projects");
    if (!base::is_directory(dir)) {
        lines.push_back("  (projects/ directory not found)");
        return;
    }
    auto names = sorted_names(dir, false);
    // Taken after the header is added, so an unchanged size at the end means that no link was
    // listed.
    size_t before = lines.size();
    for (const auto& name : names) {
        std::string path = base::path_join(dir, name);
        // Only symbolic links count as indexed projects; plain files and directories under
        // projects/ are passed over in silence.
        if (!base::is_symlink(path)) continue;
        lines.push_back("  [" + std::string(base::path_exists(path) ? "ok" : "broken") + "]  " +
                        name + " -> " + base::read_link(path).value_or(""));
    }
    if (lines.size() == before)
        lines.push_back(
            "  (no projects indexed \xE2\x80\x94 run: quillmesh project clone owner/repo)");
}

void todo_lines(const std::string& root, std::vector<std::string>& lines) {
    lines.push_back(box_header("Pending Todos", 42));
    const std::string kdir = base::path_join(root, "knowledge");
    if (!base::is_file(base::path_join(kdir, base::todo_list_file))) {
        lines.push_back("  (no todos file)");
        return;
    }
    const std::string text = base::read_knowledge_file(kdir, base::todo_list_file);
    std::vector<std::string> open;
    // The marker must open the line, so indented items and finished "- [x]" ones are not counted.
    for (std::string_view line : base::split_lines(text))
        if (line.starts_with("- [ ]")) open.emplace_back(line);
    if (open.empty()) lines.push_back("  (no pending todos)");
    // At most ten items are shown. With 12 open the list ends in "... and 2 more"; with exactly 10
    // there is no such line.
    for (size_t i = 0; i < open.size() && i < 10; ++i) lines.push_back("  " + open[i]);
    if (open.size() > 10)
        lines.push_back("  ... and " + std::to_string(open.size() - 10) + " more");
}

void learning_lines(const std::string& root, std::vector<std::string>& lines) {
    lines.push_back(box_header("Recent Learnings", 39));
    std::string path = base::path_join(root, "knowledge/learnings/general.md");
    if (!base::is_file(path)) {
        lines.push_back("  (no learnings file)");
        return;
    }
    // A read failure becomes empty text and ends in the "no learnings recorded yet" line below.
    std::string text = base::read_text_file(path, text_read).value_or("");
    size_t shown = 0;
    for (std::string_view line : base::split_lines(text)) {
        // A table row counts when its first cell starts with a digit, which skips heading and
        // separator rows such as "| Date |" and "| --- |". The size test comes before line[2] is
        // read.
        bool dated = line.starts_with("| ") && line.size() >= 7 && line[2] >= '0' && line[2] <= '9';
        if (!dated) continue;
        // Shows the first three rows in file order. The counter goes on past three, and zero
        // afterwards means that no row matched.
        if (shown++ < 3) lines.push_back("  " + std::string(line));
    }
    if (shown == 0) lines.push_back("  (no learnings recorded yet)");
}

std::string last_loop_date(const std::string& loop_dir) {
    std::string state = base::path_join(loop_dir, "STATE.md");
    if (!base::is_file(state)) return "(no STATE.md)";
    std::string text = base::read_text_file(state, text_read).value_or("");
    // The first line that holds a date decides, so a date further down in STATE.md has no effect.
    for (std::string_view line : base::split_lines(text))
        if (auto d = first_iso_date(line); !d.empty()) return d;
    return "(no STATE.md)";
}

// Unlike projects, a missing loops/ directory drops the whole section, header included. The
// section adds its own closing blank line, so text_lines adds none after the call.
void loop_lines(const std::string& root, std::vector<std::string>& lines) {
    std::string dir = base::path_join(root, "loops");
    if (!base::is_directory(dir)) return;
    lines.push_back(box_header("Loop Status", 44));
    auto names = sorted_names(dir, true);
    if (names.empty()) lines.push_back("  (no loops configured)");
    for (const auto& name : names)
        lines.push_back("  " + name + " last: " + last_loop_date(base::path_join(dir, name)));
    lines.push_back("");
}

void persona_lines(const std::string& root, const std::string& persona,
                   std::vector<std::string>& lines) {
    lines.push_back(box_header("Active Persona", 41));
    lines.push_back("  Persona: " + persona);
    lines.push_back("");
    PersonaMeta m = load_persona_meta(root, persona);
    // Without loaded metadata the name is still shown, but no constraints block is opened.
    if (!m.loaded) return;
    lines.push_back("  <persona-constraints>");
    lines.push_back("    persona: " + persona);
    // Empty fields are left out, so a missing allow or deny line means that the persona sets no
    // such list.
    if (!m.allow.empty()) lines.push_back("    allow: [" + base::join_strings(m.allow, ", ") + "]");
    if (!m.deny.empty()) lines.push_back("    deny: [" + base::join_strings(m.deny, ", ") + "]");
    if (!m.output_format.empty()) lines.push_back("    output_format: " + m.output_format);
    if (!m.handoffs.empty()) {
        lines.push_back("    handoffs:");
        for (const auto& h : m.handoffs) lines.push_back("        to: " + h);
    }
    lines.push_back("  </persona-constraints>");
    lines.push_back("");
}

// Prints a state file as a bullet list, one entry per line with blank lines skipped. The header is
// added only once the file proves to have content, so an empty list leaves no trace in the output.
void state_list_lines(const std::string& path, const std::string& head,
                      std::vector<std::string>& lines) {
    std::string text = read_strip(path);
    if (text.empty()) return;
    lines.push_back(head);
    for (std::string_view line : base::split_lines(text))
        if (auto t = base::trim(line); !t.empty()) lines.push_back("  - " + t);
    lines.push_back("");
}

// Returns an empty string when git cannot be run, takes longer than five seconds or fails, for
// example outside a repository; text_lines then omits the Branch line. On a detached head git
// prints "HEAD", which is passed on as the name.
std::string git_branch(const std::string& root) {
    base::RunOptions run;
    run.argv = {"git", "-C", root, "rev-parse", "--abbrev-ref", "HEAD"};
    run.timeout = std::chrono::seconds(5);
    auto result = base::ProcessService{}.run(run);
    if (!result || result->timed_out || result->exit_code != 0) return "";
    return base::trim(result->stdout_text);
}

// Filled once by workspace_context and only read afterwards, so the rendered form and the report's
// data agree. An empty pack, persona or digest means there is none. The three counters are numbers
// of files, not of entries inside them.
struct Snapshot {
    std::string root;
    std::string stamp;
    std::string digest;
    std::int64_t learnings = 0, todos = 0, processes = 0;
    std::string pack;
    std::string persona;
};

// Gives the size as text, ready to be placed in the JSON. A persona name that yields no path
// counts as 0.
std::string persona_size(const Snapshot& s) {
    auto path = persona_path(s.root, s.persona);
    return std::to_string(path ? approx_size(*path) : 0);
}

// Builds the document by hand. Values from the workspace are escaped, and an absent pack or
// persona becomes null instead of being dropped, so readers find both keys in either case.
std::string json_form(const Snapshot& s) {
    std::string out = "{\n";
    out += "  \"workspace\": \"" + platform::json::escaped(s.root) + "\",\n";
    out += "  \"timestamp\": \"" + platform::json::escaped(s.stamp) + "\",\n";
    out += "  \"sources\": {\n";
    if (s.pack.empty())
        out += "    \"pack\": null,\n";
    else
        out +=
            "    \"pack\": {\"path\": \"" + platform::json::escaped(s.pack) +
            "\", \"size_bytes\": " + std::to_string(approx_size(resolve_pack_abs(s.root, s.pack))) +
            "},\n";
    if (s.persona.empty())
        out += "    \"persona\": null,\n";
    else
        out += "    \"persona\": {\"name\": \"" + platform::json::escaped(s.persona) +
               "\", \"size_bytes\": " + persona_size(s) + "},\n";
    out += "    \"knowledge\": {\"learnings\": " + std::to_string(s.learnings) +
           ", \"todos\": " + std::to_string(s.todos) +
           ", \"processes\": " + std::to_string(s.processes) + "}\n";
    out += "  }\n";
    // The optional member brings its own leading comma, so the "sources" object before it stays
    // valid as the last member when there is no digest.
    if (!s.digest.empty()) out += "  ,\"spec\": \"AGENTS.md@" + s.digest + "\"\n";
    return out + "}";
}

std::vector<std::string> text_lines(const Snapshot& s, bool explain) {
    std::vector<std::string> lines{"", "=== AI Workspace \xE2\x80\x94 Session Context ===", ""};
    // Cuts the date and the HH:MM part out of the stamp: "2024-05-06T07:08:09Z" gives "2024-05-06
    // 07:08". The stamp must have at least 11 characters, as substr throws when its start lies
    // past the end.
    lines.push_back("Date      : " + s.stamp.substr(0, 10) + " " + s.stamp.substr(11, 5) + " UTC");
    lines.push_back("Workspace : " + s.root);
    lines.push_back("");
    if (auto branch = git_branch(s.root); !branch.empty()) {
        lines.push_back("Branch    : " + branch);
        lines.push_back("");
    }
    project_lines(s.root, lines);
    lines.push_back("");
    todo_lines(s.root, lines);
    lines.push_back("");
    learning_lines(s.root, lines);
    lines.push_back("");
    loop_lines(s.root, lines);
    if (!s.pack.empty()) {
        lines.push_back(box_header("Active Pack", 44));
        lines.push_back("  " + s.pack);
        std::string path = resolve_pack_abs(s.root, s.pack);
        // Notes can be read only from a pack that is a single file; for others the name alone is
        // shown.
        if (base::is_file(path)) {
            std::string notes =
                yaml_string_field(base::read_text_file(path, text_read).value_or(""), "notes");
            if (!notes.empty()) {
                lines.push_back("");
                for (std::string_view line : base::split_lines(notes))
                    lines.push_back("  " + std::string(line));
            }
        }
        lines.push_back("");
    }
    if (!s.persona.empty()) persona_lines(s.root, s.persona, lines);
    state_list_lines(base::path_join(s.root, ".active-skills"), box_header("Active Skills", 41),
                     lines);
    state_list_lines(base::path_join(s.root, ".active-loops"), box_header("Active Loops", 42),
                     lines);
    if (!s.digest.empty()) {
        lines.push_back("Spec      : AGENTS.md@" + s.digest);
        lines.push_back("");
    }
    if (explain) {
        const std::string block = context_explain(
            s.root, s.pack, s.persona, base::path_join(s.root, "knowledge"),
            base::path_join(s.root, "AGENTS.md"), s.learnings, s.todos, s.processes);
        // Line by line, so each is escaped on its own for a terminal.
        size_t start = 0;
        // Each newline ends one piece, and the push after the loop adds what follows the last one.
        // "a\nb" gives "a" and "b"; a block ending in a newline gives a final empty line.
        for (size_t end; (end = block.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(block.substr(start, end - start));
        lines.push_back(block.substr(start));
    }
    lines.push_back(box_rule(58));
    lines.push_back("");
    return lines;
}

}  // namespace

// Lists where the context comes from and how large each source is, as one block of text joined by
// newlines. The counts are passed in rather than taken again, so they match the rest of the
// report. The block begins and ends with an empty line, which sets it apart from the sections
// around it.
std::string context_explain(const std::string& root, const std::string& pack,
                            const std::string& persona, const std::string& knowledge,
                            const std::string& agents_md, std::int64_t learnings,
                            std::int64_t todos, std::int64_t processes) {
    std::vector<std::string> lines{"", box_header("Composition Sources", 36)};
    if (pack.empty()) {
        lines.push_back("  pack      : (none active)");
    } else {
        std::string path = resolve_pack_abs(root, pack);
        lines.push_back("  pack      : [" +
                        std::string(base::path_exists(path) ? "found" : "missing") + "] " + pack +
                        " (" + std::to_string(approx_size(path)) + " B)");
    }
    if (persona.empty()) {
        lines.push_back("  persona   : (none active)");
    } else {
        auto path = persona_path(root, persona);
        // The path is tested before it is dereferenced, since a persona name may not resolve to
        // one. In that case the line reads "missing" with 0 B.
        bool found = path && base::is_file(*path);
        lines.push_back("  persona   : [" + std::string(found ? "found" : "missing") + "] " +
                        persona + " (" + std::to_string(path ? approx_size(*path) : 0) + " B)");
    }
    lines.push_back(
        "  knowledge : " + std::string(base::is_directory(knowledge) ? "present" : "missing") +
        " (" + std::to_string(approx_size(knowledge)) +
        " B) (learnings=" + std::to_string(learnings) + ", todos=" + std::to_string(todos) +
        ", processes=" + std::to_string(processes) + ")");
    if (base::is_file(agents_md))
        lines.push_back("  AGENTS.md : found (" + std::to_string(approx_size(agents_md)) + " B)");
    else
        lines.push_back("  AGENTS.md : (none)");
    lines.push_back("");
    lines.push_back("  Budget analysis: see #335");
    lines.push_back("");
    return base::join_strings(lines, "\n");
}

// Collects the whole snapshot before choosing a form, so both forms start from the same values.
// The pack and persona are those recorded as active in the workspace; pack and profile options are
// not consulted here.
WorkspaceReport workspace_context(const WorkspaceOptions& o) {
    auto root = base::find_workspace_root(o.workspace);
    if (!root) return missing_workspace("context");
    Snapshot s;
    s.root = *root;
    s.stamp = platform::clock::now_stamp();
    std::string agents = base::path_join(s.root, "AGENTS.md");
    // The digest stays empty without an AGENTS.md, and the spec line is then left out of both
    // forms.
    if (base::is_file(agents)) s.digest = base::file_digest(agents, kMaxTextBytes);
    std::string knowledge = base::path_join(s.root, "knowledge");
    s.learnings = count_files(base::path_join(knowledge, "learnings"));
    s.todos = count_files(base::path_join(knowledge, "todos"));
    s.processes = count_files(base::path_join(knowledge, "processes"));
    s.pack = read_strip(base::path_join(s.root, ".active-pack"));
    s.persona = read_active_persona(s.root);

    WorkspaceReport r;
    r.ok = true;
    if (o.json) {
        // The explain option affects the text form alone.
        r.message = json_form(s);
    } else {
        const auto lines = text_lines(s, o.explain);
        r.message = base::join_strings(lines, "\n");
        // Takes the same lines as message but prepares them for the terminal, because they show
        // names and text read from workspace files.
        r.text = base::join_report_lines(lines);
    }
    r.data.set("subcommand", "context");
    r.data.set("workspace", s.root);
    r.data.set("timestamp", s.stamp);
    r.data.set("learnings", std::to_string(s.learnings));
    r.data.set("todos", std::to_string(s.todos));
    r.data.set("processes", std::to_string(s.processes));
    r.data.set("pack", s.pack);
    r.data.set("persona", s.persona);
    // The key is set even without a digest, with an empty value, whereas the JSON document omits
    // "spec" in that case.
    r.data.set("spec", s.digest.empty() ? "" : "AGENTS.md@" + s.digest);
    return r;
}

}  // namespace quillmesh::core::workspace
