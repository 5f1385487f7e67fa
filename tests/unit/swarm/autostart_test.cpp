// The wake-up of running role agents and the lazy start of waiting roles, against fake tmux
// and herdr programs and, end to end through handoff create, a real tmux server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/swarm/sessions/role_lines.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/store/state_file.h"
#include "core/swarm/swarm.h"
#include "session_box.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::make_dirs;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::SessionBox;
using quillmesh::testing::TmuxServerGuard;
using quillmesh::testing::WakePacingGuard;
using quillmesh::testing::write_script;
using Strings = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr const char* kRun = SessionBox::kRun;
const std::string kTarget = std::string("swarm-") + kRun;

std::string default_text(const std::string& role) {
    return "Wake-up for role " + role + " (run " + kRun +
           "): if you have not started yet, follow your prompt protocol now \u2014 run 'quillmesh "
           "swarm task next --role " +
           role + " --run-id " + kRun +
           "' to pick up your handoff and proceed. If you already started or completed it, "
           "ignore this message and continue.";
}

// herdr answers in which the run's workspace w1 has a reviewer tab t2 whose pane is p4,
// followed by the cases of `more`.
std::string herdr_with_reviewer_pane(const std::string& more) {
    return R"(case "$1 $2" in
"workspace list") echo '[{"label":"swarm-s20250102T030405Z","workspace_id":"w1"}]' ;;
"tab list") echo '[{"label":"reviewer","tab_id":"t2"}]' ;;
"pane list") echo '[{"pane_id":"p4","tab_id":"t2"}]' ;;
)" + more + "\nesac\nexit 0";
}

Strings tmux_args(Strings args) {
    args.insert(args.begin(), {"-L", swarm_tmux_socket_name(kRun)});
    return args;
}

// --- wake-up ---

