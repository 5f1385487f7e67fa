/*
 * Checks how a runner name, role, prompt, file and model become one shell command line, and which
 * runners are reported as available. The lines are first compared as text, then executed by a real
 * /bin/sh against fake programs that print their arguments, so the quoting is judged by what
 * arrives. SHELL and PATH steer the code under test, so tests that depend on them set them through
 * an EnvGuard before calling it.
 */
#include "core/swarm/catalogue/runners.h"

#include <gtest/gtest.h>

#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::TempDir;
using quillmesh::testing::write_script;
using Strings = std::vector<std::string>;

namespace {

// A single quote cannot appear inside single quotes, so it becomes close, escaped quote, reopen.
// An empty string still yields a pair of quotes, otherwise the argument would vanish from the
// command line.
TEST(SwarmRunners, ShellQuote) {
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("abc"), "'abc'");
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

// SHELL wins if it names an existing file, then zsh if installed, then sh. Only the text after the
// last slash is kept: a path ending in a slash has nothing there and comes back whole, and
// backslashes do not separate.
TEST(SwarmRunners, ShellBase) {
    struct Case {
        const char* shell;  // nullptr: unset
        bool shell_exists;
        bool zsh_exists;
        const char* base;
    };
    const Case cases[] = {
        {"/usr/local/bin/bash", true, true, "bash"},
        {nullptr, false, true, "zsh"},
        {"", false, true, "zsh"},
        {"/nowhere/fish", false, true, "zsh"},
        // Without zsh a role's session must not be handed to it.
        {"/nowhere/fish", false, false, "sh"},
        {nullptr, false, false, "sh"},
        {"bash", true, false, "bash"},
        {"/opt/shells/", true, false, "/opt/shells/"},
        {"C:\\bin\\nu.exe", true, false, "C:\\bin\\nu.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell ? c.shell : "(unset)");
        EnvGuard env;
        if (c.shell)
            env.set("SHELL", c.shell);
        else
            env.unset("SHELL");
        // Answering from the row instead of the disk keeps the table independent of the shells
        // installed on the machine. Only zsh's fixed path and the exact SHELL value can exist.
        auto exists = [&](const std::string& p) {
            if (p == "/usr/bin/zsh") return c.zsh_exists;
            return c.shell && p == c.shell && c.shell_exists;
        };
        EXPECT_EQ(shell_base_with(exists), c.base);
    }
    // The table bypassed the file system, so this part covers the variant that really looks. An
    // empty file at the path is enough to be accepted.
    TempDir t;
    const std::string real = t.write("bin/mysh", "");
    EnvGuard env;
    env.set("SHELL", real);
    EXPECT_EQ(shell_base(), "mysh");
}

// A model that is empty or "auto" adds no model flag, and muse, the skeleton and unknown runners
// drop even a named one. A blank prompt adds no prompt argument. Names match exactly, so "Claude"
// is not claude but an unknown program, quoted and run as it stands. Here "auto" gives the
// skeleton's line.
TEST(SwarmRunners, CommandLines) {
    EnvGuard env;
    // The skeleton's line ends by handing over to the user's shell, so SHELL must be fixed for the
    // expected "exec sh" to hold on every machine.
    env.set("SHELL", "/bin/sh");
    struct Case {
        std::string runner, role, prompt, workdir, file, model, expected;
    };
    const std::vector<Case> cases = {
        {"opencode", "implementer", "Fix it", "", "", "sonnet",
         "opencode --model 'sonnet' --agent 'implementer' --prompt 'Fix it'"},
        {"opencode", "implementer", "Fix it", "", "/r/p.md", "sonnet",
         "opencode --model 'sonnet' --agent 'implementer' --prompt \"$(cat '/r/p.md')\""},
        {"opencode", "implementer", "  \n \n", "", "", "", "opencode --agent 'implementer'"},
        {"claude", "reviewer", "Fix it", "", "/r/p.md", "opus",
         "claude --model 'opus' --dangerously-skip-permissions --append-system-prompt-file "
         "'/r/p.md' \"$(cat '/r/p.md')\""},
        {"claude", "reviewer", "Fix it", "", "", "",
         "claude --dangerously-skip-permissions 'Fix it'"},
        // Presence is judged on the prompt alone; the file is not read.
        {"claude", "reviewer", "", "", "/r/p.md", "", "claude --dangerously-skip-permissions"},
        {"codex", "implementer", "Fix it", "", "", "o3", "codex -m 'o3' -C '.' 'Fix it'"},
        {"codex", "implementer", "", "/w d", "", "auto", "codex -C '/w d'"},
        {"copilot", "reviewer", "Fix it", "", "", "gpt-4o",
         "copilot --model 'gpt-4o' --name 'Swarm reviewer' -i 'Fix it'"},
        {"cursor", "qa", "Fix it", "", "", "composer-2",
         "cursor-agent --model 'composer-2' 'Fix it'"},
        {"muse", "qa", "Fix it", "", "", "sonnet", "muse chat 'Fix it'"},
        {"skeleton", "planner", "Fix it", "", "", "opus",
         "echo '[skeleton:planner] ready -- no LLM' && exec sh"},
        {"auto", "o'brien", "", "", "", "",
         "echo '[skeleton:o'\\''brien] ready -- no LLM' && exec sh"},
        {"aider", "x", "Fix it", "", "", "x", "'aider' 'Fix it'"},
        {"Claude", "x", "", "", "", "", "'Claude'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            herdr_runner_cmd_for_model(c.runner, c.role, c.prompt, c.workdir, c.file, c.model),
            c.expected)
            << c.runner;
    }
}

// Runs a command line through the shell with argv-printing fakes first on PATH, and returns
// the arguments each fake received.
Strings run_line(const std::string& line, const std::string& fake_bin) {
    auto out = quillmesh::testing::run_program(
        "/bin/sh", {{"-c", line},
                    std::map<std::string, std::string>{{"PATH", fake_bin + ":/usr/bin:/bin"}},
                    "",
                    ""});
    // The function returns a value, so a fatal ASSERT cannot be used here. After a failure the
    // arguments are still parsed and returned.
    EXPECT_EQ(out.code, 0) << out.err;
    Strings args;
    size_t start = 0;
    // Arguments may contain newlines and blanks but never a NUL, so NUL is the one safe separator.
    // Each argument ends with one, and bytes after the last NUL are dropped.
    for (size_t nul; (nul = out.out.find('\0', start)) != std::string::npos; start = nul + 1)
        args.push_back(out.out.substr(start, nul - start));
    return args;
}

TEST(SwarmRunners, CommandLinesSurviveTheShell) {
    TempDir t;
    // Each fake prints its own base name first and then its arguments, so the first entry proves
    // which program ran. That is how the cursor runner is seen to start cursor-agent.
    for (const char* bin : {"opencode", "claude", "codex", "cursor-agent", "copilot", "muse"})
        write_script(t(std::string("bin/") + bin),
                     "printf '%s\\0' \"${0##*/}\"; for a in \"$@\"; do printf '%s\\0' "
                     "\"$a\"; done");
    const std::string bin = t("bin");
    // The text mixes both quote kinds, expansions, a backslash, a newline and a semicolon. If
    // quoting broke, "exit 3" could run as a command and spoil the exit code that run_line checks.
    // It has no final newline, because $(cat ...) strips those and the comparison would then fail.
    const std::string prompt = "Fix 'it' now: \"$HOME\" `id` $(id) \\ done\nsecond line; exit 3";
    const std::string role = "rev'iewer $USER";
    const std::string model = "m'od $x";
    // The path itself holds a blank, a quote and a dollar sign, so the file name needs quoting as
    // much as the prompt does.
    const std::string file = t.write("prompt dir/it's $p.md", prompt);
    const std::string workdir = "/w'd $PWD";

    struct Case {
        std::string runner;
        Strings args;
    };
    const std::vector<Case> cases = {
        {"opencode", {"opencode", "--model", model, "--agent", role, "--prompt", prompt}},
        {"claude", {"claude", "--model", model, "--dangerously-skip-permissions", prompt}},
        {"codex", {"codex", "-m", model, "-C", workdir, prompt}},
        {"cursor", {"cursor-agent", "--model", model, prompt}},
        {"copilot", {"copilot", "--model", model, "--name", "Swarm " + role, "-i", prompt}},
        {"muse", {"muse", "chat", prompt}},
    };
    // The case is copied because claude's expected arguments grow between the two runs: the flag
    // and file go in at index 4, after the name, the two model arguments and the permissions flag.
    for (auto c : cases) {
        SCOPED_TRACE(c.runner);
        EXPECT_EQ(
            run_line(herdr_runner_cmd_for_model(c.runner, role, prompt, workdir, "", model), bin),
            c.args);
        // Read from a file the prompt reaches the program unchanged; claude also gets the file.
        if (c.runner == "claude")
            c.args.insert(c.args.begin() + 4, {"--append-system-prompt-file", file});
        EXPECT_EQ(
            run_line(herdr_runner_cmd_for_model(c.runner, role, prompt, workdir, file, model), bin),
            c.args);
    }

    // The skeleton prints its ready line and hands over to the shell, which reads no input.
    EnvGuard env;
    // Without this the closing exec would pick whatever shell the machine's user has. The role's
    // quote and its $USER must be printed literally.
    env.set("SHELL", "/bin/sh");
    auto out = quillmesh::testing::run_program(
        "/bin/sh", {{"-c", herdr_runner_cmd_for_model("skeleton", role, prompt, "", "", "")},
                    std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}},
                    "",
                    ""});
    EXPECT_EQ(out.out, "[skeleton:" + role + "] ready -- no LLM\n");
}

