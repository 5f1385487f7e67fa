/*
 * Reads the memory verbs' tokens into the core's options record; the first non-empty word is the
 * verb and the later ones are gathered as free text.
 */
#include "cli/options/memory_options.h"

#include "cli/options/grammar.h"
#include "core/base/text.h"

namespace quillmesh::cli::options {

Result<core::memory::MemoryOptions> parse_memory_options(const std::vector<std::string>& args) {
    core::memory::MemoryOptions o;
    std::vector<std::string> words;
    Grammar g;
    g.switches = {true_switch("--fix", o.fix), true_switch("--done", o.show_done)};
    g.values = {text_flag("--type", o.entry_type), text_flag("--title", o.title),
                text_flag("--workspace", o.workspace), int_flag("--stale-after", o.stale_after)};
    g.on_word = [&](const std::string& w) {
        if (o.subcommand.empty()) {
            o.subcommand = w;
        } else {
            words.push_back(w);
        }
    };
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // Joined after the scan, so flags may stand between the words: a verb followed by `a --title t
    // b` gives "a b", as content and as query.
    const std::string text = core::base::join_strings(words, " ");
    o.content = text;
    o.query = text;
    return o;
}

}  // namespace quillmesh::cli::options
