// Every family's command surface through the built executable: argument refusals, flags
// shared by a family's verbs, completion scripts, the desktop launcher and the inventory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "cli_machine.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

// A private machine: home, XDG tree and a working directory outside any checkout.
struct Machine : CliMachine {
    // Default member initialisers run after the CliMachine base is built, so `t` can already hand
    // out a path here.
    std::string work = t("work");

    // The directory has to exist before `cwd` names it, because each later `run` on this machine
    // starts there.
    Machine() {
        make_dirs(work);
        cwd = work;
    }
};

// Exit code of a command line that its family accepted, whether or not the family's core is
// built yet and whatever the core makes of it.
constexpr int kAccepted = -1;

// Rows are brace-initialised by position, so the field order is part of every table below: words,
// standard output, standard error, exit code. Both outputs are compared in full, not searched.
struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
};

// Each row gets a machine of its own, so files written by one command cannot change the result of
// the next. The checks are EXPECTs: a failing row is reported and the rest still run.
void run_table(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Machine m;
        auto r = m.run(c.args);
        // All rows fail on the same source lines, so the printed words are what identifies the row
        // in a failure message.
        const std::string line = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.err, c.err) << line;
        // The marker is negative and so cannot be confused with a real exit status. It admits 0
        // and 1 but not 2, the code the usage refusals below end with. The outputs were already
        // compared above, so an accepted row must also be silent.
        if (c.code == kAccepted)
            EXPECT_TRUE(r.code == 0 || r.code == 1) << line << " exit " << r.code;
        else
            EXPECT_EQ(r.code, c.code) << line;
    }
}

// A root flag written with "=" ends the flag pre-check at the first token, and "--" makes the
// parser keep the next token as a positional word: the only way a family's parser can meet a
// value flag with nothing after it.
std::vector<std::string> past_the_checks(std::vector<std::string> path, const std::string& last) {
    // For {"loop", "run"} and "--name" the result is `--quiet=false loop run -- --name`. The root
    // flag must be the first word, and the flag under test the last, so that nothing follows it.
    path.insert(path.begin(), "--quiet=false");
    path.push_back("--");
    path.push_back(last);
    return path;
}

TEST(FamilyArguments, AValueFlagWithoutValueIsRefusedBeforeTheFamilyRuns) {
    // `flag` is what is typed and `reported` is the spelling expected in the message. They differ
    // for `--older_than`, which comes back as `--older-than`: the underscore form is accepted as
    // the same flag.
    struct Row {
        std::vector<std::string> path;
        std::string flag;
        std::string reported;
    };
    const std::vector<Row> rows = {
        {{"install"}, "--tools", "--tools"},
        {{"update"}, "--pin", "--pin"},
        {{"rollback"}, "--tools", "--tools"},
        {{"skills", "list"}, "--domain", "--domain"},
        {{"loop", "run"}, "--name", "--name"},
        {{"ci-wait"}, "--timeout", "--timeout"},
        {{"workspace", "init"}, "--profile", "--profile"},
        {{"memory", "review"}, "--stale-after", "--stale-after"},
        {{"project", "clone"}, "-C", "-C"},
        {{"dc", "queue"}, "-t", "-t"},
        {{"devcompanion", "done"}, "--id", "--id"},
        {{"swarm", "task", "complete"}, "--run-id", "--run-id"},
        {{"swarm", "prune"}, "--older_than", "--older-than"},
        {{"serve"}, "--auth-token", "--auth-token"},
    };
    std::vector<Case> cases;
    for (const auto& row : rows)
        cases.push_back(
            {past_the_checks(row.path, row.flag), "", row.reported + " requires an argument\n", 2});
    // The readers of these families cannot fail: the same line reaches the family.
    for (std::vector<std::string> path : {std::vector<std::string>{"build"},
                                          {"diff"},
                                          {"doctor"},
                                          {"insights"},
                                          {"mcp", "health"},
                                          {"plugin", "check"}}) {
        auto args = past_the_checks(path, "--target");
        // These rows reach the family, whose output would break the comparison with empty strings,
        // so quiet is switched on. Overwriting the first word keeps the "=" form that the helper
        // relies on.
        args.front() = "--quiet=true";
        cases.push_back({args, "", "", kAccepted});
    }
    // In JSON mode the refusal is the one JSON document on standard output.
    cases.push_back({{"--json=true", "loop", "run", "--", "--name"},
                     "{\"ok\":\"false\",\"code\":\"flag.invalid\",\"class\":\"usage_flags\","
                     "\"message\":\"--name requires an argument\"}\n",
                     "",
                     2});
    run_table(cases);
}