TEST(SwarmWake, TmuxWaitsForAReadyWindowThenTypesOnce) {
    SessionBox box;
    WakePacingGuard pacing(3, std::chrono::milliseconds(0));
    // Ready only from the second capture on, in mixed case; the pane runs the agent.
    box.fake("tmux", R"([ "$3" = display-message ] && echo '0 node' && exit 0
[ "$3" = capture-pane ] && [ -e ')" +
                         box.t("seen") +
                         R"(' ] && echo ' Ask ANYTHING >'
touch ')" + box.t("seen") +
                         R"('
exit 0)");
    swarm_wake_agent(kRun, "reviewer", "tmux", "", "", box.run_dir);
    const std::string target = kTarget + ":reviewer";
    const Strings pane =
        tmux_args({"display-message", "-p", "-t", target, "#{pane_dead} #{pane_current_command}"});
    const Strings capture = tmux_args({"capture-pane", "-p", "-t", target});
    EXPECT_EQ(box.calls(),
              (std::vector<Strings>{
                  pane,
                  capture,
                  pane,
                  capture,
                  pane,
                  tmux_args({"send-keys", "-t", target, "-l", default_text("reviewer")}),
                  tmux_args({"send-keys", "-t", target, "Enter"}),
                  // Whether the text was read: a fake pane has no terminal to look at.
                  tmux_args({"display-message", "-p", "-t", target, "#{pane_tty}"}),
              }));
    EXPECT_EQ(box.trace(), Strings{"role_woken reviewer:tmux"});
}

TEST(SwarmWake, HerdrPromptsThePaneOnceItIsListed) {
    SessionBox box;
    WakePacingGuard pacing(5, std::chrono::milliseconds(0));
    box.fake("herdr", R"(n=$(/bin/ls ')" + box.calls_dir + R"(' | /usr/bin/wc -l)
[ "$2" = list ] && [ "$n" -ge 3 ] && echo '[{"pane_id":"p4","x":1}]'
[ "$2" = list ] && echo '[{"pane_id":"p44"}]'
exit 0)");
    swarm_wake_agent(kRun, "reviewer", "herdr", "p4", "custom text", box.run_dir);
    const Strings list{"agent", "list"};
    EXPECT_EQ(box.calls(), (std::vector<Strings>{
                               list, list, list, list, {"agent", "prompt", "p4", "custom text"}}));
    EXPECT_EQ(box.trace(), Strings{"role_woken reviewer:p4"});
}

TEST(SwarmWake, CasesThatSendNothing) {
    struct Case {
        std::string name, run_id, backend, pane, script;
        size_t calls;
        std::string skipped = "";  // why the trace says it was skipped; "": no line
    };
    // A pane whose agent exited shows the typed launch line with the runner's name, but
    // runs a shell again, or is dead.
    const std::string agent_gone =
        "[ \"$3\" = capture-pane ] && echo '$ exec claude --model x'\n"
        "[ \"$3\" = display-message ] && echo \"$PANE\"\nexit 0";
    const std::vector<Case> cases = {
        {"never ready", kRun, "tmux", "", "echo '$ '", 4, "not ready"},
        {"window missing", kRun, "tmux", "", "exit 1", 4, "not ready"},
        {"agent exited to bash", kRun, "tmux", "", "PANE='0 bash'\n" + agent_gone, 4, "not ready"},
        {"agent exited to a login zsh", kRun, "tmux", "", "PANE='0 -zsh'\n" + agent_gone, 4,
         "not ready"},
        {"pane dead", kRun, "tmux", "", "PANE='1 claude'\n" + agent_gone, 4, "not ready"},
        {"pane never listed", kRun, "herdr", "p1", "echo '[{\"pane_id\":\"p12\"}]'", 4,
         "not ready"},
        {"no tmux", kRun, "tmux", "", "", 0, "executable not found: tmux"},
        {"no pane", kRun, "herdr", "", "exit 0", 0, "no pane"},
        {"headless", kRun, "headless", "p1", "exit 0", 0},
        {"invalid run id", "../s1", "tmux", "", "echo claude", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBox box;
        WakePacingGuard pacing(4, std::chrono::milliseconds(0));
        if (c.script.empty())
            box.env.set("PATH", box.t("bin"));
        else
            for (const char* tool : {"tmux", "herdr"}) box.fake(tool, c.script);
        EXPECT_FALSE(swarm_wake_agent(c.run_id, "reviewer", c.backend, c.pane, "", box.run_dir));
        EXPECT_EQ(box.calls().size(), c.calls);
        for (const auto& call : box.calls()) EXPECT_TRUE(call.size() < 3 || call[2] != "send-keys");
        EXPECT_EQ(box.trace(), c.skipped.empty()
                                   ? Strings{}
                                   : Strings{"role_wake_skipped reviewer:" + c.skipped});
    }
}

// A real pane whose agent exited at once: the screen still shows the runner's name in the
// typed launch line, but the shell is back in the foreground, and nothing may be typed into it.
TEST(SwarmWake, NothingIsTypedIntoTheShellOfAnAgentThatExited) {
    SessionBox box;
    TmuxServerGuard server{swarm_tmux_socket_name(kRun)};
    WakePacingGuard pacing(3, std::chrono::milliseconds(50));
    auto tmux = [&](Strings args) {
        Strings argv = tmux_args(std::move(args));
        argv.insert(argv.begin(), "tmux");
        auto r = run_session_tool(argv, std::chrono::seconds(5));
        return r ? r->exit_code == 0 ? r->stdout_text : std::string("(failed)") : "(no tmux)";
    };
    const std::string target = kTarget + ":reviewer";
    ASSERT_EQ(tmux({"new-session", "-d", "-s", kTarget, "-n", "reviewer", "sh"}), "");
    ASSERT_EQ(tmux({"send-keys", "-t", target, "-l", "exec_claude() { return 3; }; exec_claude"}),
              "");
    ASSERT_EQ(tmux({"send-keys", "-t", target, "Enter"}), "");
    std::string screen;
    for (int i = 0; i < 100 && screen.find("claude") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        screen = tmux({"capture-pane", "-p", "-t", target});
    }
    ASSERT_NE(screen.find("claude"), std::string::npos) << screen;

    swarm_wake_agent(kRun, "reviewer", "tmux", "", "", box.run_dir);
    EXPECT_EQ(tmux({"capture-pane", "-p", "-t", target}).find("Wake-up"), std::string::npos);
    EXPECT_EQ(box.trace(), Strings{"role_wake_skipped reviewer:not ready"});
}

// The agent's exit reaches the trace while the wake-up polls: the next look at the trace, at
// the next poll or right before typing, ends it, and nothing is typed.
TEST(SwarmWake, AnExitTracedWhileWaitingEndsTheWakeUp) {
    struct Case {
        std::string name, script;
        size_t calls;
    };
    const std::string exited = R"(echo '{"kind":"agent_exited","detail":"reviewer=1"}' >> ')";
    const std::vector<Case> cases = {
        // Not ready yet at the first poll, and gone by the second.
        {"between polls", "[ \"$3\" = display-message ] && " + exited + "%s' && echo '0 bash'", 1},
        // Ready at the first poll, and gone during the pause before typing.
        {"during the pause",
         "[ \"$3\" = display-message ] && echo '0 node'\n[ \"$3\" = capture-pane ] && " + exited +
             "%s' && echo 'Ask anything'",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBox box;
        WakePacingGuard pacing(5, std::chrono::milliseconds(0));
        std::string script = c.script;
        script.replace(script.find("%s"), 2, box.run_dir + "/trace.jsonl");
        box.fake("tmux", script + "\nexit 0");
        EXPECT_FALSE(swarm_wake_agent(kRun, "reviewer", "tmux", "", "", box.run_dir));
        EXPECT_EQ(box.calls().size(), c.calls);
        EXPECT_EQ(box.trace(),
                  (Strings{"agent_exited reviewer=1", "role_wake_skipped reviewer:exited"}));
    }
}

// A real pane whose agent was ready when polled and exits during the pause before typing,
// its shell back in the foreground: nothing is typed into the shell and nothing says woken.
TEST(SwarmWake, NothingIsTypedIntoAShellThatCameBackDuringThePause) {
    std::string real;
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (real.empty() && ::access((std::string(dir) + "tmux").c_str(), X_OK) == 0)
            real = std::string(dir) + "tmux";
    if (real.empty()) GTEST_SKIP() << "no tmux program";
    SessionBox box;
    TmuxServerGuard server{swarm_tmux_socket_name(kRun)};
    WakePacingGuard pacing(2, std::chrono::milliseconds(0));
    auto tmux = [&](Strings args) {
        Strings argv = tmux_args(std::move(args));
        argv.insert(argv.begin(), real);
        auto r = run_session_tool(argv, std::chrono::seconds(5));
        return r ? r->exit_code == 0 ? r->stdout_text : std::string("(failed)") : "(no tmux)";
    };
    const std::string target = kTarget + ":reviewer";
    const std::string go = box.t("go");
    const std::string agent = box.t("fake-agent");
    // tmux names a pane's command after its first argument: the agent must not be a script.
    write_script(agent, "echo 'Ask anything'\nexec sleep 60\n");
    ASSERT_EQ(tmux({"new-session", "-d", "-s", kTarget, "-n", "reviewer", "sh"}), "");
    ASSERT_EQ(tmux({"send-keys", "-t", target, "-l", "'" + agent + "'"}), "");
    ASSERT_EQ(tmux({"send-keys", "-t", target, "Enter"}), "");
    auto command = [&] {
        return quillmesh::core::base::trim(
            tmux({"display-message", "-p", "-t", target, "#{pane_current_command}"}));
    };
    for (int i = 0; i < 500 && (command() != "sleep" ||
                                tmux({"capture-pane", "-p", "-t", target}).find("Ask anything") ==
                                    std::string::npos);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(command(), "sleep");

    // The wake-up's tmux: right after the capture that finds the agent ready, the agent is
    // interrupted, and the capture returns once its shell is in the foreground again.
    write_script(box.t("bin/tmux"),
                 "'" + real + "' \"$@\"\nrc=$?\n[ \"$3\" = capture-pane ] && [ ! -e '" + go +
                     "' ] && {\n  touch '" + go + "'\n  '" + real +
                     "' -L \"$2\" send-keys -t \"$6\" C-c\n  i=0\n  while [ $i -lt 500 ]; do\n"
                     "    case \"$('" +
                     real +
                     "' -L \"$2\" display-message -p -t \"$6\" '#{pane_current_command}')\" in "
                     "sh|dash|bash) break ;; esac\n    i=$((i + 1)); sleep 0.02\n  done\n}\nexit "
                     "$rc\n");

    EXPECT_FALSE(swarm_wake_agent(kRun, "reviewer", "tmux", "", "", box.run_dir));
    EXPECT_TRUE(path_exists(go));
    EXPECT_EQ(tmux({"capture-pane", "-p", "-t", target}).find("Wake-up"), std::string::npos);
    EXPECT_EQ(box.trace(), Strings{"role_wake_skipped reviewer:not ready"});
}

TEST(SwarmWake, TraceGoesToAKnownRunDirectoryAndNeverCreatesOne) {
    SessionBox box;
    WakePacingGuard pacing(1, std::chrono::milliseconds(0));
    box.fake("tmux", "echo 0 opencode");
    const std::string home_run = box.t("home/.quillmesh/swarm/runs/") + kRun;
    EXPECT_EQ(swarm_run_dir_from_run_id(kRun), home_run);
    EXPECT_EQ(swarm_run_dir_from_run_id("a/b"), "");

    // Found nowhere: woken, but no directory is made for the line.
    EXPECT_TRUE(swarm_wake_agent(kRun, "reviewer", "tmux", "", ""));
    EXPECT_EQ(box.calls().size(), 6u);
    EXPECT_FALSE(path_exists(home_run));

    // Under home it is found by the global lookup.
    make_dirs(home_run);
    swarm_wake_agent(kRun, "reviewer", "tmux", "", "");
    EXPECT_EQ(box.trace(home_run), Strings{"role_woken reviewer:tmux"});
    EXPECT_TRUE(box.trace().empty());
}

// --- auto-start ---

void write_state(const SessionBox& box, const std::string& extra = "") {
    const std::string text = R"({"version":2,"run_id":")" + std::string(kRun) +
                             R"(","recipe":"pair","backend":"tmux","runner":"auto")" + extra + "}";
    std::ofstream(box.run_dir + "/state.json") << text;
}

// The trace says the agent ended (it exited, or swarm stop ended it): the wake-up skips it at
// once, and a handoff create notes only the skip. A later start makes it wakeable again.
TEST(SwarmWake, AnAgentThatEndedIsSkippedAtOnce) {
    struct Case {
        std::string name, ended, skip;
    };
    const std::vector<Case> cases = {
        {"exited", R"({"kind":"agent_exited","detail":"reviewer=0"})", "reviewer:exited"},
        {"stopped", R"({"kind":"role_stopped","detail":"s"})", "reviewer:stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBox box;
        box.env.unset("KESTRAVEN_ROLE");
        // Ready at once, were it asked.
        WakePacingGuard pacing(1, std::chrono::milliseconds(0));
        box.fake("tmux", "echo 0 opencode");
        write_state(box);
        std::ofstream(box.run_dir + "/trace.jsonl")
            << R"({"kind":"role_autostarted","detail":"reviewer=opencode"})"
            << "\n"
            << c.ended << "\n";
        EXPECT_FALSE(swarm_wake_agent(kRun, "reviewer", "tmux", "", "", box.run_dir));
        EXPECT_TRUE(box.calls().empty());

        SwarmOptions o;
        o.subcommand = "handoff";
        o.handoff_sub = "create";
        o.workspace = box.ws;
        o.run_id = kRun;
        o.htype = "artifact";
        o.from_role = "implementer";
        o.to_role = "reviewer";
        o.priority = 10;
        const SwarmReport r = run_swarm(o);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(box.calls().empty());
        const Strings trace = box.trace();
        ASSERT_GE(trace.size(), 2u);
        EXPECT_EQ(trace.back(), "role_wake_skipped " + c.skip);
        EXPECT_EQ(std::count(trace.begin(), trace.end(), "role_wake_skipped " + c.skip), 2);
        for (const auto& line : trace) EXPECT_FALSE(line.starts_with("handoff_wake_ok")) << line;

        std::ofstream(box.run_dir + "/trace.jsonl", std::ios::app)
            << R"({"kind":"role_autostarted","detail":"reviewer=opencode"})"
            << "\n";
        EXPECT_TRUE(swarm_wake_agent(kRun, "reviewer", "tmux", "", "", box.run_dir));
        EXPECT_EQ(box.trace().back(), "role_woken reviewer:tmux");
    }
}

TEST(SwarmAutostart, TmuxTypesTheLaunchLineTracesAndWakes) {
    SessionBox box;
    WakePacingGuard pacing(1, std::chrono::milliseconds(0));
    write_state(box, R"(,"person_bindings":{"reviewer":"bo"},"role_runners":{"reviewer":"codex"},)"
                     R"("role_models":{"reviewer":"o3"})");
    box.fake("tmux", "exit 0");
    auto r = swarm_autostart_role(box.ws, kRun, "pair", "reviewer", "auto", "tmux");
    // The fake pane never shows the agent: started, but not reached.
    EXPECT_FALSE(r.ok);
    const std::string target = kTarget + ":reviewer";
    EXPECT_EQ(r.message, "role reviewer auto-started (codex) in tmux window " + target +
                             ", but the wake-up did not reach its agent");
    EXPECT_EQ(r.data.entries,
              (Entries{{"role", "reviewer"}, {"runner", "codex"}, {"backend", "tmux"}}));
    const auto calls = box.calls();
    ASSERT_EQ(calls.size(), 3u);
    // No task: the runner starts bare and the wake-up tells it what to do.
    EXPECT_EQ(calls[0], tmux_args({"send-keys", "-t", target, "-l",
                                   swarm_role_shell_command(swarm_role_launch_line(
                                       kRun, box.run_dir, box.ws, "reviewer",
                                       [] {
                                           StringMap m;
                                           m.set("reviewer", "bo");
                                           return m;
                                       }(),
                                       "codex -m 'o3' -C '" + box.ws + "'"))}));
    EXPECT_EQ(calls[1], tmux_args({"send-keys", "-t", target, "Enter"}));
    EXPECT_EQ(calls[2][2], "display-message");
    EXPECT_EQ(box.trace(),
              (Strings{"role_autostarted reviewer=codex", "role_wake_skipped reviewer:not ready"}));

    // Once only.
    auto again = swarm_autostart_role(box.ws, kRun, "pair", "reviewer", "auto", "tmux");
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.message, "role reviewer already started");
    EXPECT_EQ(again.data.entries, (Entries{{"role", "reviewer"}, {"skipped", "true"}}));
    EXPECT_EQ(box.calls().size(), 3u);
}

TEST(SwarmAutostart, HerdrTypesIntoTheRolesTab) {
    SessionBox box;
    WakePacingGuard pacing(1, std::chrono::milliseconds(0));
    box.fake("herdr", herdr_with_reviewer_pane(R"("agent list") echo '[{"pane_id":"p4"}]' ;;)"));
    // No state file: the runner input, model auto, no person.
    auto r = swarm_autostart_role(box.ws, kRun, "pair", "reviewer", "auto", "herdr");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "role reviewer auto-started (opencode) in herdr pane p4");
    EXPECT_EQ(r.data.entries, (Entries{{"role", "reviewer"},
                                       {"runner", "opencode"},
                                       {"backend", "herdr"},
                                       {"pane_id", "p4"}}));
    const auto calls = box.calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(
        calls[3],
        (Strings{"pane", "run", "p4",
                 swarm_role_shell_command(swarm_role_launch_line(
                     kRun, box.run_dir, box.ws, "reviewer", {}, "opencode --agent 'reviewer'"))}));
    EXPECT_EQ(calls[6], (Strings{"agent", "prompt", "p4", default_text("reviewer")}));
    EXPECT_EQ(box.trace(),
              (Strings{"role_autostarted reviewer=opencode pane=p4", "role_woken reviewer:p4"}));
}

