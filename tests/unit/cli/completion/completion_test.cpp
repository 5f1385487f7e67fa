/*
 * Checks the completion command and the scripts it prints for bash, zsh, fish and PowerShell. Some
 * tests compare the printed text by line or as a whole, others hand the script to the real shell,
 * first for a syntax check and then to complete sample command lines. Loop names reach the scripts
 * through a callback and are filtered and sorted before they are written. The tests that run a
 * shell need it at a fixed path and fail when it is missing.
 */
#include "cli/completion/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/commands/commands.h"
#include "cli/tables/command_tables.h"
#include "core/base/strings.h"
#include "core/loop/loop.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::cli::completion;
using quillmesh::testing::run_program;
using quillmesh::testing::RunSpec;
using quillmesh::testing::TempDir;

namespace {

// The newline that ends the text adds no extra empty line, so a count here equals the number of
// finished lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Run {
    int code;
    std::string out, err;
};

Run complete_for(const std::vector<std::string>& words,
                 const std::vector<std::string>& loops = {}) {
    // Both streams and the exit code are captured, so a test can show that usage goes to one
    // stream and errors to the other.
    std::ostringstream out, err;
    int code = run_completion(
        words, [&] { return loops; }, out, err);
    return {code, out.str(), err.str()};
}

// Runs the bash script's completion function for a command line, in a plain bash or with a
// stand-in for the bash-completion package's helper.
std::string bash_complete(const std::string& script_path, const std::string& line_words, int cword,
                          bool with_package = true) {
    // Plays the part of bash when Tab is pressed: it sources the script, fills COMP_WORDS and
    // COMP_CWORD, calls the completion function and prints the replies joined by spaces. The words
    // are pasted in as shell source, so '' in line_words makes an empty word. Printf ends with a
    // newline, hence no match prints as a lone "\n".
    const std::string program =
        std::string(with_package ? "_init_completion() { words=(\"${COMP_WORDS[@]}\"); "
                                   "cword=$COMP_CWORD; cur=${COMP_WORDS[COMP_CWORD]}; }\n"
                                 : "") +
        "source '" + script_path +
        "'\n"
        "COMP_WORDS=(" +
        line_words + ")\nCOMP_CWORD=" + std::to_string(cword) +
        "\n_quillmesh_completions\nprintf '%s\\n' \"${COMPREPLY[*]}\"\n";
    auto r = run_program("/bin/bash", RunSpec{{"-c", program}, std::nullopt, "", ""});
    EXPECT_EQ(r.code, 0) << r.err;
    // Anything on standard error fails the call, which catches a script that needs the package's
    // helper when it is not defined.
    EXPECT_EQ(r.err, "");
    return r.out;
}

}  // namespace

TEST(Completion, UsageForNoShellOrHelpWords) {
    for (const auto& words :
         std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
        auto r = complete_for(words);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, quillmesh::cli::commands::completion_help_page());
    }
    auto lines = lines_of(quillmesh::cli::commands::completion_help_page());
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "Usage: quillmesh completion <bash|zsh|fish|powershell>");
    EXPECT_EQ(lines[7], "  quillmesh completion powershell >> $PROFILE");
}

TEST(Completion, UnknownShellGoesToStandardErrorWithCode2) {
    // Both rows expect "tcsh" in the message because the word is lower-cased before it is
    // reported.
    for (const std::string word : {"tcsh", "TCSH"}) {
        auto r = complete_for({word});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Unknown shell: tcsh\nSupported: bash, zsh, fish, powershell\n");
    }
}

TEST(Completion, ShellWordInAnyCaseAndScriptShapes) {
    auto bash = complete_for({"BASH", "ignored"}, {"pr-babysitter", "daily-triage"});
    EXPECT_EQ(bash.code, 0);
    auto b = lines_of(bash.out);
    // The indexes below are zero-based positions in the script, so inserting a line there shifts
    // every later index and the total.
    ASSERT_EQ(b.size(), 41u);
    EXPECT_EQ(b[0], "# quillmesh bash completion");
    EXPECT_EQ(b[12], "    local commands=\"" + std::string(completion_commands) + "\"");
    EXPECT_EQ(b[14], "    local loop_names=\"daily-triage pr-babysitter\"");
    EXPECT_EQ(b[15],
              "    local install_tools=\"claude-code cursor opencode copilot windsurf pi "
              "muse-code\"");
    EXPECT_EQ(b[40], "complete -F _quillmesh_completions quillmesh-cli");

    auto z = lines_of(complete_for({"zsh"}).out);
    ASSERT_EQ(z.size(), 33u);
    EXPECT_EQ(z[0], "#compdef quillmesh quillmesh-cli");
    // Without loops the array is still declared, but empty.
    EXPECT_EQ(z[5], "    loop_names=()");
    EXPECT_EQ(z[28], "    _quillmesh \"$@\"");

    auto ps = complete_for({"Pwsh"});
    EXPECT_EQ(ps.out, powershell_completion_script());
    EXPECT_EQ(lines_of(ps.out).size(), 17u);
    EXPECT_EQ(complete_for({"powershell"}).out, ps.out);

    // The script must end in exactly one newline: the last character is one and the character
    // before it is not. The size check keeps the index size - 2 from wrapping around.
    for (const auto& out : {bash.out, complete_for({"zsh"}).out, ps.out}) {
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out.back(), '\n');
        EXPECT_NE(out[out.size() - 2], '\n');
    }
}

