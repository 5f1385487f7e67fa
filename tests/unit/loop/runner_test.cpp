// Which runner a loop asks for, which program starts it, and its argument list.
#include <gtest/gtest.h>

#include "core/loop/loop.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::TempDir;
using quillmesh::testing::write_script;

TEST(LoopRunner, ResolveNormalisesAliasesAndTheEnvironment) {
    EnvGuard env;
    env.unset("QUILLMESH_LOOP_RUNNER");
    struct Case {
        const char* option;
        const char* variable;  // null: unset
        const char* want;
    };
    // A non-blank option decides alone: "auto" beats a variable naming claude, and the unknown
    // "gemini" gives an empty result instead of falling back to it. Only a blank option reads the
    // variable, and a blank variable means auto. " Cursor_Agent " shows that spaces, case and
    // underscores do not matter.
    const Case cases[] = {
        {" Cursor_Agent ", nullptr, "cursor"},
        {"OpenAI_Codex", nullptr, "codex"},
        {"SKELETON", nullptr, "skeleton"},
        {"muse-code", nullptr, "muse"},
        {"pi", nullptr, "pi"},
        {"", nullptr, "auto"},
        {" \t", "GitHub_Copilot", "copilot"},
        {"", " ", "auto"},
        {"auto", "claude", "auto"},
        {"gemini", "claude", ""},
        {"", "nonsense", ""},
    };
    for (const auto& c : cases) {
        // Each row sets or clears the variable itself, so no value carries over from the row
        // before.
        if (c.variable)
            env.set("QUILLMESH_LOOP_RUNNER", c.variable);
        else
            env.unset("QUILLMESH_LOOP_RUNNER");
        EXPECT_EQ(resolve_loop_runner(c.option), c.want) << c.option;
    }
}

TEST(LoopRunner, ProgramsAreFoundOnPathInOrder) {
    TempDir bin;
    EnvGuard env;
    // PATH holds only this folder, so programs installed on the machine cannot change the result.
    env.set("PATH", bin.path());
    EXPECT_EQ(resolve_runner_bin("cursor"), "");
    // The scripts are added from least to most preferred and none is removed, so each step shows
    // the new one outranking those already there: cursor-agent before agent before cursor.
    write_script(bin("cursor"), "");
    EXPECT_EQ(resolve_runner_bin("cursor"), "cursor");
    write_script(bin("agent"), "");
    EXPECT_EQ(resolve_runner_bin("cursor"), "agent");
    write_script(bin("cursor-agent"), "");
    EXPECT_EQ(resolve_runner_bin("cursor"), "cursor-agent");
    write_script(bin("claude"), "");
    EXPECT_EQ(resolve_runner_bin("claude"), "claude");
    // cursor-agent is a program on PATH by now, but it is not a runner name here, so it finds
    // nothing. codex is a runner whose program does not exist yet.
    for (const char* none : {"auto", "skeleton", "cursor-agent", "codex"})
        EXPECT_EQ(resolve_runner_bin(none), "") << none;
    // A file that is not executable is no program.
    bin.write("codex", "#!/bin/sh\n");
    EXPECT_EQ(resolve_runner_bin("codex"), "");
}

TEST(LoopRunner, ArgumentLists) {
    TempDir bin;
    EnvGuard env;
    // The folder starts empty, which shows that most lists are built without looking for the
    // program. Only cursor needs one, so its row in the table expects an empty list.
    env.set("PATH", bin.path());
    const std::string tools = "Bash(gh *) Bash(git *) Edit Read Write Glob Grep";
    // opencode and codex get the system prompt joined in front of the user's. When it is empty the
    // separator goes too, and codex receives just "P".
    const std::string full = "S\n\n---\n\nP";
    struct Case {
        const char* runner;
        const char* system;
        const char* model;
        Strings want;
    };
    // An empty system prompt is treated differently by runner: claude still gets its flag with an
    // empty value, while pi drops the flag. An empty model leaves out --model everywhere.
    const Case cases[] = {
        {"claude",
         "",
         "",
         {"claude", "--print", "--allowedTools", tools, "--append-system-prompt", "", "P"}},
        {"claude",
         "S",
         "M",
         {"claude", "--print", "--allowedTools", tools, "--append-system-prompt", "S", "--model",
          "M", "P"}},
        {"opencode", "S", "", {"opencode", "run", full}},
        {"codex", "S", "M", {"codex", "exec", "--model", "M", full}},
        {"codex", "", "", {"codex", "exec", "P"}},
        {"copilot",
         "S",
         "M",
         {"copilot", "-p", "P", "-s", "--no-ask-user", "--allow-all", "--model", "M"}},
        {"muse", "S", "", {"muse", "exec", "--approval-mode", "never", "P"}},
        {"pi", "", "", {"pi", "-p", "P"}},
        {"pi", "S", "M", {"pi", "--append-system-prompt", "S", "--model", "M", "-p", "P"}},
        {"cursor", "S", "", {}},
        {"cursor-agent", "", "", {}},
        {"auto", "", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runner_argv(c.runner, "P", c.system, c.model), c.want) << c.runner;
    // Now that a program can be found, the list starts with the name that was found, "agent", and
    // not with the runner's name.
    write_script(bin("agent"), "");
    EXPECT_EQ(runner_argv("cursor", "P", "S", "M"),
              (Strings{"agent", "--print", "--force", "--trust", "--output-format", "text",
                       "--model", "M", "P"}));
}

}  // namespace
}  // namespace quillmesh::core::loop