TEST(SwarmAutostart, OnlyARecordedStartOfTheSameRoleCounts) {
    struct Case {
        std::string trace_line;
        std::string role;
        bool skipped;
    };
    const std::vector<Case> cases = {
        {R"({"kind":"herdr_agent_started","detail":"implementer=opencode pane=p1"})", "implementer",
         true},
        {R"({"kind":"tmux_agent_started","detail":"implementer=skeleton model=auto"})",
         "implementer", true},
        {R"({"kind":"agent_waiting","detail":"reviewer:implementer"})", "reviewer", false},
        {R"({"kind":"role_autostarted","detail":"reviewer=x"})", "reviewer", true},
        {R"({"kind":"role_autostarted","detail":"integrator=x"})", "reviewer", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace_line);
        SessionBox box;
        WakePacingGuard pacing(1, std::chrono::milliseconds(0));
        box.fake("tmux", "exit 0");
        box.t.write(std::string("ws/.quillmesh/swarm/runs/") + kRun + "/trace.jsonl",
                    "{\"ts\":\"t\"}\r\n" + c.trace_line + "\r\n");
        auto r = swarm_autostart_role(box.ws, kRun, "pair", c.role, "skeleton", "tmux");
        // A role started here is not ok: the fake pane never shows its agent.
        EXPECT_EQ(r.ok, c.skipped);
        EXPECT_EQ(r.data.find("skipped") != nullptr, c.skipped);
        EXPECT_EQ(box.calls().empty(), c.skipped);
    }
}

