/*
 * Checks how a run's roles are started in tmux windows or Herdr tabs, and how ids are picked out
 * of Herdr's output. One test drives a real tmux. The others put a fake program on PATH whose
 * logged calls are compared by position, so the order of commands is part of what is checked. Each
 * spawn is judged by its message, its data entries, those calls and the run's trace. Normally the
 * first role is launched at once, while each later one gets a line that waits for the role before
 * it.
 */
#include "core/swarm/sessions/sessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/swarm/sessions/role_lines.h"
#include "process_guards.h"
#include "session_box.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::SessionBox;
using quillmesh::testing::TempDir;
using quillmesh::testing::TmuxServerGuard;
using quillmesh::testing::WakePacingGuard;
using quillmesh::testing::write_script;
using Strings = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;

namespace {

// This has to be the box's own run id, because the box creates the run folder and reads the trace
// under that id.
constexpr const char* kRun = SessionBox::kRun;

// The socket name contains the run id, so each run gets a tmux server of its own, and ending that
// server cannot touch another run. The session name doubles as the Herdr workspace label in the
// tests below.
TEST(SwarmSessions, NamesComeFromTheRunId) {
    EXPECT_EQ(swarm_tmux_socket_name("s20250102T030405Z"), "quillmesh-swarm-s20250102T030405Z");
    EXPECT_EQ(swarm_session_name("s20250102T030405Z"), "swarm-s20250102T030405Z");
}

TEST(SwarmSessions, HerdrWorkspaceIdIsFoundAfterTheRunsLabel) {
    TempDir t;
    EnvGuard env;
    // PATH points at a folder without a herdr program yet, so the first lookup shows that a
    // missing tool gives an empty id.
    env.set("PATH", t("bin"));
    EXPECT_EQ(herdr_resolve_workspace_id("s1"), "");  // no herdr at all

    struct Case {
        std::string listing;
        int code;
        std::string id;
    };
    // The lookup works on the raw text, so the rows vary its layout as well as its content. A
    // valid listing from a herdr that exits with 3 is discarded.
    const Case cases[] = {
        // The id after the label counts, not one listed before it.
        {R"([{"workspace_id":"w0","label":"other"},{"label":"swarm-s1","workspace_id":"w1"}])", 0,
         "w1"},
        {R"({"label":"swarm-s1","x":1}, {"workspace_id":"w9"})", 0, "w9"},
        // A longer run id with the same beginning is another run.
        {R"([{"label":"swarm-s10","workspace_id":"w2"}])", 0, ""},
        // Blanks around the colon are not what herdr writes.
        {R"([{"label": "swarm-s1", "workspace_id": "w3"}])", 0, ""},
        {R"([{"label":"swarm-s1"}])", 0, ""},
        {R"([{"label":"swarm-s1","workspace_id":"w4"}])", 3, ""},
        // An id that never closes is no id.
        {R"([{"label":"swarm-s1","workspace_id":"w5)", 0, ""},
    };
    for (const auto& c : cases) {
        // Only the script itself is on PATH: the shell's builtins print the listing.
        t.write("listing", c.listing + "\n");
        // Any command but "workspace list" exits with 9, so a wrong call cannot pass as a found
        // id. The shell's read reports failure on a last line without a newline and the loop would
        // skip it, which is why the listing was written with one.
        write_script(t("bin/herdr"),
                     "[ \"$1 $2\" = 'workspace list' ] || exit 9\nwhile IFS= "
                     "read -r l; do printf '%s\\n' \"$l\"; done < '" +
                         t("listing") + "'\nexit " + std::to_string(c.code));
        EXPECT_EQ(herdr_resolve_workspace_id("s1"), c.id) << c.listing;
    }
}

// --- tmux ---

std::string capture(const std::string& socket, const std::string& target) {
    // A command that could not be run yields an empty text, which the polling below treats as "not
    // shown yet".
    auto r = run_session_tool({"tmux", "-L", socket, "capture-pane", "-p", "-t", target},
                              std::chrono::seconds(5));
    return r ? r->stdout_text : "";
}

// Waits (bounded) until the window shows `text`; the shells in it start asynchronously.
bool window_shows(const std::string& socket, const std::string& target, const std::string& text) {
    // At most 100 looks with 100 ms between them, so about ten seconds plus the time tmux takes to
    // answer.
    for (int i = 0; i < 100; ++i) {
        if (capture(socket, target).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Nothing is faked here, so a tmux must be installed where this runs. The skeleton runner keeps it
// free of any LLM program.
TEST(SwarmTmuxSpawn, RealTmuxGetsOneWindowPerRoleWithTheFirstStarted) {
    SessionBox box;
    // Declared after the box so that it is destroyed first, while TMUX_TMPDIR still points into
    // the box. In the other order kill-server would look for the socket elsewhere and leave the
    // server running.
    TmuxServerGuard server{swarm_tmux_socket_name(kRun)};
    const std::string socket = server.socket;
    auto r = spawn_tmux_session(box.ws, kRun, "x", "pair", "skeleton", "balanced", {}, {}, {});
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, std::string("tmux session swarm-") + kRun + " (socket " + socket +
                             "): 3/3 role windows (implementer, reviewer, integrator)");
    EXPECT_EQ(
        r.data.entries,
        (Entries{{"backend", "tmux"}, {"run_id", kRun}, {"socket", socket}, {"windows", "3/3"}}));
    // Only the first role counts as started. The others are recorded as waiting, written as the
    // role and then the one it waits for.
    EXPECT_EQ(box.trace(),
              (Strings{"tmux_agent_started implementer=skeleton model=auto",
                       "agent_waiting reviewer:implementer", "agent_waiting integrator:reviewer"}));
    const std::string session = swarm_session_name(kRun);
    // The leading newline matters: the typed command contains the same words, and only the printed
    // line has them at its start. Without it the check could pass before the command ran.
    EXPECT_TRUE(
        window_shows(socket, session + ":implementer", "\n[skeleton:implementer] ready -- no LLM"));
    EXPECT_TRUE(
        window_shows(socket, session + ":integrator",
                     "\nWill auto-start integrator when reviewer creates artifact handoff"));

    // The session exists now: a second spawn of the run is refused by tmux.
    auto again = spawn_tmux_session(box.ws, kRun, "x", "pair", "skeleton", "balanced", {}, {}, {});
    // The refusal comes from tmux's own message, and the data then names the backend alone,
    // without socket or window count.
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message, "tmux new-session failed: duplicate session: " + session);
    EXPECT_EQ(again.data.entries, (Entries{{"backend", "tmux"}}));
}

TEST(SwarmTmuxSpawn, CommandsInOrderAndAFailedWindowOnlyAffectsItsRole) {
    SessionBox box;
    // The arguments begin with -L and the socket, so $3 is the tmux command, $5 the target and $6
    // the -l flag. Typing into the reviewer's window fails. The window names come back with a
    // carriage return and a trailing blank, which must not stop them from being counted.
    box.fake("tmux", R"(case "$3" in
send-keys) [ "$5" = "swarm-s20250102T030405Z:reviewer" ] && [ "$6" = "-l" ] && exit 1 ;;
list-windows) printf 'implementer\r\nreviewer \nintegrator\n' ;;
esac
exit 0)");
    StringMap runners;
    runners.set("integrator", "skeleton");
    auto r =
        spawn_tmux_session(box.ws, kRun, "fix it", "pair", "auto", "balanced", {}, runners, {});
    // The spawn still succeeds although the reviewer's line could not be typed: the windows
    // decide, and all three are listed.
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.data.entries[3], (std::pair<std::string, std::string>{"windows", "3/3"}));

    const std::string socket = swarm_tmux_socket_name(kRun);
    const std::string session = swarm_session_name(kRun);
    const auto calls = box.calls();
    // Four calls create the session and windows, two type and enter the implementer's line, one
    // fails for the reviewer, two serve the integrator and one lists the windows. The indexes
    // below rely on that count.
    ASSERT_EQ(calls.size(), 10u);
    // Puts the socket in front of the expected arguments, since every call has to address the
    // run's own server.
    auto tmux = [&](Strings args) {
        args.insert(args.begin(), {"-L", socket});
        return args;
    };
    EXPECT_EQ(calls[0],
              tmux({"new-session", "-d", "-s", session, "-n", "implementer", "-c", box.ws}));
    EXPECT_EQ(calls[1],
              tmux({"set-window-option", "-g", "-t", session, "automatic-rename", "off"}));
    EXPECT_EQ(calls[2], tmux({"new-window", "-t", session, "-n", "reviewer", "-c", box.ws}));
    EXPECT_EQ(calls[3], tmux({"new-window", "-t", session, "-n", "integrator", "-c", box.ws}));
    // The seventh argument is the typed text. It is left out of this comparison and checked in
    // pieces below, because it also carries the exported variables.
    ASSERT_EQ(calls[4].size(), 7u);
    EXPECT_EQ(Strings(calls[4].begin(), calls[4].end() - 1),
              tmux({"send-keys", "-t", session + ":implementer", "-l"}));
    // auto runs opencode with the profile's model and the prompt the start wrote.
    EXPECT_TRUE(calls[4][6].starts_with("/bin/bash -lc 'export QUILLMESH_SWARM_RUN_ID="))
        << calls[4][6];
    // The role's command sits inside the single-quoted argument of bash -lc, so each of its own
    // quotes shows up as '\''. The prompt is read from its file when the line runs, not pasted
    // into it.
    EXPECT_NE(calls[4][6].find(" && exec opencode --model '\\''sonnet'\\'' --agent "
                               "'\\''implementer'\\'' --prompt \"$(cat '\\''" +
                               box.run_dir + "/prompts/implementer.md'\\'')\"'"),
              std::string::npos)
        << calls[4][6];
    // Enter needs a call of its own because -l sends text literally and would type the word
    // instead of pressing the key.
    EXPECT_EQ(calls[5], tmux({"send-keys", "-t", session + ":implementer", "Enter"}));
    // The reviewer's typing failed: no Enter for it.
    EXPECT_EQ(calls[6][4], session + ":reviewer");
    EXPECT_EQ(calls[7][4], session + ":integrator");
    // A later role waits, whatever its runner.
    EXPECT_EQ(calls[7][6], swarm_role_shell_command(
                               swarm_role_waiting_line("reviewer", "integrator", kRun, "bash")));
    EXPECT_EQ(calls[8], tmux({"send-keys", "-t", session + ":integrator", "Enter"}));
    EXPECT_EQ(calls[9], tmux({"list-windows", "-t", session, "-F", "#{window_name}"}));
    // A failed role leaves a trace line with the exit code. The integrator is still set to wait
    // for the reviewer, so one failure does not stop the roles after it.
    EXPECT_EQ(box.trace(),
              (Strings{"tmux_agent_started implementer=opencode model=sonnet",
                       "tmux_agent_failed reviewer:exit 1", "agent_waiting integrator:reviewer"}));
}

