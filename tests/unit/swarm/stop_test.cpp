// swarm stop: the state it accepts, the stop commands per backend (fake tmux and herdr that
// log their arguments), and a real tmux server whose role windows it kills.
#include "core/swarm/verbs/stop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/base/process_service.h"
#include "core/swarm/store/state_file.h"
#include "platform/process/start_time.h"
#include "swarm_workspace_fixture.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::fake_gh_call;
using quillmesh::testing::make_dirs;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::write_fake_gh;
using Workspace = quillmesh::testing::SwarmWorkspace;
using Data = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

namespace {

const std::string kRun = "s20250101T000000Z";

// A workspace whose PATH holds only fake tmux and herdr; both log each call, in one shared
// numbering, so the order across the two programs shows.
struct FakeBackends : Workspace {
    // Holds one file per logged call, call-0, call-1 and so on, written by both fakes; logged()
    // reads them back.
    std::string calls = t("calls");
    FakeBackends() {
        make_dirs(calls);
        write_fake_gh(t("bin/tmux"), calls, "");
        // The herdr script exits with 3 on each call, so the herdr and auto cases also show that a
        // failing stop command doesn't fail the verb.
        write_fake_gh(t("bin/herdr"), calls, "exit 3\n");
        // The fake directory replaces PATH instead of being put in front of it, so an installed
        // tmux or herdr can't be reached.
        env.set("PATH", t("bin"));
    }
    std::vector<Args> logged() const {
        std::vector<Args> out;
        // Reading stops at the first missing number, so the calls must be numbered from 0 without
        // a gap.
        for (int n = 0; path_exists(calls + "/call-" + std::to_string(n)); ++n)
            out.push_back(fake_gh_call(calls, n));
        return out;
    }
    // Writes the run's state.json, swaps in the backend and then runs the stop verb, so each call
    // starts again from the given state. The parameter named state hides the fixture's method of
    // that name, which is why the call below is qualified.
    SwarmReport stop(const std::string& backend, const std::string& recipe,
                     const std::string& state = "running") const {
        Workspace::state(kRun, state, "", recipe);
        // The fixture writes headless; put the backend under test in its place.
        auto s = read_swarm_state(dir(kRun));
        s->backend = backend;
        EXPECT_TRUE(write_swarm_state(dir(kRun), *s));
        return verb("stop", kRun);
    }
};

// The expected arguments for closing one role's window. The target is session:window, here
// swarm-<run>:<role>, on a socket named after the run.
Args tmux_kill(const std::string& role) {
    return {"-L", "quillmesh-swarm-" + kRun, "kill-window", "-t", "swarm-" + kRun + ":" + role};
}
// The expected query for the process ids in a role's window. It has to come before the kill, since
// a closed window has no panes left to list.
Args tmux_panes(const std::string& role) {
    return {"-L",         "quillmesh-swarm-" + kRun,    "list-panes",
            "-t",         "swarm-" + kRun + ":" + role, "-F",
            "#{pane_pid}"};
}
Args herdr_stop(const std::string& role) {
    return {"agent", "stop", "swarm-" + kRun + "-" + role};
}

// Four states can be stopped and end as paused. The others, the empty state among them, must be
// refused without a trace of the attempt: no backend call, no state change, no trace file.
TEST(SwarmStop, StateByStopTable) {
    const struct {
        std::string from;
        bool ok;
    } cases[] = {
        {"running", true},
        {"awaiting_human", true},
        {"awaiting_plan_approval", true},
        {"paused", true},
        {"planning", false},
        {"budget_exhausted", false},
        {"failed", false},
        {"completed", false},
        {"cancelled", false},
        {"cleanup_pending", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        // Each case needs its own workspace, because the logged calls and the trace add up within
        // one.
        FakeBackends w;
        const auto r = w.stop("tmux", "pair", c.from);
        const std::string trace_path = w.t(w.rel(kRun, "trace.jsonl"));
        const auto after = read_swarm_state(w.dir(kRun));
        if (!c.ok) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message, "Cannot stop from state '" + c.from + "'");
            EXPECT_TRUE(r.data.entries.empty());
            EXPECT_EQ(after->run_state, c.from);
            // Refusal must come before the first backend command, or windows would be killed for a
            // run that then reports an error.
            EXPECT_TRUE(w.logged().empty());
            EXPECT_FALSE(path_exists(trace_path));
            continue;
        }
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message,
                  "Run " + kRun +
                      " stopped (state preserved). Resume with: quillmesh swarm resume " + kRun);
        EXPECT_EQ(r.data.entries,
                  (Data{{"subcommand", "stop"}, {"run_id", kRun}, {"run_state", "paused"}}));
        EXPECT_EQ(after->run_state, "paused");
        // The pair recipe has three roles (implementer, reviewer, integrator) and tmux gets two
        // commands for each, list-panes and kill-window: 3 x 2 = 6.
        EXPECT_EQ(w.logged().size(), 6u);
        const std::string trace = w.trace(kRun);
        // Equal offsets mean that the first event in the trace is this role_stopped one. Its
        // detail is the run id, not a role name.
        EXPECT_EQ(trace.find(R"("kind":"role_stopped","detail":")" + kRun + "\""),
                  trace.find("\"kind\""));
        // One event stands for the whole stop, however many roles were stopped.
        EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1);
    }
}