TEST(SwarmAutostart, Refusals) {
    struct Case {
        std::string name, run_id, role, backend, script, message;
        size_t calls;
    };
    const std::vector<Case> cases = {
        {"role outside the recipe", kRun, "qa", "tmux", "exit 0",
         "role qa is not part of recipe pair", 0},
        {"headless", kRun, "reviewer", "headless", "exit 0",
         "backend headless does not support role auto-start", 0},
        {"invalid run id", "../x", "reviewer", "tmux", "exit 0", "Invalid run_id '../x'", 0},
        {"typing fails", kRun, "reviewer", "tmux", "exit 1", "tmux send-keys failed (exit 1)", 1},
        {"no tmux", kRun, "reviewer", "tmux", "", "executable not found: tmux", 0},
        {"no herdr tab", kRun, "reviewer", "herdr", "echo '[]'",
         std::string("no herdr tab/pane for role reviewer in workspace of swarm-") + kRun, 1},
        {"herdr run fails", kRun, "reviewer", "herdr",
         herdr_with_reviewer_pane(R"("pane run") exit 2 ;;)"), "herdr pane run failed (exit 2)", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBox box;
        if (c.script.empty())
            box.env.set("PATH", box.t("bin"));
        else
            box.fake(c.backend == "herdr" ? "herdr" : "tmux", c.script);
        auto r = swarm_autostart_role(box.ws, c.run_id, "pair", c.role, "skeleton", c.backend);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.data.entries, (Entries{{"role", c.role}}));
        EXPECT_EQ(box.calls().size(), c.calls);
        // A failed attempt leaves no start behind, so the next handoff tries again.
        EXPECT_TRUE(box.trace().empty());
    }
}

