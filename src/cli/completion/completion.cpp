/*
 * Produces the shell completion scripts and prints the one asked for. Bash, zsh and PowerShell
 * scripts are fixed templates whose placeholders are filled from shared word lists, while the fish
 * script is put together line by line. The core run_completion picks the shell, fetches loop names
 * only for scripts that use them, and writes to the streams it is given; the shorter overload
 * collects that output in strings and passes it on to the process streams. Loop names must go
 * through completion_loop_names before they reach a script builder, because the builders insert
 * them into shell code unchanged.
 */
#include "cli/completion/completion.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "cli/commands/commands.h"
#include "cli/render.h"
#include "core/agent_tools/agent_tools.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/unicode_lower.h"
#include "platform/text/escape.h"

namespace quillmesh::cli::completion {

namespace {

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, since an empty one matches at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// The words of a space-separated list, each in single quotes, joined by commas: the way a
// PowerShell array literal lists them.
std::string quoted_list(std::string_view words) {
    std::string out;
    // The first word gets only an opening quote and later ones a comma before it: "bash zsh"
    // becomes 'bash','zsh'. Nothing is escaped, so the words must hold no single quote; both
    // callers pass fixed lists.
    for (const auto& w : core::base::split_list(words, " "))
        out += (out.empty() ? "'" : ",'") + w + "'";
    return out;
}

// The separator goes only between names: with ", " the result is "bash, zsh, fish, powershell", as
// the unknown-shell message shows it, and with a space it is a word list for a script.
std::string shell_words(std::string_view separator) {
    std::string out;
    for (auto s : completion_shells)
        out += (out.empty() ? "" : std::string(separator)) + std::string(s);
    return out;
}

// Builds a script from a template whose placeholders @NAME@ are substituted.
std::string fill(std::string text, const std::string& loop_names) {
    // A placeholder the template lacks is simply not found, which lets one function serve three
    // templates. @COMMANDS@ does not match inside @PS_COMMANDS@, because an underscore and not an
    // @ stands before COMMANDS there; the same holds for the shell lists.
    replace_all(text, "@PS_COMMANDS@", quoted_list(completion_commands));
    replace_all(text, "@PS_SHELLS@", quoted_list(shell_words(" ")));
    replace_all(text, "@SHELLS@", shell_words(" "));
    replace_all(text, "@COMMANDS@", completion_commands);
    replace_all(text, "@LOOP_CMDS@", completion_loop_cmds);
    replace_all(text, "@INSTALL_TOOLS@",
                core::agent_tools::joined(core::agent_tools::installable_ids(), " "));
    replace_all(text, "@LOOP_NAMES@", loop_names);
    return text;
}

// Word 0 is the program, so cword 1 completes the command and words[1] then selects the case. For
// "quillmesh loop run" followed by a space and Tab, cword is 3 and the loop names are offered;
// after "loop status" nothing is.
constexpr std::string_view kBash = R"SH(# quillmesh bash completion
_quillmesh_completions() {
    local cur prev words cword
    # Plain bash has no bash-completion package: read the words directly then.
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD > 0 ? COMP_CWORD - 1 : 0]}
    fi
    local commands="@COMMANDS@"
    local loop_cmds="@LOOP_CMDS@"
    local loop_names="@LOOP_NAMES@"
    local install_tools="@INSTALL_TOOLS@"
    if [[ $cword -eq 1 ]]; then
        COMPREPLY=( $(compgen -W "$commands" -- "$cur") )
        return
    fi
    case "${words[1]}" in
        install|update)
            COMPREPLY=( $(compgen -W "--tools --dry-run --force --offline --check --pin --help $install_tools" -- "$cur") )
            ;;
        loop)
            if [[ $cword -eq 2 ]]; then
                COMPREPLY=( $(compgen -W "$loop_cmds" -- "$cur") )
            elif [[ "${words[2]}" == "run" || "${words[2]}" == "init" ]] && [[ $cword -eq 3 ]]; then
                COMPREPLY=( $(compgen -W "$loop_names" -- "$cur") )
            fi
            ;;
        completion)
            COMPREPLY=( $(compgen -W "@SHELLS@" -- "$cur") )
            ;;
        *)
            COMPREPLY=( $(compgen -W "--help --json --quiet" -- "$cur") )
            ;;
    esac
}
complete -F _quillmesh_completions quillmesh
complete -F _quillmesh_completions quillmesh-cli
)SH";

// The same text serves as an autoloaded `_quillmesh` file on fpath (compinit calls it as the
// function) and as lines sourced from ~/.zshrc, where it registers itself with compdef.
constexpr std::string_view kZsh = R"SH(#compdef quillmesh quillmesh-cli
_quillmesh() {
    local -a commands loop_cmds loop_names install_tools
    commands=(@COMMANDS@)
    loop_cmds=(@LOOP_CMDS@)
    loop_names=(@LOOP_NAMES@)
    install_tools=(@INSTALL_TOOLS@)
    _arguments -C "1:command:->command" "*::arg:->args"
    case $state in
        command)
            _describe "command" commands
            ;;
        args)
            case $words[1] in
                loop)
                    _arguments "1:loop subcommand:($loop_cmds)" "2:loop name:($loop_names)"
                    ;;
                completion)
                    _arguments "1:shell:(@SHELLS@)"
                    ;;
                install|update)
                    _arguments "--tools[Tools]:tool:($install_tools)" "--dry-run" "--force" "--help"
                    ;;
            esac
            ;;
    esac
}
if [ "$funcstack[1]" = "_quillmesh" ]; then
    _quillmesh "$@"