// The word lists are written once; every script spells them the same way.
TEST(Completion, EveryScriptListsTheSameWords) {
    // Counts words as spaces plus one, which holds as long as single spaces separate them and none
    // stands at either end.
    EXPECT_EQ(std::count(completion_commands.begin(), completion_commands.end(), ' ') + 1, 24);
    EXPECT_EQ(std::count(completion_loop_cmds.begin(), completion_loop_cmds.end(), ' ') + 1, 9);
    // Apart from help, every word names a top-level command or its alias.
    for (const auto& word : quillmesh::core::base::split_list(completion_commands, " ")) {
        // The help word is skipped because the entry table is not required to contain it.
        if (word == "help") continue;
        bool named = false;
        for (const auto& e : quillmesh::cli::tables::top_level_entries())
            named = named || e.name == word || e.alias == word;
        EXPECT_TRUE(named) << word;
    }

    auto ps = lines_of(powershell_completion_script());
    ASSERT_EQ(ps.size(), 17u);
    // The same 24 words in PowerShell's form, quoted and joined by commas, so a new command has to
    // be added here too.
    EXPECT_EQ(ps[2],
              "    $cmds = @('install','update','uninstall','doctor','diff','skills','mcp',"
              "'plugin','loop','workspace','memory','project','devcompanion','dc','insights',"
              "'build','inventory','matrix','release','swarm','serve','completion','help',"
              "'version')");
    EXPECT_EQ(ps[3], "    $shells = @('bash','zsh','fish','powershell')");

    auto b = lines_of(bash_completion_script(""));
    EXPECT_EQ(b[13], "    local loop_cmds=\"" + std::string(completion_loop_cmds) + "\"");
    EXPECT_EQ(b[32],
              "            COMPREPLY=( $(compgen -W \"bash zsh fish powershell\" -- \"$cur\") )");
    auto z = lines_of(zsh_completion_script(""));
    EXPECT_EQ(z[3], "    commands=(" + std::string(completion_commands) + ")");
    EXPECT_EQ(z[18], "                    _arguments \"1:shell:(bash zsh fish powershell)\"");
}

TEST(Completion, FishScriptExactWithAndWithoutLoops) {
    // The expected script is cut in two because the line with loop names sits between the parts.
    // Without loops that line is left out entirely, not written with an empty list.
    const std::string head =
        "# quillmesh fish completion\n"
        "complete -c quillmesh -f\n"
        "complete -c quillmesh-cli -f\n"
        "complete -c quillmesh -n '__fish_use_subcommand' -a '" +
        std::string(completion_commands) +
        "'\n"
        "complete -c quillmesh-cli -n '__fish_use_subcommand' -a '" +
        std::string(completion_commands) +
        "'\n"
        "complete -c quillmesh -n '__fish_seen_subcommand_from loop' -a 'init run status audit "
        "cost schedule sync templates help'\n";
    const std::string tail =
        "complete -c quillmesh -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish "
        "powershell'\n";
    EXPECT_EQ(complete_for({"fish"}).out, head + tail);
    EXPECT_EQ(complete_for({"fish"}, {"b", "a"}).out,
              head +
                  "complete -c quillmesh -n '__fish_seen_subcommand_from loop; and "
                  "__fish_seen_subcommand_from run init' -a 'a b'\n" +
                  tail);
}

TEST(Completion, OnlySafeLoopNamesAreWrittenSortedOnce) {
    // Letters, digits, dot, underscore and hyphen are allowed. Of the ten inputs, six are dropped
    // for blanks, quotes, other signs, non-ASCII letters or being empty, and the repeated a_1 is
    // written once, which leaves three. The names are joined by spaces inside shell text, where a
    // blank would split a name and $( ) could be run.
    EXPECT_EQ(completion_loop_names({"b.2", "a_1", "x$(touch pwned)", "it's", "", "a_1", "c-3",
                                     "sp ace", "new\nline", "ünï"}),
              "a_1 b.2 c-3");
    EXPECT_TRUE(is_completable_loop_name("Daily-Triage_2.v1"));
    EXPECT_FALSE(is_completable_loop_name("a;b"));
}