TEST(SwarmTmuxSpawn, Failures) {
    struct Case {
        std::string name;
        std::string tmux;  // "" = no tmux on PATH
        std::string recipe;
        bool ok;
        std::string message;
        // One key means just the backend, for a spawn that ended early. Four means backend, run
        // id, socket and window count, which are reported even if windows are missing.
        size_t data_keys;
    };
    const std::string summary =
        std::string("tmux session swarm-") + kRun + " (socket quillmesh-swarm-" + kRun + "): ";
    // The error text is trimmed and comes from stderr, then from stdout, then from the exit code
    // if both are silent. In the last row the team recipe wants four windows and only implementer
    // is listed, giving 1/4; "integrators" matches no role and adds nothing.
    const std::vector<Case> cases = {
        {"no tmux", "", "pair", false, "executable not found: tmux", 1},
        {"unknown recipe", "exit 0", "nope", false, "no roles in recipe nope", 1},
        {"stderr", "[ \"$3\" = new-session ] && { echo ' dup ' >&2; exit 1; }", "pair", false,
         "tmux new-session failed: dup", 1},
        {"stdout", "[ \"$3\" = new-session ] && { echo 'out'; exit 1; }", "pair", false,
         "tmux new-session failed: out", 1},
        {"silent", "[ \"$3\" = new-session ] && exit 3", "pair", false,
         "tmux new-session failed: exit 3", 1},
        {"a window missing", "[ \"$3\" = list-windows ] && printf 'implementer\\nintegrators\\n'",
         "team", false, summary + "1/4 role windows (planner, implementer, reviewer, architect)",
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBox box;
        // Narrowing PATH hides a tmux installed on the machine. For the fakes, the added "exit 0"
        // is needed because a script ending in a false test would otherwise return 1 for every
        // other command.
        if (c.tmux.empty())
            box.env.set("PATH", box.t("bin"));
        else
            box.fake("tmux", c.tmux + "\nexit 0");
        auto r = spawn_tmux_session(box.ws, kRun, "", c.recipe, "skeleton", "", {}, {}, {});
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.data.size(), c.data_keys);
        // Only the missing window is noticed after the roles were handled, so it is the one row
        // that may leave a trace.
        if (c.name != "a window missing") {
            EXPECT_TRUE(box.trace().empty());
        }
        // The recipe is checked before tmux is touched, so an unknown one leaves no empty session
        // behind.
        if (c.name == "unknown recipe") {
            EXPECT_TRUE(box.calls().empty());
        }
    }
}