TEST(SwarmAutostart, TwoHandoffsAtOnceStartTheRoleOnce) {
    SessionBox box;
    WakePacingGuard pacing(1, std::chrono::milliseconds(0));
    // Typing is slow enough for the second call to arrive meanwhile.
    box.fake("tmux", "[ \"$6\" = -l ] && sleep 0.3\nexit 0");
    SwarmSpawnResult a, b;
    std::thread first(
        [&] { a = swarm_autostart_role(box.ws, kRun, "pair", "reviewer", "skeleton", "tmux"); });
    std::thread second(
        [&] { b = swarm_autostart_role(box.ws, kRun, "pair", "reviewer", "skeleton", "tmux"); });
    first.join();
    second.join();
    EXPECT_NE(a.data.find("skipped") != nullptr, b.data.find("skipped") != nullptr);
    // The fake pane never shows the agent: only the one that left it alone is ok.
    EXPECT_EQ(a.ok, a.data.find("skipped") != nullptr);
    EXPECT_EQ(b.ok, b.data.find("skipped") != nullptr);
    const Strings trace = box.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "role_autostarted reviewer=skeleton"), 1);
    int typed = 0;
    for (const auto& call : box.calls()) typed += call.size() > 5 && call[5] == "-l";
    EXPECT_EQ(typed, 1);
}