TEST(SwarmStop, AlreadyPausedRunIsNotRewritten) {
    FakeBackends w;
    // This first stop leaves state.json as write_swarm_state and the verb wrote it, which is the
    // text the second stop must keep byte for byte.
    w.stop("tmux", "pair", "paused");
    const std::string before = read_file(w.t(w.rel(kRun, "state.json")));
    EXPECT_TRUE(w.verb("stop", kRun).ok);
    EXPECT_EQ(read_file(w.t(w.rel(kRun, "state.json"))), before);
}

TEST(SwarmStop, CommandsPerBackend) {
    const Args team = {"planner", "implementer", "reviewer", "architect"};
    // Builds the expected log in call order: each role's panes are listed right before its window
    // is killed, and with both backends all tmux calls come before the first herdr call.
    auto expect = [&](bool tmux, bool herdr) {
        std::vector<Args> out;
        if (tmux)
            for (const auto& role : team) {
                out.push_back(tmux_panes(role));
                out.push_back(tmux_kill(role));
            }
        if (herdr)
            for (const auto& role : team) out.push_back(herdr_stop(role));
        return out;
    };
    // An empty backend acts like auto and addresses both programs. Names are matched with their
    // case, so "Tmux" runs no command, just like headless. The solo recipe gives no role to stop
    // even under auto. All of these still pause the run.
    const struct {
        std::string backend, recipe;
        std::vector<Args> calls;
    } cases[] = {
        {"tmux", "team", expect(true, false)},
        {"herdr", "team", expect(false, true)},
        {"auto", "team", expect(true, true)},
        {"", "team", expect(true, true)},
        {"headless", "team", {}},
        {"Tmux", "team", {}},
        {"auto", "solo", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend + "/" + c.recipe);
        FakeBackends w;
        const auto r = w.stop(c.backend, c.recipe);
        EXPECT_TRUE(r.ok) << r.message;
        // Comparing whole vectors checks the order and the number of the calls as well as their
        // arguments.
        EXPECT_EQ(w.logged(), c.calls);
        EXPECT_EQ(read_swarm_state(w.dir(kRun))->run_state, "paused");
        EXPECT_TRUE(path_exists(w.t(w.rel(kRun, "trace.jsonl"))));
    }
}

TEST(SwarmStop, MissingProgramsDoNotFailTheStop) {
    Workspace w;
    // PATH names a directory the test doesn't create, so neither program can be started; auto
    // makes stop try both.
    w.env.set("PATH", w.t("empty"));
    w.state(kRun, "running", R"(,"backend":"auto")", "full");
    const auto r = w.verb("stop", kRun);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(read_swarm_state(w.dir(kRun))->run_state, "paused");
}

// Runs tmux on the run's own socket, under the test's TMUX_TMPDIR.
quillmesh::core::base::ProcessResult tmux(const Args& args) {
    quillmesh::core::base::RunOptions o;
    // With -L the commands reach a server of their own, so the kill-server calls below end that
    // one and not a developer's sessions.
    o.argv = {"tmux", "-L", "quillmesh-swarm-" + kRun};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(10);
    auto r = quillmesh::core::base::ProcessService{}.run(o);
    // A command that couldn't be run becomes exit code -1, so the callers' comparison with 0 fails
    // with a normal test message.
    return r ? *r : quillmesh::core::base::ProcessResult{-1, "", r.message()};
}