TEST(Completion, LoopNamesComeFromTheDataRootsTemplates) {
    TempDir root;
    root.write("loops/pr-babysitter/loop.yaml", "name: x\n");
    root.write("loops/daily-triage/loop.yaml", "name: x\n");
    root.write("loops/other-files/README.md", "x");
    root.write("loops/plain-file", "x");
    // A directory called loop.yaml does not make its parent a template; the entry has to be a
    // file.
    quillmesh::testing::make_dirs(root("loops/dir-named/loop.yaml"));
    root.write("loops/x$(touch pwned)/loop.yaml", "name: x\n");
    quillmesh::testing::EnvGuard env;
    // Points the loop lookup at the temporary tree, so the result does not depend on installed
    // templates.
    env.set("QUILLMESH_ROOT", root.path());
    std::vector<std::string> names;
    for (const auto& dir : quillmesh::core::loop::bundled_loop_dirs())
        names.push_back(dir.substr(dir.rfind('/') + 1));
    EXPECT_EQ(names,
              (std::vector<std::string>{"daily-triage", "pr-babysitter", "x$(touch pwned)"}));
    // A crafted directory name is listed but never reaches a script.
    EXPECT_EQ(completion_loop_names(names), "daily-triage pr-babysitter");
}

TEST(Completion, ScriptsPassTheShellsOwnSyntaxCheck) {
    TempDir dir;
    const std::vector<std::string> loops = {"daily-triage", "pr-babysitter"};
    struct Shell {
        // Fish appears twice since its script has one line fewer without loop names, and both
        // shapes have to parse.
        std::string program, file, script;
    } shells[] = {
        {"/bin/bash", "q.bash", complete_for({"bash"}, loops).out},
        {"/usr/bin/zsh", "q.zsh", complete_for({"zsh"}, loops).out},
        {"/usr/bin/fish", "q.fish", complete_for({"fish"}, loops).out},
        {"/usr/bin/fish", "q-empty.fish", complete_for({"fish"}).out},
    };
    for (const auto& s : shells) {
        if (!quillmesh::testing::path_exists(s.program)) {
            // A missing shell counts as a failure, but the loop goes on so that the other shells
            // are still checked.
            ADD_FAILURE() << s.program << " missing: run scripts/setup";
            continue;
        }
        const std::string path = dir.write(s.file, s.script);
        // With -n these shells read and parse the script without running its commands.
        auto r = run_program(s.program, RunSpec{{"-n", path}, std::nullopt, "", ""});
        EXPECT_EQ(r.code, 0) << s.file << ": " << r.err;
    }
}

TEST(Completion, BashScriptCompletesCommandsLoopVerbsAndNames) {
    TempDir dir;
    const std::string path =
        dir.write("q.bash", complete_for({"bash"}, {"daily-triage", "pr-babysitter"}).out);
    // Every case runs with and without the package's helper, because the script has to give the
    // same answers either way.
    for (bool package : {true, false}) {
        SCOPED_TRACE(package ? "with bash-completion" : "plain bash");
        auto complete = [&](const std::string& words, int cword) {
            return bash_complete(path, words, cword, package);
        };
        // The number is the zero-based index of the word being completed, here "d" at 1. Replies
        // keep the order of the command list and are not sorted.
        EXPECT_EQ(complete("quillmesh d", 1), "doctor diff devcompanion dc\n");
        EXPECT_EQ(complete("quillmesh loop s", 2), "status schedule sync\n");
        EXPECT_EQ(complete("quillmesh loop run ''", 3), "daily-triage pr-babysitter\n");
        // Loop names are offered after run but not after audit, so the reply is empty.
        EXPECT_EQ(complete("quillmesh loop audit ''", 3), "\n");
        EXPECT_EQ(complete("quillmesh completion p", 2), "powershell\n");
        EXPECT_EQ(complete("quillmesh-cli install --d", 2), "--dry-run\n");
        EXPECT_EQ(complete("quillmesh gu", 1), "\n");
        // Index 0 is the program's own name, for which nothing is offered.
        EXPECT_EQ(complete("quillmesh", 0), "\n");
    }
}

TEST(Completion, FishScriptCompletesLoopNamesAfterRun) {
    if (!quillmesh::testing::path_exists("/usr/bin/fish"))
        FAIL() << "fish missing: run scripts/setup";
    TempDir dir;
    const std::string path = dir.write("q.fish", complete_for({"fish"}, {"nightly"}).out);
    // --no-config keeps the user's own fish settings out of the result. "complete -C" asks fish
    // for the candidates of the given line, and the blank after "run" starts a new word; without
    // it fish would be completing "run" itself.
    auto r = run_program(
        "/usr/bin/fish",
        RunSpec{{"--no-config", "-c", "source '" + path + "'; complete -C 'quillmesh loop run '"},
                std::nullopt,
                "",
                ""});
    EXPECT_EQ(r.code, 0) << r.err;
    // Searches for the name instead of comparing the whole output, so other candidates or
    // descriptions beside it do no harm.
    EXPECT_NE(r.out.find("nightly"), std::string::npos) << r.out;
}