// --- Herdr ---

const char* kHerdrScript = R"(case "$1 $2" in
"workspace create") printf '%s\n' '{"event":"workspace_created","pane_id":"p0","workspace_id":"w7","root_pane":{"pane_id":"p1"}}' ;;
"tab create") [ "$8" = integrator ] && { echo '{"ok":true}'; exit 0; }
  printf '{"tab_id":"t-%s","pane_id":"p-%s"}\n' "$8" "$8" ;;
"agent list") printf '[{"pane_id":"p1","agent":"x"}]\n' ;;
esac
exit 0)";

TEST(SwarmHerdrSpawn, WorkspaceTabsAndFirstRoleInOrder) {
    SessionBox box;
    // The creation answer holds two pane ids, p0 and then p1 inside root_pane, and the first role
    // must land in p1. In "tab create" $8 is the label, so the integrator's tab answers without a
    // pane id and nothing can be run in it.
    box.fake("herdr", kHerdrScript);
    StringMap runners;
    runners.set("implementer", "claude");
    StringMap people;
    people.set("implementer", "ada");
    auto r = spawn_herdr_workspace(box.ws, kRun, "fix it", "pair", "auto", "balanced", people,
                                   runners, {});
    EXPECT_TRUE(r.ok);
    // The label names the runner option, not the role's runner.
    EXPECT_EQ(r.message, std::string("workspace swarm-") + kRun +
                             " (w7) \u2014 3 tabs, agent implementer=opencode (p1), "
                             "shell=/bin/bash, focused");
    // The entries hold the workspace id but no tab count, which appears in the message only. It
    // says 3 tabs even though the integrator's gave no pane id.
    EXPECT_EQ(r.data.entries,
              (Entries{{"backend", "herdr"}, {"run_id", kRun}, {"workspace_id", "w7"}}));

    const auto calls = box.calls();
    // The calls are one workspace, the reviewer's tab and its command, the integrator's tab alone,
    // the first role's command and the focus. A command for the integrator would make seven.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], (Strings{"workspace", "create", "--cwd", box.ws, "--label",
                                 std::string("swarm-") + kRun, "--no-focus"}));
    EXPECT_EQ(calls[1], (Strings{"tab", "create", "--workspace", "w7", "--cwd", box.ws, "--label",
                                 "reviewer", "--no-focus"}));
    EXPECT_EQ(calls[2], (Strings{"pane", "run", "p-reviewer",
                                 swarm_role_shell_command(swarm_role_waiting_line(
                                     "implementer", "reviewer", kRun, "bash"))}));
    EXPECT_EQ(calls[3][7], "integrator");
    // The first role is started last, after the later roles' tabs exist. Its four arguments are
    // pane, run, the pane id and the command.
    ASSERT_EQ(calls[4].size(), 4u);
    EXPECT_EQ(calls[4][2], "p1");
    // No prompt file in Herdr: the task itself is the first message.
    EXPECT_NE(calls[4][3].find("export QUILLMESH_PERSON_ID='\\''ada'\\'' && cd '\\''" + box.ws +
                               "'\\'' && exec claude --model '\\''sonnet'\\'' "
                               "--dangerously-skip-permissions '\\''fix it'\\'''"),
              std::string::npos)
        << calls[4][3];
    EXPECT_EQ(calls[5], (Strings{"workspace", "focus", "w7"}));
    // The integrator has no line at all, because without a pane it neither started nor waits.
    EXPECT_EQ(box.trace(), (Strings{"agent_waiting reviewer:implementer",
                                    "herdr_agent_started implementer=claude pane=p1"}));
}