TEST(FamilyArguments, FamilyFlagsAreAcceptedAfterEveryVerb) {
    std::vector<Case> cases;
    for (std::vector<std::string> args : {
             // The first element spells out its type because a range-for over a braced list has to
             // deduce the element type, and a nested brace list gives it nothing to deduce from.
             std::vector<std::string>{"swarm", "handoff", "create", "--type", "commit",
                                      "--priority", "5"},
             {"swarm", "ls", "-C", "dir", "--no-attach"},
             {"memory", "search", "--workspace", "w", "--stale-after", "3", "x"},
             {"project", "list", "-C", "dir"},
             {"dc", "status", "-t", "review", "-r", "text"},
             {"mcp", "list", "--offline"},
             {"skills", "validate", "--domain", "core"},
             {"workspace", "personas", "--explain", "--pack", "p"},
             // Scheduled runs pass it; it is accepted and changes nothing.
             {"loop", "templates", "--non-interactive"},
         }) {
        // Put last, the flag is itself tested after the verb and its arguments, and it mutes the
        // family so that the empty outputs hold whatever the core decides.
        args.push_back("--quiet");
        cases.push_back({args, "", "", kAccepted});
    }
    // gate-check's own words stand in front: after them every word is the gh call's.
    cases.push_back(
        {{"loop", "gate-check", "--tier", "L2", "--quiet", "pr", "view"}, "", "", kAccepted});
    // A verb's own flag belongs to that verb only: the pre-check lets it pass and the parser
    // refuses it on a sibling.
    cases.push_back({{"loop", "run", "--tier", "L2"},
                     "",
                     "error: unknown flag `--tier` for command `quillmesh loop run`\n",
                     1});
    // Leaf flags are not shared with anything.
    cases.push_back({{"gui", "--days", "3"}, "", "unknown flag: --days\n", 2});
    // A group without a verb refuses a foreign flag too. The pre-check ends with 2 and its short
    // message, while the parser's refusal in the `loop run` row above ends with 1 and names the
    // full command.
    cases.push_back({{"workspace", "--ssh"}, "", "unknown flag: --ssh\n", 2});
    run_table(cases);
}

// A real install comes first so that there is something to lose. Both command lines then run
// against that same install, with `--dry-run` once before and once after `--rollback`, since the
// order of the two flags must not matter.
TEST(FamilyArguments, UninstallPreviewNeverDeletesWhateverFollowsIt) {
    Machine m;
    m.use_install_data();
    auto installed = m.run({"install", "--tools", "cursor"});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    const std::string rule = m.env["HOME"] + "/.cursor/rules/general.mdc";
    const std::string receipt =
        m.env["XDG_CONFIG_HOME"] + "/quillmesh/receipts/cursor-quillmesh-profiles.json";
    // Checked with ASSERT so that an install which wrote nothing stops the test here, instead of
    // looking as if the preview had deleted the files.
    ASSERT_TRUE(path_exists(rule));
    ASSERT_TRUE(path_exists(receipt));
    for (std::vector<std::string> args :
         {std::vector<std::string>{"uninstall", "--dry-run", "--rollback", "--tools", "cursor"},
          {"rollback", "--rollback", "--dry-run"}}) {
        // The exit code and output are ignored on purpose: whether the combination is accepted or
        // refused, the rule and its receipt must survive.
        m.run(args);
        EXPECT_TRUE(path_exists(rule)) << ::testing::PrintToString(args);
        EXPECT_TRUE(path_exists(receipt)) << ::testing::PrintToString(args);
    }
}