else
    (( $+functions[compdef] )) || { autoload -Uz compinit && compinit -i; }
    compdef _quillmesh quillmesh quillmesh-cli
fi
)SH";

// CommandElements counts the program name too, so "quillmesh comp" has two tokens and still
// completes the command, while "quillmesh completion b" has three and offers bash. The template
// has no loop-name placeholder.
constexpr std::string_view kPowerShell =
    R"SH(Register-ArgumentCompleter -Native -CommandName quillmesh,quillmesh-cli -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $cmds = @(@PS_COMMANDS@)
    $shells = @(@PS_SHELLS@)
    $tokens = $commandAst.CommandElements | ForEach-Object { $_.ToString() }
    if ($tokens.Count -le 2) {
        $cmds | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
            [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
        }
        return
    }
    if ($tokens[1] -eq 'completion') {
        $shells | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
            [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
        }
    }
}
)SH";

}  // namespace

// Explicit ASCII ranges keep the answer independent of the locale. The empty name is refused
// separately because all_of is true for an empty range. "nightly-1.2" passes, while "a b" fails at
// the space.
bool is_completable_loop_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

// Sorting has to come before unique, which drops only neighbouring repeats: {"b", "a b", "a", "b"}
// loses "a b" to the check, sorts to a, b, b and yields "a b", now meaning two names.
std::string completion_loop_names(const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const auto& n : names)
        if (is_completable_loop_name(n)) kept.push_back(n);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return core::base::join_strings(kept, " ");
}

std::string bash_completion_script(const std::string& loop_names) {
    return fill(std::string(kBash), loop_names);
}

std::string zsh_completion_script(const std::string& loop_names) {
    return fill(std::string(kZsh), loop_names);
}

// Assembled in code rather than from a template because the loop-name line is optional. The word
// lists land inside single quotes, so none of them may contain one.
std::string fish_completion_script(const std::string& loop_names) {
    const std::string commands(completion_commands);
    std::string s = "# quillmesh fish completion\n";
    s += "complete -c quillmesh -f\n";
    s += "complete -c quillmesh-cli -f\n";
    s += "complete -c quillmesh -n '__fish_use_subcommand' -a '" + commands + "'\n";
    s += "complete -c quillmesh-cli -n '__fish_use_subcommand' -a '" + commands + "'\n";
    s += "complete -c quillmesh -n '__fish_seen_subcommand_from loop' -a '" +
         std::string(completion_loop_cmds) + "'\n";
    // Without names the whole rule is left out instead of being written with an empty word list.
    if (!loop_names.empty())
        s += "complete -c quillmesh -n '__fish_seen_subcommand_from loop; and "
             "__fish_seen_subcommand_from run init' -a '" +
             loop_names + "'\n";
    s += "complete -c quillmesh -n '__fish_seen_subcommand_from completion' -a '" +
         shell_words(" ") + "'\n";
    return s;
}

// Takes no loop names, since its template has no place for them; the empty string only satisfies
// the signature of fill.
std::string powershell_completion_script() {
    return fill(std::string(kPowerShell), "");
}

int run_completion(const std::vector<std::string>& words, const LoopNameSource& loop_names,
                   std::ostream& out, std::ostream& err) {
    // No words at all counts as a request for help, so it prints the usage to out and returns 0,
    // not an error. The size test must come first, as words[0] does not exist then.
    if (words.empty() || words[0] == "-h" || words[0] == "--help" || words[0] == "help") {
        out << commands::completion_help_page() << std::flush;
        return 0;
    }
    const std::string shell = core::base::simple_lower(words[0]);
    // Wrapped in a lambda so the source is called only inside the branch that needs it; PowerShell
    // and unknown shells never ask. An empty std::function would throw when called, so it is
    // replaced by an empty list.
    auto names = [&] {
        return completion_loop_names(loop_names ? loop_names() : std::vector<std::string>{});
    };
    std::string script;
    if (shell == "bash") {
        script = bash_completion_script(names());
    } else if (shell == "zsh") {
        script = zsh_completion_script(names());
    } else if (shell == "fish") {
        script = fish_completion_script(names());
    } else if (shell == "powershell" || shell == "pwsh") {
        script = powershell_completion_script();
    } else {
        // The word was typed by the user, so its control bytes are escaped before they can reach
        // the terminal.
        err << "Unknown shell: " << platform::text::escape_control_bytes(shell)
            << "\nSupported: " << shell_words(", ") << "\n"
            << std::flush;
        return 2;
    }
    // The empty test guards back(), which is undefined on an empty string.
    if (script.empty() || script.back() != '\n') script += '\n';
    out << script << std::flush;
    return 0;
}

int run_completion(const std::vector<std::string>& words, const LoopNameSource& loop_names) {
    // Through strings rather than std::cout: a program that includes <iostream> builds the
    // standard streams at every start, whatever command runs.
    std::ostringstream out, err;
    int code = run_completion(words, loop_names, out, err);
    // A script cut short by a failed write is named on standard error, as every output is.
    write_stdout(out.str());
    // str() returns a new string on each call, so one copy is kept to make the pointer and the
    // size belong together.
    const std::string text = err.str();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return code;
}

}  // namespace quillmesh::cli::completion