TEST(SwarmHerdrSpawn, SkeletonFirstRoleIsWokenThroughHerdr) {
    SessionBox box;
    // The fake lists an agent in p1 from the first poll, so three attempts without a pause are
    // ample and the test never sleeps.
    WakePacingGuard pacing(3, std::chrono::milliseconds(0));
    box.fake("herdr", kHerdrScript);
    auto r = spawn_herdr_workspace(box.ws, kRun, "", "pair", "skeleton", "", {}, {}, {});
    EXPECT_TRUE(r.ok) << r.message;
    const auto calls = box.calls();
    // Three more calls than for the claude role above: two agent listings and the prompt that
    // wakes the skeleton.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls[4][3], swarm_role_shell_command(swarm_role_skeleton_line("implementer", {})));
    // Listed when polled, and once more right before the prompt.
    EXPECT_EQ(calls[5], (Strings{"agent", "list"}));
    EXPECT_EQ(calls[6], (Strings{"agent", "list"}));
    ASSERT_EQ(calls[7].size(), 4u);
    EXPECT_EQ(Strings(calls[7].begin(), calls[7].begin() + 3), (Strings{"agent", "prompt", "p1"}));
    EXPECT_TRUE(calls[7][3].starts_with("Wake-up for role implementer (run "));
    EXPECT_EQ(box.trace(), (Strings{"agent_waiting reviewer:implementer",
                                    "herdr_agent_started implementer=skeleton pane=p1",
                                    "role_woken implementer:p1"}));
}