TEST(FamilyArguments, SecretsAreShownAsEnvironmentVariablesAndNeverEchoed) {
    Machine m;
    auto page = m.run({"serve", "--help"});
    // The leading newline and two spaces tie the match to a whole example line of the help page,
    // not to a fragment inside a sentence.
    EXPECT_NE(page.out.find("\n  QUILLMESH_TOKEN=$TOKEN quillmesh serve --host 0.0.0.0 "
                            "--allow-remote\n"),
              std::string::npos)
        << page.out;
    EXPECT_EQ(page.out.find("--auth-token $"), std::string::npos);
    EXPECT_NE(m.run({"help", "serve"}).out.find("set env QUILLMESH_TOKEN"), std::string::npos);
    for (const char* verb : {"gate-check", "gate-issue-receipt"})
        EXPECT_NE(m.run({"loop", "help", verb}).out.find("set env QMX_GATE_SECRET"),
                  std::string::npos)
            << verb;

    // The value is given before the word that causes the refusal, so the program has already read
    // it when it composes the message. The rows cover the parser in text mode, the parser in JSON
    // mode, and an unknown flag.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--quiet=false", "serve", "--auth-token", "s3cr3t-value", "--",
                                   "--port"},
          {"--json=true", "loop", "gate-check", "--secret", "s3cr3t-value", "--", "--name"},
          {"serve", "--auth-token", "s3cr3t-value", "--bogus"}}) {
        auto r = m.run(args);
        EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
        // Searching both streams for the first part of the value also catches a message that
        // prints it shortened.
        EXPECT_EQ((r.out + r.err).find("s3cr3t"), std::string::npos) << r.out << r.err;
    }
}

