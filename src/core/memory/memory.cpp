#include "core/memory/memory.h"

#include <optional>

#include "core/base/file_lock.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/rewrite_text_file.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/workspace/workspace.h"
#include "platform/clock/clock.h"

namespace quillmesh::core::memory {
namespace {

// Must contain learnings_header word for word, because insert_table_row searches for it. The text
// stops right after the separator without a newline; insert_table_row supplies that before the
// first row.
constexpr std::string_view learnings_created =
    "# General Learnings\n\n| Date | Learning | Context |\n|------|----------|---------|";
constexpr std::string_view todos_created =
    "# Pending Todos\n\n<!-- Add pending items with date added -->\n";

MemoryReport report(bool ok, std::string message, OrderedData data = {}) {
    return {ok, std::move(message), std::move(data)};
}

OrderedData subcommand_data(const std::string& subcommand) {
    OrderedData d;
    d.set("subcommand", subcommand);
    return d;
}

}  // namespace

// A folder that does not open is passed over, so a store without an archive, for example, is no
// error.
void sweep_store_temp_files(const base::Dir& ws) {
    for (const char* folder :
         {"knowledge/learnings", "knowledge/processes", "knowledge/todos",
          "knowledge/archive/learnings", "knowledge/archive/processes", "knowledge/archive/todos"})
        if (auto dir = ws.open(folder)) dir->sweep_temp_files();
}

// The path is used only in the second message; a refusal is worded from the outcome alone.
std::string knowledge_rewrite_error(const base::RewriteOutcome& out, const std::string& path) {
    if (out.failed() == base::RewriteStep::outside)
        return base::rewrite_refusal_text("path outside knowledge/: ", out);
    return base::rewrite_failure_text(out, path);
}

namespace {

// Rewrites knowledge/<rel> below the workspace's handle under its folder's lock, making the
// folders on the way; `change` gets the old text, or `created` for a file that is not there
// yet. knowledge/ is reached from the workspace's handle, never opened as a root from a path:
// a link there (or below) is followed while it stays inside the workspace.
Status write_store_file(const base::Dir& ws, const std::string& rel, std::string_view created,
                        const std::function<std::string(std::string)>& change) {
    // Only an absent old text brings in `created`. A text that is present but empty is handed to
    // `change` as it is, and so gets no heading.
    auto out = base::rewrite_text_file(
        ws, "knowledge/" + rel, knowledge_file_cap,
        [&](const std::optional<std::string>& old) -> std::optional<std::string> {
            return change(old ? *old : std::string(created));
        });
    if (!out.ok())
        return Status::failure(knowledge_rewrite_error(out, ws.path_of("knowledge/" + rel)));
    return ok_status();
}

// Wants a leading pipe, at least one dash, and nothing besides pipes, dashes, colons and spaces.
// `|---|:--|` passes; `| a-b |` fails on its letters and `| |` for want of a dash.
bool is_separator_line(std::string_view line) {
    if (line.empty() || line.front() != '|' || line.find('-') == std::string_view::npos)
        return false;
    return line.find_first_not_of("|-: ") == std::string_view::npos;
}

MemoryReport written(const std::string& type, const std::string& rel) {
    OrderedData d;
    d.set("subcommand", "add");
    d.set("type", type);
    d.set("path", rel);
    return report(true, "Added " + type + " to " + rel, std::move(d));
}

// Both the empty-argument check and the unknown-type check return before the workspace is opened,
// so a bad command leaves the disk untouched.
MemoryReport add_entry(const MemoryOptions& o, const std::string& root, const base::FsService& fs) {
    if (o.content.empty() || o.entry_type.empty())
        return report(false,
                      "Usage: quillmesh memory add --type <type> \"content\"\n"
                      "Types: learning, process, todo");
    const std::string date = platform::clock::today();
    std::string file;
    // The lambdas assigned below capture locals and `o` by reference, so `change` must not be kept
    // or run after this function returns.
    std::function<std::string(std::string)> change;
    std::string created;
    std::string line;  // the row or item; outlives the change that inserts it
    if (o.entry_type == "learning") {
        file = "learnings/general.md";
        created = learnings_created;
        line = "| " + date + " | " + o.content + " | Session |";
        change = [&](std::string text) { return insert_table_row(text, learnings_header, line); };
    } else if (o.entry_type == "process") {
        // Titles that differ only in case or punctuation share a file: "Fix Login!" and "fix
        // login" both become processes/fix-login.md. The title itself is written only when that
        // file is created.
        const std::string slug = process_slug(o.title);
        file = "processes/" + slug + ".md";
        created =
            "# Process: " + (o.title.empty() ? slug : o.title) + "\n\n<!-- How-to procedures -->\n";
        change = [&](std::string text) {
            return text + "\n## " + date + "\n\n" + o.content + "\n";
        };
    } else if (o.entry_type == "todo") {
        file = base::todo_list_file;
        created = todos_created;
        line = "- [ ] " + date + " - " + o.content + "\n";
        change = [&](std::string text) {
            // Splits the text just behind the marker. The second half still begins with the
            // marker's own line break, so the inserted item, which ends in a newline, is followed
            // by an empty line.
            auto at = text.find(todo_marker);
            if (at == std::string::npos) return text + "\n" + line;
            const size_t cut = at + todo_marker.size();
            return text.substr(0, cut) + "\n" + line + text.substr(cut);
        };
    } else {
        return report(false,
                      "Unknown type: " + o.entry_type + "\nValid types: learning, process, todo");
    }
    base::Dir::Options open;
    open.disk = fs.disk;
    auto ws = base::Dir::open_root(root, open);
    if (!ws) return memory_write_err(ws.message());
    sweep_store_temp_files(*ws);
    // The rule of every write below a root: no link carries the entry out of the workspace.
    if (Status err = write_store_file(*ws, file, created, change); !err)
        return memory_write_err(err.message());
    return written(o.entry_type, "knowledge/" + file);
}

MemoryReport list_todos(const std::string& kdir, bool show_done) {
    // Read below the workspace's handle, by the rule its writers follow.
    auto ws = base::Dir::open_root(base::parent_path(kdir));
    const std::string rel = base::base_name(kdir) + "/" + std::string(base::todo_list_file);
    if (!ws || !ws->stat(rel) || !ws->stat_followed(rel))
        return report(true, "(no todos file found)", subcommand_data("todo"));
    // Reached only when the workspace opened and both lookups found the file, so an error here is
    // reported as a failure and not as a missing list.
    const auto read = base::load_knowledge_file(*ws, rel);
    if (!read) return report(false, read.message(), subcommand_data("todo"));
    const std::string& text = *read;
    std::vector<std::string> open, done;
    for (auto line : base::split_lines(text)) {
        // The checkbox prefixes tested below are five bytes long, so a shorter line can match none
        // of them.
        if (line.size() < 5) continue;
        if (line.starts_with("- [ ]"))
            open.emplace_back(line);
        else if (line.starts_with("- [x]") || line.starts_with("- [X]"))
            done.emplace_back(line);
    }
    if (open.empty() && done.empty())
        return report(true, "(no todos found)", subcommand_data("todo"));
    std::vector<std::string> out;
    auto section = [&](const char* heading, const std::vector<std::string>& items) {
        out.insert(out.end(), {"", heading, ""});
        for (const auto& i : items) out.push_back("  " + i);
        out.emplace_back("");
    };
    if (!open.empty()) section("Pending Todos:", open);
    if (show_done && !done.empty())
        section("Completed Todos:", done);
    else if (open.empty())
        out.emplace_back("(no pending todos)");
    auto d = subcommand_data("todo");
    d.set("pending", std::to_string(open.size()));
    MemoryReport r = report(true, base::join_strings(out, "\n"), std::move(d));
    r.text = base::join_report_lines(out);
    return r;
}

}  // namespace

MemoryReport memory_write_err(const std::string& error) {
    return report(false, "write failed: " + error);
}

CommandResult memory_result(const MemoryReport& r) {
    return verb_result("memory", r.ok, r.message, r.data);
}

// Splits the text behind the table head and puts the row between the halves. Given header,
// separator and rows A and B, adding C yields header, separator, C, A, B. Only the first
// occurrence of the header is considered.
std::string insert_table_row(std::string_view text, std::string_view header, std::string_view row) {
    const size_t at = text.find(header);
    // Without the header, just the row is appended after a line break; no table head is written
    // with it.
    if (at == std::string_view::npos) return std::string(text) + "\n" + std::string(row) + "\n";
    const size_t h = at + header.size();
    // u is the insertion point. It stays at the end of the text if the header line has no newline,
    // else moves to the start of the next line, and past that line only if it is a separator.
    size_t u = text.size();
    const size_t nl = text.find('\n', h);
    if (nl != std::string_view::npos) {
        const size_t r = nl + 1;
        u = r;
        if (r < text.size()) {
            const size_t next = text.find('\n', r);
            // e lies one past the separator's newline, or at the end of the text when the
            // separator is the last line, as in newly created learnings.
            const size_t e = next == std::string_view::npos ? text.size() : next + 1;
            const std::string candidate = base::trim(text.substr(r, e - r));
            if (!candidate.empty() && is_separator_line(candidate)) u = e;
        }
    }
    std::string before(text.substr(0, u));
    // Keeps the row on its own line when the head runs up to the end of the text.
    if (before.empty() || before.back() != '\n') before += '\n';
    std::string_view after = text.substr(u);
    // Empty lines between the head and an existing row are removed so the new row joins that
    // table. If something other than a row follows, its spacing is kept.
    const size_t first = after.find_first_not_of('\n');
    if (first != std::string_view::npos && after[first] == '|') after.remove_prefix(first);
    return before + std::string(row) + "\n" + std::string(after);
}

// Runs of other characters become one dash between words, and none at either end: " Deploy: API
// v2!" gives "deploy-api-v2". Only ASCII letters and digits are kept, so no slash or dot survives
// and the result stays a single file name.
std::string process_slug(std::string_view title) {
    if (title.empty()) title = "general";
    std::string slug;
    bool gap = false;
    for (char c : title) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            // The dash is written only when another kept character follows, which is why a
            // trailing gap leaves nothing behind.
            if (gap && !slug.empty()) slug += '-';
            gap = false;
            slug += c;
        } else {
            gap = true;
        }
    }
    // A title with no usable character, such as "!!!", ends up in the same file as an empty title.
    return slug.empty() ? "general" : slug;
}