TEST(SwarmHerdrSpawn, Failures) {
    struct Case {
        std::string name;
        std::string script;  // "" = no herdr on PATH
        bool ok;
        std::string message;
        Entries data;
        // The number of calls shows how far the spawn got before it ended.
        size_t calls;
    };
    const std::string run = kRun;
    const Entries backend{{"backend", "herdr"}};
    const Entries with_run{{"backend", "herdr"}, {"run_id", run}};
    const Entries full{{"backend", "herdr"}, {"run_id", run}, {"workspace_id", "w1"}};
    // Without a workspace id the spawn stops after one call and reports what it can, such as
    // "ack", the trimmed first line. In the focus row $2 also matches "tab create", whose answer
    // has no pane id, so the calls are create, two tabs and focus. Its warning is empty because
    // the fake wrote to stdout and not stderr. An unknown recipe still succeeds with 0 tabs,
    // unlike in tmux, and makes only two calls.
    const std::vector<Case> cases = {
        {"no herdr", "", false, "executable not found: herdr", backend, 0},
        {"create fails", "echo ' boom ' >&2; exit 2", false, "boom", backend, 1},
        {"create fails silently", "exit 2", false, "exit 2", backend, 1},
        // No role was started in either case: a failure, not a workspace.
        {"unrecognised", "[ \"$2\" = create ] && printf '  ack\\nmore\\n'; exit 0", false,
         "workspace swarm-" + run + " (herdr output: ack)", with_run, 1},
        {"no id", "[ \"$2\" = create ] && echo '{\"workspace_created\":1}'; exit 0", false,
         "workspace swarm-" + run + " created", with_run, 1},
        {"focus fails", R"([ "$2" = create ] && echo '{"workspace_id": "w1"}'
[ "$2" = focus ] && { echo 'ignored'; exit 1; }
exit 0)",
         true, "workspace swarm-" + run + " (w1) created; focus warning: ", full, 4},
        {"unknown recipe", "[ \"$2\" = create ] && echo '{\"workspace_id\":\"w1\"}'; exit 0", true,
         "workspace swarm-" + run + " (w1) \u2014 0 tabs, shell=/bin/bash, focused", full, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBox box;
        if (c.script.empty())
            box.env.set("PATH", box.t("bin"));
        else
            box.fake("herdr", c.script);
        auto r = spawn_herdr_workspace(box.ws, kRun, "", c.name == "unknown recipe" ? "x" : "pair",
                                       "opencode", "", {}, {}, {});
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.data.entries, c.data);
        EXPECT_EQ(box.calls().size(), c.calls);
    }
}