TEST(SwarmRunners, AvailabilityAndListing) {
    TempDir t;
    write_script(t("bin/claude"), "exit 0");
    write_script(t("bin/cursor-agent"), "exit 0");
    EnvGuard env;
    // PATH holds only the two fakes, so runners really installed on the machine cannot change the
    // result.
    env.set("PATH", t("bin"));
    EXPECT_TRUE(runner_available("skeleton"));
    EXPECT_TRUE(runner_available("claude"));
    EXPECT_TRUE(runner_available("cursor"));
    // Lookup is by runner name, not program name: "cursor" is available through its cursor-agent
    // program, but "cursor-agent" is no runner. "auto" is not listed as one either, although a
    // command line can be built for it.
    for (const char* no : {"auto", "", "Claude", "cursor-agent", "codex"})
        EXPECT_FALSE(runner_available(no)) << no;

    SwarmOptions o;
    auto text = swarm_runners(o);
    EXPECT_TRUE(text.ok);
    // Shorter names come first and equal lengths go alphabetically, which is the order the
    // right-aligned lines take when sorted as text. The count covers missing runners too.
    EXPECT_EQ(text.message,
              "        muse   official    missing herdr:official\n"
              "       codex     custom    missing herdr:custom\n"
              "      claude   official  available herdr:official\n"
              "      cursor     custom  available herdr:custom\n"
              "     copilot   official    missing herdr:custom\n"
              "    opencode   official    missing herdr:official\n"
              "    skeleton   official  available herdr:official");
    EXPECT_EQ(text.data.entries, (std::vector<std::pair<std::string, std::string>>{
                                     {"subcommand", "runners"}, {"count", "7"}}));

    // With a PATH that holds no programs, only the skeleton stays available, since it has no
    // binary to look for. The JSON lists the runners in a different order from the text, and the
    // comparison fixes that order.
    env.set("PATH", t("none"));
    o.json = true;
    auto json = swarm_runners(o);
    EXPECT_EQ(
        json.message,
        R"({"skeleton":{"cap":"official","available":true,"herdr":"official","bin":""},)"
        R"("opencode":{"cap":"official","available":false,"herdr":"official","bin":"opencode"},)"
        R"("claude":{"cap":"official","available":false,"herdr":"official","bin":"claude"},)"
        R"("codex":{"cap":"custom","available":false,"herdr":"custom","bin":"codex"},)"
        R"("cursor":{"cap":"custom","available":false,"herdr":"custom","bin":"cursor-agent"},)"
        R"("copilot":{"cap":"official","available":false,"herdr":"custom","bin":"copilot"},)"
        R"("muse":{"cap":"official","available":false,"herdr":"official","bin":"muse"}})");
    EXPECT_EQ(*json.data.find("count"), "7");
}

}  // namespace