// Typed is not arrived: an agent in front that never reads its terminal leaves the text
// unread, and the trace says so instead of role_woken.
TEST(SwarmWake, TextTheAgentNeverReadsIsNoWake) {
    SessionBox box;
    const std::string socket = swarm_tmux_socket_name(kRun);
    TmuxServerGuard server{socket};
    WakePacingGuard pacing(100, std::chrono::milliseconds(50));
    const std::string agent = box.t("bin/deaf-agent");
    write_script(agent, "echo 'Ask anything'\nexec sleep 600\n");
    auto made = run_session_tool(
        {"tmux", "-L", socket, "new-session", "-d", "-s", kTarget, "-n", "reviewer", agent},
        std::chrono::seconds(10));
    ASSERT_TRUE(made && made->exit_code == 0);
    EXPECT_FALSE(swarm_wake_agent(kRun, "reviewer", "tmux", "", "", box.run_dir));
    EXPECT_EQ(box.trace(), Strings{"role_wake_skipped reviewer:the wake-up was not read"});
}

// A handoff to a waiting role of a real tmux run starts its agent once; the next one only
// wakes it. The fake agent shows a readiness text and records what is typed into it.
TEST(SwarmAutostart, HandoffsToAWaitingTmuxRoleStartItOnceThenWakeIt) {
    SessionBox box;
    box.env.unset("KESTRAVEN_ROLE");
    box.env.unset("QUILLMESH_SWARM_RUN_ID");
    TmuxServerGuard server{swarm_tmux_socket_name(kRun)};
    WakePacingGuard pacing(100, std::chrono::milliseconds(100));
    const std::string agent = box.t("bin/fake-agent");
    const std::string heard = box.t("heard");
    // Not a shell in the foreground: the wake-up types only into a running agent.
    write_script(agent, "echo 'Ask anything'\nexec awk -v out='" + heard +
                            "' '{ print > out; fflush(out) }'\n");
    write_state(box, R"(,"role_runners":{"implementer":"skeleton","reviewer":")" + agent + "\"}");
    ASSERT_TRUE(spawn_tmux_session(box.ws, kRun, "x", "pair", "skeleton", "", {}, {}, {}).ok);

    auto handoff = [&](int priority) {
        SwarmOptions o;
        o.subcommand = "handoff";
        o.handoff_sub = "create";
        o.workspace = box.ws;
        o.run_id = kRun;
        o.htype = "artifact";
        o.from_role = "implementer";
        o.to_role = "reviewer";
        o.priority = priority;
        SwarmReport r = run_swarm(o);
        EXPECT_TRUE(r.ok) << r.message;
        const std::string* id = r.data.find("handoff_id");
        return id ? *id : std::string();
    };
    const std::string first = handoff(10);
    const std::string second = handoff(20);

    const auto trace = box.trace();
    ASSERT_EQ(trace.size(), 12u);
    EXPECT_EQ(Strings(trace.begin() + 3, trace.end()),
              (Strings{"handoff_created artifact:implementer->reviewer:" + first,
                       "handoff_queued " + first, "role_autostarted reviewer=" + agent,
                       "role_woken reviewer:tmux",
                       "handoff_autostart_ok reviewer: role reviewer auto-started (" + agent +
                           ") in tmux window " + kTarget + ":reviewer",
                       "handoff_created artifact:implementer->reviewer:" + second,
                       "handoff_queued " + second, "role_woken reviewer:tmux",
                       "handoff_wake_ok reviewer: new artifact handoff " + second}));

    // The agent got the default wake-up text, then the one about the second handoff.
    std::string got;
    for (int i = 0; i < 100 && std::count(got.begin(), got.end(), '\n') < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = path_exists(heard) ? read_file(heard) : "";
    }
    EXPECT_EQ(got, default_text("reviewer") + "\nNew artifact handoff " + second +
                       " is waiting for you (run " + kRun +
                       "): run 'quillmesh swarm task next --role reviewer --run-id " + kRun +
                       "' to accept it and proceed per your protocol. If you are already "
                       "handling it, continue.\n");
}

}  // namespace