// Repeats the root lookup and the knowledge path that run_memory uses for its review, so a change
// to either belongs in both.
std::variant<MemoryReviewRun, MemoryReport> start_memory_review(const MemoryOptions& o) {
    auto root = base::find_workspace_root(o.workspace);
    if (!root)
        return report(false, std::string(workspace::workspace_missing),
                      subcommand_data(o.subcommand));
    return gather_memory_review(*root, base::path_join(*root, "knowledge"), o.stale_after, o.fix);
}

// The root is looked up before the subcommand is compared, so outside a workspace even an unknown
// name answers with the missing-workspace text.
MemoryReport run_memory(const MemoryOptions& o, const base::FsService& fs) {
    const std::string& sub = o.subcommand;
    auto root = base::find_workspace_root(o.workspace);
    if (!root)
        return report(false, std::string(workspace::workspace_missing), subcommand_data(sub));
    const std::string kdir = base::path_join(*root, "knowledge");
    if (sub == "review") return memory_review(*root, kdir, o.stale_after, o.fix);
    if (sub == "add") return add_entry(o, *root, fs);
    if (sub == "search") return memory_search(kdir, o);
    if (sub == "inject") return memory_inject(kdir);
    if (sub == "todo") return list_todos(kdir, o.show_done);
    return report(
        false, "Unknown memory subcommand: " + sub + "\nRun 'quillmesh memory --help' for usage.",
        subcommand_data(sub));
}

}  // namespace quillmesh::core::memory
