// The `completion` command: its verbs, help page and run.
#include "cli/commands/commands.h"

#include <algorithm>
#include <sstream>

#include "cli/completion/completion.h"
#include "cli/domain_error.h"
#include "core/base/identity.h"
#include "core/base/paths.h"
#include "core/loop/loop.h"

namespace quillmesh::cli::commands {

using namespace tables;

CommandSpec completion_command_spec() {
    CommandSpec c = top_level("completion");
    c.subcommands = {leaf("bash", "Bash completion script"), leaf("zsh", "Zsh completion script"),
                     leaf("fish", "Fish completion script"),
                     leaf("powershell", "PowerShell completion script")};
    return c;
}

namespace {

// The loop names offered by the completion scripts: the templates of whichever data root the
// commands would use, a tree on disk or the built-in store.
std::vector<std::string> completion_loop_source() {
    std::vector<std::string> names;
    for (const auto& dir : core::loop::bundled_loop_dirs())
        names.push_back(core::base::base_name(dir));
    return names;
}

}  // namespace

std::string completion_help_page() {
    return std::string(
               "Usage: quillmesh completion <bash|zsh|fish|powershell>\n\nEmit a shell completion "
               "script for the ") +
           core::base::kImplementationName +
           " CLI. Install examples:\n\n"
           "  quillmesh completion bash >> ~/.bashrc\n"
           "  quillmesh completion zsh  >> ~/.zshrc\n"
           "  quillmesh completion fish > ~/.config/fish/completions/quillmesh.fish\n"
           "  quillmesh completion powershell >> $PROFILE\n";
}

int run_completion_command(const CommandArgs& args, OutputMode mode) {
    // The shell word comes first; output flags rebuilt ahead of a word that named no shell
    // leaf have no meaning for a script.
    CommandArgs words;
    for (const auto& a : args)
        if (a != "--json" && a != "--quiet") words.push_back(a);
    if (mode != OutputMode::json) return completion::run_completion(words, completion_loop_source);
    // A script is a script in every mode; a refusal (an unknown shell) is JSON with --json.
    std::ostringstream out, err;
    const int code = completion::run_completion(words, completion_loop_source, out, err);
    if (code == 0) {
        write_stdout(out.str());
        return 0;
    }
    std::string message = err.str();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    std::replace(message.begin(), message.end(), '\n', ' ');
    return render_error(err_usage_flags("shell.unknown", message), mode);
}

}  // namespace quillmesh::cli::commands