// Loop names as a shell sees them: the bash script's completion after `loop run`.
std::string bash_loop_names(const std::string& script_path) {
    // The stub replaces the helper of the bash-completion package, so the script can run without
    // it, and fills the variables the script reads. Word 3 is the empty string after `quillmesh
    // loop run`, counting from 0, which asks for all candidates. `[*]` joins them with spaces on
    // one line. The path sits in single quotes and must not contain one.
    const std::string program =
        "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; "
        "cur=${COMP_WORDS[COMP_CWORD]}; }\n"
        "source '" +
        script_path +
        "'\nCOMP_WORDS=(quillmesh loop run '')\nCOMP_CWORD=3\n_quillmesh_completions\n"
        "printf '%s\\n' \"${COMPREPLY[*]}\"\n";
    auto r = run_program("/bin/bash", RunSpec{{"-c", program}, std::nullopt, "", ""});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

std::string builtin_loop_names() {
    // Directory iteration has no fixed order, so the set supplies the sorted order that the
    // scripts are compared against.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(std::string(QUILLMESH_SOURCE_DIR) + "/loops"))
        if (fs::is_regular_file(e.path() / "loop.yaml")) names.insert(e.path().filename().string());
    std::string joined;
    // The separator is added only once something is there: "a" and "b" give "a b", and no names
    // give an empty string.
    for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;
    return joined;
}

TEST(Completion, ScriptsFromTheExecutablePassTheShellsSyntaxCheck) {
    Machine m;
    const struct {
        const char* shell;
        const char* program;
    } shells[] = {{"bash", "/bin/bash"}, {"zsh", "/usr/bin/zsh"}, {"fish", "/usr/bin/fish"}};
    // With `-n` a shell parses the file without running its commands, so this proves the syntax
    // and nothing about behaviour; the tests below run the bash and zsh scripts.
    for (const auto& s : shells) {
        auto r = m.run({"completion", s.shell});
        ASSERT_EQ(r.code, 0) << s.shell << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(path_exists(s.program)) << s.program << " missing: run scripts/setup";
        const std::string path = m.t.write(std::string("script.") + s.shell, r.out);
        auto check = run_program(s.program, RunSpec{{"-n", path}, std::nullopt, "", ""});
        EXPECT_EQ(check.code, 0) << s.shell << ": " << check.err;
    }
    // PowerShell is not started here, just the opening line and the final newline are compared.
    // `--json` in front must not wrap the script in JSON, because a shell has to be able to load
    // the output.
    auto ps = m.run({"--json", "completion", "powershell"});
    EXPECT_EQ(ps.code, 0);
    // `rfind` with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the rest of the script.
    EXPECT_EQ(
        ps.out.rfind("Register-ArgumentCompleter -Native -CommandName quillmesh,quillmesh-cli "
                     "-ScriptBlock {\n",
                     0),
        0u);
    EXPECT_EQ(ps.out.back(), '\n');
}

// Types `quillmesh inst<TAB>` into an interactive zsh whose start-up files are in `home`
// and returns what the terminal showed.
std::string zsh_tab_session(const Machine& m, const std::string& home) {
    // Completion needs a terminal, which zpty provides. The inner zsh reads .zshrc through
    // ZDOTDIR. The text with the tab is sent without a newline, the pause gives completion time to
    // rewrite the line, and DONE is the mark at which reading stops. Without the pause, DONE could
    // arrive before the completed word is shown.
    const std::string driver = m.t.write("drive.zsh", R"(zmodload zsh/zpty
zpty z "ZDOTDIR=$HOME zsh -i"
zpty -w -n z $'quillmesh inst\t'
sleep 1
zpty -w -n z $' DONE\n'
zpty -r -m z out '*DONE*'
zpty -d z
print -r -- "$out"
)");
    auto env = m.env;
    // The copy leaves the machine's own HOME alone while each session gets its own start-up files.
    env["HOME"] = home;
    // If DONE never appears the read would wait on, so `timeout` ends the session after 30 seconds
    // with a non-zero code and the check below fails instead of hanging. `-f` keeps the driving
    // shell from reading the .zshrc meant for the inner one.
    auto r = run_program("/usr/bin/timeout",
                         RunSpec{{"30", "/usr/bin/zsh", "-f", driver}, env, home, ""});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out + r.err;
}

TEST(Completion, ZshScriptWorksSourcedFromZshrcAndAsAnFpathFile) {
    Machine m;
    ASSERT_TRUE(path_exists("/usr/bin/zsh")) << "zsh missing: run scripts/setup";
    auto script = m.run({"completion", "zsh"});
    ASSERT_EQ(script.code, 0);

    // `quillmesh completion zsh >> ~/.zshrc`, with nothing else in it.
    const std::string sourced = m.t("sourced");
    // This file never calls compinit, so the script has to get completion working by itself when
    // it is sourced.
    m.t.write("sourced/.zshrc", "setopt no_beep\n" + script.out);
    // The script as `_quillmesh` on fpath, picked up by compinit.
    const std::string fpath = m.t("fpath");
    m.t.write("fpath/fn/_quillmesh", script.out);
    // `-i` makes compinit skip directories it finds insecure instead of asking about them; a
    // question would swallow the typed characters.
    m.t.write("fpath/.zshrc",
              "fpath=(" + fpath + "/fn $fpath)\nautoload -Uz compinit\ncompinit -i\n");
    for (const auto& home : {sourced, fpath}) {
        const std::string seen = zsh_tab_session(m, home);
        // Only `inst` was typed, so the full word shows that completion took place. The two checks
        // after it look for error text, which zsh prints to the same terminal: a command that is
        // not found, or a message prefixed with the function's name.
        EXPECT_NE(seen.find("quillmesh install"), std::string::npos) << home << "\n" << seen;
        EXPECT_EQ(seen.find("not found"), std::string::npos) << home << "\n" << seen;
        EXPECT_EQ(seen.find("_quillmesh:"), std::string::npos) << home << "\n" << seen;
    }
}

TEST(Completion, BuiltInLoopsComplete) {
    Machine m;
    auto r = m.run({"completion", "bash"});
    ASSERT_EQ(r.code, 0);
    // The expected names are read from the source tree, so adding a loop needs no edit here. The
    // check for an empty list matters because a script offering nothing would otherwise match the
    // expected lone newline.
    const std::string names = builtin_loop_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(bash_loop_names(m.t.write("q.bash", r.out)), names + "\n");
    auto fish = m.run({"completion", "fish"});
    // For fish the generated text is compared; the script is not run.
    EXPECT_NE(fish.out.find("run init' -a '" + names + "'\n"), std::string::npos) << fish.out;
}

TEST(Completion, LoopsOfADataRootOnDiskAndNoShellCodeFromTheirNames) {
    Machine m;
    const std::string root = m.t("data");
    m.t.write("data/profiles/cursor/rules/a.mdc", "x\n");
    // The name inside the file differs from the folder's name. The expected lists hold
    // `nightly-review`, so completion must offer the folder.
    m.t.write("data/loops/nightly-review/loop.yaml", "name: nightly\n");
    m.t.write("data/loops/docs.sweep/loop.yaml", "name: docs\n");
    // Only a loop.yaml makes a template that init can copy.
    m.t.write("data/loops/prose-only/LOOP.md", "# docs\n");
    m.t.write("data/loops/notes/README.md", "not a loop\n");
    m.t.write("data/loops/x$(touch ${HOME}/pwned)/loop.yaml", "name: x\n");
    // This folder and the next hold a loop.yaml but must be missing from the lists: a double quote
    // would end the quoted bash string, and a semicolon would end the command in the unquoted zsh
    // array.
    m.t.write("data/loops/a\"b/loop.yaml", "name: x\n");
    m.t.write("data/loops/semi;colon/loop.yaml", "# x\n");
    m.env["QUILLMESH_ROOT"] = root;

    auto bash = m.run({"completion", "bash"});
    ASSERT_EQ(bash.code, 0) << bash.err;
    // Sorted, although the folders were created the other way round. A dot and a hyphen are
    // allowed in an offered name.
    EXPECT_NE(bash.out.find("    local loop_names=\"docs.sweep nightly-review\"\n"),
              std::string::npos)
        << bash.out;
    EXPECT_EQ(bash_loop_names(m.t.write("q.bash", bash.out)), "docs.sweep nightly-review\n");
    EXPECT_FALSE(path_exists(m.env["HOME"] + "/pwned"));

    auto zsh = m.run({"completion", "zsh"});
    EXPECT_NE(zsh.out.find("    loop_names=(docs.sweep nightly-review)\n"), std::string::npos);

    // A root without loops keeps the lines, empty; fish leaves its line out.
    fs::remove_all(root + "/loops");
    // The environment still names this root, so the list must come out empty and not fall back to
    // the built-in loops.
    EXPECT_NE(m.run({"completion", "bash"}).out.find("    local loop_names=\"\"\n"),
              std::string::npos);
    EXPECT_EQ(m.run({"completion", "fish"}).out.find("run init"), std::string::npos);
}

TEST(Completion, TheShellWordIsReadInAnyCaseAndAnUnknownOneIsAUsageError) {
    // This machine only produces the expected scripts. The rows run on machines of their own, so
    // the comparison also requires that a script does not depend on the machine that printed it.
    Machine m;
    // In text mode this is a second line; in the JSON refusal the same words follow the first
    // sentence after a space.
    const std::string unknown = "Supported: bash, zsh, fish, powershell\n";
    // The unknown word is reported in lower case, so `TCSH` comes back as `tcsh`, and a surplus
    // word after it does not change the answer. Such a refusal ends with 2, a missing shell word
    // with 0 and no output.
    run_table({
        {{"completion"}, "", "", 0},
        {{"completion", "tcsh"}, "", "Unknown shell: tcsh\n" + unknown, 2},
        {{"completion", "TCSH", "extra"}, "", "Unknown shell: tcsh\n" + unknown, 2},
        // With --json the refusal is JSON.
        {{"--json", "completion", "Tcsh"},
         "{\"ok\":\"false\",\"code\":\"shell.unknown\",\"class\":\"usage_flags\",\"message\":"
         "\"Unknown shell: tcsh Supported: bash, zsh, fish, powershell\"}\n",
         "",
         2},
        {{"completion", "BASH"}, m.run({"completion", "bash"}).out, "", 0},
        {{"completion", "Pwsh"}, m.run({"completion", "powershell"}).out, "", 0},
        {{"completion", "ZSH"}, m.run({"completion", "zsh"}).out, "", 0},
        // Other groups keep the parser's answer to a word that names none of their verbs.
        {{"mcp", "lsit"}, "", "error: unknown command `lsit` for `quillmesh mcp`\n", 1},
        {{"swarm", "strat"}, "", "error: unknown command `strat` for `quillmesh swarm`\n", 1},
    });
}

// The dev-companion node only holds its verbs, under either name.
TEST(FamilyArguments, DevCompanionWithoutAVerbRunsNothing) {
    // The second row adds a family flag, which must not turn the bare group into an error either.
    run_table({{{"devcompanion"}, "", "", 0}, {{"dc", "--no-llm"}, "", "", 0}});
}

// A desktop program that records how it was started, and where the launcher should find it.
struct Desktop : Machine {
    std::string record = t("started.txt");
    Desktop() { env["FAKE_DESKTOP_OUT"] = record; }
    // The parent folders must exist before the copy, and `copy_file` throws if the target is
    // already there, so use each path once per machine. The returned path is the full one that the
    // launcher is expected to report.
    std::string install(const std::string& rel) {
        const std::string path = t(rel);
        make_dirs(fs::path(path).parent_path().string());
        fs::copy_file(std::string(QUILLMESH_FIXTURES) + "/gui/fake-desktop", path);
        return path;
    }
};

// The version is spelled out here and again in the Version test, and both are compared exactly, so
// they have to change together.
const std::string kReleases = "https://github.com/quillmesh/quillmesh-desktop/releases/tag/v1.43.0";

TEST(Gui, DryRunNamesTheProgramItWouldStart) {
    Desktop d;
    const std::string bin = d.install("apps/desk");
    d.env["QUILLMESH_DESKTOP_BIN"] = bin;
    auto text = d.run({"gui", "--dry-run"});
    EXPECT_EQ(text.out, "Would launch " + bin + "\n");
    EXPECT_EQ(text.code, 0);
    // `desktop` is a second name for the command, yet the JSON still says "gui". `--prefix x` is
    // accepted and leaves the answer unchanged.
    auto json = d.run({"desktop", "--dry-run", "--prefix", "x", "--json"});
    EXPECT_EQ(json.out, "{\"command\":\"gui\",\"ok\":true,\"message\":\"Would launch " + bin +
                            "\",\"data\":{\"binary\":\"" + bin + "\"},\"checks\":[]}\n");
    EXPECT_FALSE(path_exists(d.record)) << "a dry run started the program";

    // The fixed place under the home is the next candidate.
    d.env["QUILLMESH_DESKTOP_BIN"] = d.t("missing");
    const std::string home_bin = d.install("home/.local/bin/quillmesh-desktop");
    EXPECT_EQ(d.run({"gui", "--dry-run"}).out, "Would launch " + home_bin + "\n");
}

TEST(Gui, StartsTheCheckedProgramInPlaceOfItself) {
    Desktop d;
    // Placed in the working directory, so the bare name `desk` set below resolves there.
    d.install("work/desk");
    // A program of the same name earlier on the search path must not be the one started.
    write_script(d.t("decoy/desk"), "echo decoy > \"$FAKE_DESKTOP_OUT\"\n");
    // If the launcher handed the bare name to a PATH search, the decoy would run and the record
    // would read "decoy".
    d.env["PATH"] = d.t("decoy") + ":" + d.env["PATH"];
    d.env["QUILLMESH_DESKTOP_BIN"] = "desk";
    auto r = d.run({"gui", "--run", "--yes"});
    EXPECT_EQ(r.code, 7) << r.out << r.err;  // the desktop program's own exit code
    // The record holds the full path although the variable said just `desk`: the program that was
    // resolved is the one that was started.
    EXPECT_EQ(read_file(d.record), d.work + "/desk\n");
}

TEST(Gui, NothingInstalledAndTheDeprecatedModes) {
    // With nothing installed, a plain start fails with 1, while a dry run reports the same finding
    // and ends with 0. The headless modes end with 1 even as a dry run, and `--quiet` removes the
    // text but not the code.
    run_table({
        {{"gui"},
         "No installed Ziriziv found. Install the Electron application from " + kReleases +
             " or set QUILLMESH_DESKTOP_BIN.\n",
         "",
         1},
        {{"gui", "--dry-run"},
         "No installed Ziriziv found. Install the Electron application from " + kReleases + ".\n",
         "",
         0},
        {{"gui", "--headless", "--install", "--dry-run"},
         "Ziriziv installation from the CLI is unavailable. Install the Electron AppImage/deb, "
         "DMG, or Windows installer from " +
             kReleases + ".\n",
         "",
         1},
        {{"desktop", "--headless", "--dry-run", "--quiet"}, "", "", 1},
    });
}

struct Counts {
    int skills = 0, agents = 0, products = 0, domains = 0;
};

// Counted the way a reader of the tree would: SKILL.md files by their first folder, agent
// folders, and product entries of the catalogue.
Counts count_tree(const std::string& root) {
    Counts c;
    std::set<std::string> domains;
    for (const auto& e : fs::recursive_directory_iterator(root + "/skills")) {
        if (e.path().filename() != "SKILL.md") continue;
        ++c.skills;
        // The first part of the path below `skills` is the domain: `core/assistant/SKILL.md` gives
        // `core`. The set counts a domain once however many skills it holds.
        domains.insert(fs::relative(e.path(), root + "/skills").begin()->string());
    }
    c.domains = static_cast<int>(domains.size());
    for (const auto& e : fs::directory_iterator(root + "/agents"))
        if (e.is_directory() && e.path().filename().string()[0] != '.') ++c.agents;
    std::ifstream products(root + "/distributions/products.yaml");
    // The match needs exactly two spaces before the dash, so a product's other lines and more
    // deeply indented ids are not counted. A missing file simply yields no lines and 0 products,
    // whereas a missing `skills` or `agents` folder throws.
    for (std::string line; std::getline(products, line);)
        if (line.rfind("  - id:", 0) == 0) ++c.products;
    return c;
}

std::string inventory_data(const std::string& root, const Counts& c) {
    // The counts are JSON strings, not numbers, hence the quotes around them. The text runs to the
    // final newline so that callers can compare it with the end of the output. `root` is inserted
    // as it is, so it must not need JSON escaping.
    return "\"data\":{\"root\":\"" + root + "\",\"skills_count\":\"" + std::to_string(c.skills) +
           "\",\"agents_count\":\"" + std::to_string(c.agents) + "\",\"products_count\":\"" +
           std::to_string(c.products) + "\",\"domains_count\":\"" + std::to_string(c.domains) +
           "\"},\"checks\":[]}\n";
}

TEST(Inventory, BuiltInData) {
    const Counts c = count_tree(QUILLMESH_SOURCE_DIR);
    // Guards against a wrong source directory, where zero on both sides would otherwise agree.
    EXPECT_GT(c.skills, 0);
    Machine m;
    auto text = m.run({"inventory"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("Skills: " + std::to_string(c.skills) + " across " +
                            std::to_string(c.domains) + " domains\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("\nAgents: " + std::to_string(c.agents) + "\n"), std::string::npos);
    EXPECT_NE(text.out.find("\nProducts: " + std::to_string(c.products) + "\n"), std::string::npos);

    auto json = m.run({"inventory", "--json"});
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.out.rfind("{\"command\":\"inventory\",\"ok\":true,\"message\":\"", 0), 0u);
    // Without a named root the report gives the word `embedded` where a path would stand.
    const std::string tail = inventory_data("embedded", c);
    // Sizes are unsigned: with output shorter than the tail the subtraction below would wrap and
    // `substr` would throw, so the test has to stop here.
    ASSERT_GE(json.out.size(), tail.size());
    EXPECT_EQ(json.out.substr(json.out.size() - tail.size()), tail) << json.out;

    EXPECT_EQ(m.run({"--quiet", "inventory"}).out, "");
}

TEST(Inventory, ACheckoutNamedByTheEnvironment) {
    Machine m;
    const std::string root = m.t("checkout");
    m.t.write("checkout/skills/core/assistant/SKILL.md", "---\nname: assistant\n---\n");
    m.t.write("checkout/skills/core/onboarding/SKILL.md", "---\nname: onboarding\n---\n");
    m.t.write("checkout/skills/quality/review/SKILL.md", "---\nname: review\n---\n");
    m.t.write("checkout/agents/planner/AGENT.md", "---\nname: planner\n---\n");
    m.t.write("checkout/distributions/products.yaml",
              "version: 1\nproducts:\n  - id: a\n    name: Alpha\n  - id: b\n    name: Beta\n");
    m.env["QUILLMESH_ROOT"] = root;
    const Counts c = count_tree(root);
    // These fixed numbers check the counter itself: two skills under `core` and one under
    // `quality` make 3 in 2 domains. Otherwise a mistake shared by counter and program could go
    // unnoticed.
    ASSERT_EQ(c.skills, 3);
    ASSERT_EQ(c.domains, 2);

    auto json = m.run({"inventory", "--json"});
    EXPECT_EQ(json.code, 0) << json.err;
    const std::string tail = inventory_data(root, c);
    ASSERT_GE(json.out.size(), tail.size());
    EXPECT_EQ(json.out.substr(json.out.size() - tail.size()), tail) << json.out;
    auto text = m.run({"inventory"});
    EXPECT_NE(text.out.find("Skills: 3 across 2 domains\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  \u2713  planner\n"), std::string::npos);
}

TEST(Version, JsonCarriesTheCommitOverride) {
    Machine m;
    // The blanks around the value are deliberate: the output must carry `abc1234` without them.
    m.env["QUILLMESH_COMMIT"] = "  abc1234 ";
    auto r = m.run({"version", "--json"});
    EXPECT_EQ(r.code, 0);
    // The prefix stops at the opening quote of `engine`, whose value is left open; the commit and
    // the end of the document are matched separately below.
    EXPECT_EQ(r.out.rfind("{\"command\":\"version\",\"ok\":true,\"message\":\"quillmesh 1.43.0\","
                          "\"data\":{\"version\":\"1.43.0\",\"engine\":\"",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("\"commit\":\"abc1234\"},\"checks\":[]}\n"), std::string::npos) << r.out;
}

}  // namespace