TEST(SwarmHerdrLookups, PaneIdFromOneAnswer) {
    // The value must be a closed, quoted string after pane_id, but the text around it need not be
    // JSON. A blank after the colon is accepted, unlike in the workspace lookup above.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"pane_id":"p3"})", "p3"}, {R"({"pane_id": "p3"})", "p3"},
        {R"(pane_id "p3")", "p3"},     {"pane_id=p3", ""},
        {R"({"pane_id":"p3)", ""},     {"", ""},
        {R"({"tab_id":"t1"})", ""},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(herdr_pane_id(text), id) << text;
}

// Three listings are chained: the run's label gives w1, the role's label in that workspace gives
// tab t2, and the pane with that tab id gives p2. A link that is missing ends in an empty id.
TEST(SwarmHerdrLookups, RolePaneIdGoesThroughWorkspaceTabAndPaneLists) {
    struct Case {
        std::string role;
        std::string panes;
        std::string id;
    };
    const std::string two_panes =
        R"([{"pane_id":"p1","tab_id":"t1"},{"pane_id":"p2","tab_id":"t2"}])";
    // No tab is labelled implementer, so its pane p1 is not found although it is listed. In the
    // third row the tab is known but no pane belongs to it, and p1 must not be returned instead.
    const std::vector<Case> cases = {
        {"reviewer", two_panes, "p2"},
        // The root tab carries no role label.
        {"implementer", two_panes, ""},
        {"reviewer", R"([{"pane_id":"p1","tab_id":"t1"}])", ""},
        {"reviewer", "[]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role + " " + c.panes);
        SessionBox box;
        box.t.write("panes", c.panes + "\n");
        // The tab list answers only if the fourth argument is w1, so the row for the reviewer also
        // proves that the id from the first lookup is passed on.
        box.fake("herdr", R"(case "$1 $2" in
"workspace list") echo '[{"label":"swarm-s20250102T030405Z","workspace_id":"w1"}]' ;;
"tab list") [ "$4" = w1 ] && echo '[{"label":"reviewer","x":0,"tab_id":"t2"}]' ;;
"pane list") cat ')" + box.t("panes") +
                              R"(' ;;
esac
exit 0)");
        EXPECT_EQ(herdr_role_pane_id(kRun, c.role), c.id);
    }
}

}  // namespace
