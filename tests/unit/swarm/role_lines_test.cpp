/*
 * Checks the shell text that starts a swarm role: which shell is picked, the exports and cd put
 * ahead of the agent command, and the quoting that carries them through a login shell. A command
 * goes into a launch line first, and that line is then wrapped for the user's shell, so one value
 * may be quoted more than once. The last test runs the result and reads back what the runner
 * received; the others compare exact strings. SHELL, SWARM_SHELL, the current directory and our
 * own executable's path belong to the whole process, so tests pin those they rely on.
 */
#include "core/swarm/sessions/role_lines.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/swarm/catalogue/runners.h"
#include "core/swarm/store/run_store.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::CwdGuard;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::hermetic_env;
using quillmesh::testing::read_file;
using quillmesh::testing::run_program;
using quillmesh::testing::TempDir;
using quillmesh::testing::write_script;

namespace {

// Builds the map from role to person id in place, so a test can write its bindings inside the call
// it checks.
StringMap bindings(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    StringMap m;
    for (const auto& [k, v] : pairs) m.set(k, v);
    return m;
}

TEST(SwarmRoleLines, UserShellPrefersUsableVariablesThenFixedCandidates) {
    struct Case {
        // A null pointer leaves the variable unset, while "" sets it to an empty value; the cases
        // expect both to fall through to the next choice.
        const char* shell;
        const char* swarm_shell;
        // The paths the probe below accepts, so the outcome does not depend on which shells this
        // machine has.
        std::set<std::string> existing;
        std::string expected;
    };
    // Order decides: when both variables name missing files and both bash paths exist,
    // /usr/bin/bash wins over /bin/bash. With nothing accepted the answer is still /bin/sh, so a
    // caller gets a path and not an empty string.
    const Case cases[] = {
        {"/bin/fish", "/bin/ksh", {"/bin/fish", "/bin/ksh"}, "/bin/fish"},
        // A directory (not in `existing`) is passed over for SWARM_SHELL.
        {"/etc", "/bin/ksh", {"/bin/ksh", "/usr/bin/zsh"}, "/bin/ksh"},
        {"", "", {"/bin/zsh", "/usr/bin/bash"}, "/bin/zsh"},
        {"/gone", "/gone2", {"/usr/bin/bash", "/bin/bash"}, "/usr/bin/bash"},
        {nullptr, nullptr, {"/bin/sh"}, "/bin/sh"},
        {nullptr, nullptr, {}, "/bin/sh"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        for (auto [name, value] : {std::pair{"SHELL", c.shell}, {"SWARM_SHELL", c.swarm_shell}}) {
            if (value)
                env.set(name, value);
            else
                env.unset(name);
        }
        EXPECT_EQ(user_shell_with([&](const std::string& p) { return c.existing.count(p) > 0; }),
                  c.expected)
            << (c.shell ? c.shell : "(unset)");
    }
}

TEST(SwarmRoleLines, ShellBaseName) {
    TempDir t;
    EnvGuard env;
    env.unset("SWARM_SHELL");
    // The file has to exist, because a SHELL that names nothing is passed over.
    env.set("SHELL", t.write("bin/mysh", ""));
    EXPECT_EQ(shell_base_for_user(), "mysh");
    // A name without "/" found in the current directory is kept whole.
    CwdGuard cwd(t("bin"));
    env.set("SHELL", "mysh");
    EXPECT_EQ(shell_base_for_user(), "mysh");
    // The bare name comes back without being made absolute, so it names this file only while the
    // current directory stays the same.
    EXPECT_EQ(user_shell(), "mysh");
}

TEST(SwarmRoleLines, LaunchLineIsByteExact) {
    // An empty path stands for an executable we do not know; the line then ends in a plain exec of
    // the agent command.
    quillmesh::core::base::ScopedExecutablePath no_self("");
    const std::string run = "s20250102T030405Z";
    const std::string prefix =
        "export QUILLMESH_SWARM_RUN_ID='s20250102T030405Z' && export "
        "QUILLMESH_SWARM_RUN_DIR='/w/.quillmesh/swarm/runs/s20250102T030405Z' && export "
        "QUILLMESH_SWARM_REPO='/w' && export KESTRAVEN_ROLE='implementer'";
    EXPECT_EQ(
        swarm_role_launch_line(run, swarm_run_dir("/w", run), "/w", "implementer",
                               bindings({{"implementer", "ada"}}), "opencode --agent x"),
        prefix + " && export QUILLMESH_PERSON_ID='ada' && cd '/w' && exec opencode --agent x");
    // Bound to an empty id: still exported; another role bound: nothing.
    EXPECT_EQ(swarm_role_launch_line(run, swarm_run_dir("/w", run), "/w", "implementer",
                                     bindings({{"implementer", ""}}), "c"),
              prefix + " && export QUILLMESH_PERSON_ID='' && cd '/w' && exec c");
    EXPECT_EQ(swarm_role_launch_line(run, swarm_run_dir("/w", run), "/w", "implementer",
                                     bindings({{"reviewer", "bo"}}), "c"),
              prefix + " && cd '/w' && exec c");
    // Empty values are still written as '' so that each export and the cd stay well formed.
    EXPECT_EQ(swarm_role_launch_line("", "", "", "r", {}, "c"),
              "export QUILLMESH_SWARM_RUN_ID='' && export QUILLMESH_SWARM_RUN_DIR='' && export "
              "QUILLMESH_SWARM_REPO='' && export KESTRAVEN_ROLE='r' && cd '' && exec c");

    // With our executable known, it runs the agent so that the agent's end is traced.
    quillmesh::core::base::ScopedExecutablePath self("/opt/q m/quillmesh");
    // The agent command becomes one single-quoted argument here, so each quote inside it turns
    // into '\'' and 'x' reads '\''x'\''. The executable's path is quoted as well, since it holds a
    // space.
    EXPECT_EQ(swarm_role_launch_line(run, swarm_run_dir("/w", run), "/w", "implementer", {},
                                     "opencode --agent 'x'"),
              prefix +
                  " && cd '/w' && exec '/opt/q m/quillmesh' swarm run-agent --run-id "
                  "'s20250102T030405Z' --role 'implementer' -C '/w' 'opencode --agent "
                  "'\\''x'\\'''");
}

TEST(SwarmRoleLines, SkeletonCommandGolden) {
    EnvGuard env;
    // The expected text starts with this path, so the test needs a real /bin/bash; a missing one
    // would be passed over for another shell.
    env.set("SHELL", "/bin/bash");
    EXPECT_EQ(swarm_role_shell_command(swarm_role_skeleton_line("implementer", {})),
              "/bin/bash -lc 'export KESTRAVEN_ROLE='\\''implementer'\\'' && echo "
              "'\\''[skeleton:implementer] ready -- no LLM'\\'' && exec bash'");
    EXPECT_EQ(swarm_role_skeleton_line("reviewer", bindings({{"reviewer", "bo"}})),
              "export KESTRAVEN_ROLE='reviewer' && export QUILLMESH_PERSON_ID='bo' && echo "
              "'[skeleton:reviewer] ready -- no LLM' && exec bash");
}

TEST(SwarmRoleLines, WaitingLine) {
    // The last argument is the shell that takes over after the messages, through the closing exec,
    // so the pane does not end with the echoes.
    EXPECT_EQ(swarm_role_waiting_line("implementer", "reviewer", "s20250102T030405Z", "zsh"),
              "echo 'Waiting for handoff: implementer -> reviewer | role: reviewer | run: "
              "s20250102T030405Z' && echo 'Will auto-start reviewer when implementer creates "
              "artifact handoff' && echo 'Tip: quillmesh swarm handoffs s20250102T030405Z' && "
              "exec zsh");
}

// The typed text goes through two levels of quoting; a real login bash must hand the
// runner exactly the values that went in.
TEST(SwarmRoleLines, TypedLineSurvivesARealLoginShell) {
    TempDir t;
    // The quotes and spaces in the workspace, runner, prompt path, task and person id are
    // deliberate: one missed level of quoting would split or end an argument.
    const std::string ws = t("it's a ws");
    quillmesh::testing::make_dirs(ws);
    const std::string dump = t("dump");
    const std::string runner = t("bin/fake agent");
    write_script(runner,
                 "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                 "printf 'pwd=%s\\n' \"$(pwd -P)\"\n"
                 "env | grep -E '^(QUILLMESH_SWARM_|QUILLMESH_PERSON_|KESTRAVEN_)' | sort; } > '" +
                     dump + "'\n");
    // The prompt's $HOME and backquotes would change if a shell expanded them on the way; they
    // must arrive as plain text.
    const std::string prompt = t.write("it's/prompt.md", "do $HOME `x` 'now'\n");
    const std::string run = "s20250102T030405Z";

    EnvGuard env;
    env.set("SHELL", "/bin/bash");
    // Through our own executable, which runs the runner and traces its end.
    quillmesh::core::base::ScopedExecutablePath self(QUILLMESH_BIN);
    const std::string command =
        herdr_runner_cmd_for_model(runner, "implementer", "fix it's bug", ws, prompt, "");
    const std::string typed = swarm_role_shell_command(
        swarm_role_launch_line(run, swarm_run_dir(ws, run), ws, "implementer",
                               bindings({{"implementer", "o'hara"}}), command));

    auto machine = hermetic_env(t.path());
    // The child gets its own environment, apart from the guard above: that one steers which shell
    // is written into the line, this one is what the line runs under.
    machine["SHELL"] = "/bin/bash";
    quillmesh::testing::RunSpec spec;
    spec.args = {"-c", typed};
    spec.env = machine;
    auto out = run_program("/bin/sh", spec);
    ASSERT_EQ(out.code, 0) << out.err;
    // One argument is expected, the prompt's text without its final newline. The directory is
    // compared resolved because of pwd -P, while the exported repository keeps the path as it was
    // given.
    EXPECT_EQ(read_file(dump),
              "arg=do $HOME `x` 'now'\n"
              "pwd=" +
                  quillmesh::core::base::real_path(ws) +
                  "\n"
                  "KESTRAVEN_ROLE=implementer\n"
                  "QUILLMESH_PERSON_ID=o'hara\n"
                  "QUILLMESH_SWARM_REPO=" +
                  ws + "\nQUILLMESH_SWARM_RUN_DIR=" + swarm_run_dir(ws, run) +
                  "\nQUILLMESH_SWARM_RUN_ID=" + run + "\n");
}

}  // namespace
