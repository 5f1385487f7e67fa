// The `memory` command: its flags, options, help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/base/strings.h"
#include "core/memory/memory.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

// Parses the arguments of `memory`, runs the chosen operation in core::memory and renders the
// outcome. Control takes one of three paths after a successful parse: a help verb is answered at
// once, `review` is started separately so that its findings can be streamed, and other verbs go
// through run_memory as one finished report. The help result is also what the serve command gives
// the server for this area.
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

// Scans strictly: an error from scan_tokens is returned as it is and the half-filled options are
// discarded. The grammar's flags and callback write straight into the local options, so those must
// outlive the scan.
Result<core::memory::MemoryOptions> parse_memory_options(const std::vector<std::string>& args) {
    core::memory::MemoryOptions o;
    std::vector<std::string> words;
    Grammar g;
    g.switches = {true_switch("--fix", o.fix), true_switch("--done", o.show_done)};
    g.values = {text_flag("--type", o.entry_type), text_flag("--title", o.title),
                text_flag("--workspace", o.workspace), int_flag("--stale-after", o.stale_after)};
    g.on_word = [&](const std::string& w) {
        // The first word that is not empty becomes the subcommand; later words are kept in order,
        // empty ones included.
        if (o.subcommand.empty()) {
            o.subcommand = w;
        } else {
            words.push_back(w);
        }
    };
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // The words are joined by single spaces, so `memory add buy milk` and `memory add "buy milk"`
    // both give `buy milk`. The same text fills content and query, which spares the parser from
    // knowing which one a verb reads.
    const std::string text = core::base::join_strings(words, " ");
    o.content = text;
    o.query = text;
    return o;
}

namespace {

// A raw string ends at the first closing parenthesis followed directly by a double quote, so the
// help text must not contain that pair.
const char* const kMemory = R"(memory — Persistent knowledge base management.

Usage:
    quillmesh memory <subcommand> [args]

Subcommands:
    add --type <type> [--title TITLE] [--workspace PATH] "content"
                       Add a learning, process, or todo entry
    search "query"     Case-insensitive search across all knowledge files
    inject             Output full knowledge base for AI session injection
    review [--fix] [--stale-after N]
                       Detect duplicates, stale/orphan refs, and contradictions
    todo [--done]       List unchecked todos (--done includes completed)

Types for add:
    learning   Factual session learning (knowledge/learnings/general.md)
    process    How-to procedure (knowledge/processes/<topic>.md)
    todo       Follow-up item (knowledge/todos/pending.md)

Options:
    --workspace PATH   Override workspace root
    --json             Structured CommandResult JSON
    --help             Show this help message
)";

}  // namespace

std::string memory_help_page() {
    return kMemory;
}

core::CommandResult memory_help_result() {
    core::memory::MemoryReport r{true, memory_help_page(), {}};
    // Marks the result as help in its data, since the report otherwise carries only the page text.
    r.data.set("subcommand", "help");
    return core::memory::memory_result(r);
}

int run_memory_command(const CommandArgs& args, OutputMode mode) {
    auto parsed = parse_memory_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    if (is_help_verb(parsed->subcommand)) return render(memory_help_result(), mode);
    if (parsed->subcommand == "review") {
        // Starting a review gives either a finished report, rendered like that of other verbs, or
        // a run whose message is still to be written.
        auto started = core::memory::start_memory_review(*parsed);
        if (auto* answer = std::get_if<core::memory::MemoryReport>(&started))
            return render_escaped(core::memory::memory_result(*answer), mode);
        // A reference into `started`, which therefore has to stay alive until render_streamed has
        // called the writer below.
        const auto& review = std::get<core::memory::MemoryReviewRun>(started);
        return render_streamed(core::memory::memory_result(review.head()), mode,
                               [&](const auto& write) { review.write_message(write); });
    }
    const auto report = core::memory::run_memory(*parsed);
    // The inject block goes to an agent as the notes hold it: their tabs stay, every other
    // control byte is escaped.
    if (parsed->subcommand == "inject" && report.text.empty())
        return render_fields(core::memory::memory_result(report), mode);
    return render_escaped(core::memory::memory_result(report), mode, report.text);
}

}  // namespace quillmesh::cli::commands