TEST(SwarmStop, KillsTheRoleWindowsOfARealTmuxServer) {
    Workspace w;
    // Must be set, and the directory made, before the first tmux call, since that call starts the
    // server and places its socket there.
    w.env.set("TMUX_TMPDIR", w.t("tmux"));
    make_dirs(w.t("tmux"));
    const std::string session = "swarm-" + kRun;
    // The window "shell" belongs to no role. It must survive the stop, and it keeps the session
    // alive so that list-windows still has something to answer.
    ASSERT_EQ(tmux({"new-session", "-d", "-s", session, "-n", "shell", "sleep 600"}).exit_code, 0);
    for (const char* role : {"implementer", "reviewer", "integrator"})
        ASSERT_EQ(tmux({"new-window", "-d", "-t", session, "-n", role, "sleep 600"}).exit_code, 0);
    // The fixture has already written "backend":"headless"; this second key of the same name has
    // to win, as a headless run would leave the windows open.
    w.state(kRun, "running", R"(,"backend":"tmux")");

    const auto r = w.verb("stop", kRun);
    const auto windows = tmux({"list-windows", "-t", session, "-F", "#{window_name}"});
    // The windows are listed first and the server is ended before the checks, so a failed check
    // leaves no server behind.
    tmux({"kill-server"});
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(windows.stdout_text, "shell\n");
    EXPECT_EQ(read_swarm_state(w.dir(kRun))->run_state, "paused");
}

// Whether the process is gone: no such id, or ended and waiting only to be collected.
bool gone(long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 ||
           quillmesh::platform::process::process_ended_uncollected(pid);
}

// Agents that ignore the hang-up and the polite request, and one that exited leaving a child
// behind in its pane: after stop, cleanup or prune none of them runs.
TEST(SwarmStop, NothingStartedForTheRunKeepsRunning) {
    for (const std::string verb : {"stop", "cleanup", "prune"}) {
        SCOPED_TRACE(verb);
        Workspace w;
        w.env.set("TMUX_TMPDIR", w.t("tmux"));
        make_dirs(w.t("tmux"));
        const std::string session = "swarm-" + kRun;
        // Ignored signals stay ignored across exec, and exec keeps the process id, so the id
        // written by $$ is that of the sleep which ignores HUP and TERM.
        const std::string stubborn =
            "trap '' HUP TERM; echo $$ > " + w.t("stubborn.pid") + "; exec sleep 600";
        // The shell writes the id of its background sleep and exits, which leaves the sleep
        // without its parent.
        const std::string leaver = "sleep 600 & echo $! > " + w.t("child.pid") + "; exit 3";
        ASSERT_EQ(
            tmux({"new-session", "-d", "-s", session, "-n", "implementer", stubborn}).exit_code, 0);
        // The window runs a plain sh that stays open after the typed command has exited, so the
        // pane outlives the agent.
        ASSERT_EQ(tmux({"new-window", "-d", "-t", session, "-n", "reviewer", "sh"}).exit_code, 0);
        // With -l the text is typed literally. The single quotes keep $! for the inner shell;
        // Enter is sent separately because it must be read as a key name.
        ASSERT_EQ(tmux({"send-keys", "-t", session + ":reviewer", "-l", "sh -c '" + leaver + "'"})
                      .exit_code,
                  0);
        ASSERT_EQ(tmux({"send-keys", "-t", session + ":reviewer", "Enter"}).exit_code, 0);
        std::vector<long> pids;
        for (const char* file : {"stubborn.pid", "child.pid"}) {
            // Waits up to 200 x 50 ms = 10 seconds for the shells to start.
            for (int i = 0; i < 200 && !path_exists(w.t(file)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(path_exists(w.t(file))) << file;
            std::string text;
            // The redirection creates the file before echo fills it, so its existence isn't
            // enough. The newline shows that the number is complete; std::stol would throw on an
            // empty text.
            for (int i = 0; i < 100 && text.find('\n') == std::string::npos; ++i) {
                text = read_file(w.t(file));
                if (text.find('\n') == std::string::npos)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pids.push_back(std::stol(text));
        }
        w.state(kRun, "running", R"(,"backend":"tmux")");

        SwarmOptions o;
        o.subcommand = verb;
        o.run_id = kRun;
        const auto r = w.run(o);
        EXPECT_TRUE(r.ok) << r.message;
        for (long pid : pids) {
            // Ending and collecting a process takes a moment after the verb returns, so each id
            // gets up to 100 x 50 ms = 5 seconds.
            for (int i = 0; i < 100 && !gone(pid); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(gone(pid)) << pid;
            // After a failure the sleep would run on for the rest of its 600 seconds, so the test
            // ends it itself.
            if (!gone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        tmux({"kill-server"});
    }
}

}  // namespace
