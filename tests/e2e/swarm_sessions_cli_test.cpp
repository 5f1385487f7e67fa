// `swarm start` with role sessions, through the built executable: the run's own tmux server
// and the handoffs that start and wake a waiting role, the attach that hands the terminal to
// tmux, and a Herdr start against a fake herdr.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "cli_machine.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/store/run_store.h"
#include "git_repo.h"
#include "platform/json/json_value.h"
#include "platform/process/start_time.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace swarm = quillmesh::core::swarm;
namespace base = quillmesh::core::base;
namespace json = quillmesh::platform::json;

namespace {

using Strings = std::vector<std::string>;

struct SessionMachine : CliMachine {
    GitRepo repo = make_git_repo(t("repo"), env);
    std::string bin = t("bin");
    std::string calls = t("calls");
    std::string run_id;

    SessionMachine() {
        cwd = repo.path;
        make_dirs(bin);
        make_dirs(calls);
        make_dirs(t("tmux"));
        env["PATH"] = bin + ":" + env["PATH"];
        env["TMUX_TMPDIR"] = t("tmux");
        env["SHELL"] = "/bin/bash";
    }
    ~SessionMachine() {
        if (!run_id.empty()) tmux({"kill-server"});
    }
    std::string only_run() {
        auto runs = base::list_directory(swarm::swarm_runs_dir(repo.path))
                        .value_or(std::vector<std::string>{});
        EXPECT_EQ(runs.size(), 1u);
        run_id = runs.empty() ? "" : runs[0];
        return run_id;
    }
    std::string run_dir() const { return swarm::swarm_run_dir(repo.path, run_id); }
    // A stand-in agent named opencode; login shells rebuild PATH, so the sandbox's own
    // profile puts it back in front.
    void agent(const std::string& script) {
        write_script(bin + "/opencode", script);
        t.write("home/.profile", "PATH='" + bin + "':$PATH\n");
    }
    // A run with the opencode runner; JSON output, so nothing attaches. Its id, or "".
    std::string start(const std::string& backend) {
        auto r =
            run({"--json", "swarm", "start", "--backend", backend, "--runner", "opencode", "x"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        return r.code == 0 ? only_run() : "";
    }
    // "kind detail" per trace line.
    Strings trace() const {
        Strings out;
        const std::string text = read_file(run_dir() + "/trace.jsonl");
        for (auto line : base::split_lines(text)) {
            auto v = json::parse(line);
            if (v) out.push_back(v->find("kind")->text + " " + v->find("detail")->text);
        }
        return out;
    }
    Strings tmux(const Strings& args) const {
        Strings all = {"-L", "quillmesh-swarm-" + run_id};
        all.insert(all.end(), args.begin(), args.end());
        RunSpec spec;
        spec.args = all;
        spec.env = env;
        const std::string out = run_program("/usr/bin/tmux", spec).out;
        Strings lines;
        for (auto line : base::split_lines(out)) lines.emplace_back(line);
        return lines;
    }
    // The calls of the fake herdr, without the availability probes of the start's checks.
    Strings logged() const {
        Strings out;
        for (int n = 0; path_exists(calls + "/call-" + std::to_string(n)); ++n) {
            Strings call = fake_gh_call(calls, n);
            if (call != Strings{"--version"}) out.push_back(base::join_strings(call, " "));
        }
        return out;
    }
};

bool has(const Strings& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.starts_with(prefix)) return true;
    return false;
}

TEST(SwarmSessionsCli, TmuxStartOpensOneWindowPerRoleAndHandoffsStartThenWakeTheReviewer) {
    SessionMachine m;
    // A stand-in agent that shows its prompt at once.
    m.agent("echo 'Ask anything'\nwhile IFS= read -r l; do :; done");
    auto r = m.run({"--json", "swarm", "start", "--backend", "tmux", "--runner", "opencode", "x"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string id = m.only_run();
    EXPECT_NE(r.out.find("\\n  tmux: tmux session swarm-" + id + " (socket quillmesh-swarm-" + id +
                         "): 3/3 role windows (implementer, reviewer, integrator)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(m.tmux({"list-windows", "-t", "swarm-" + id, "-F", "#{window_name}"}),
              (Strings{"implementer", "reviewer", "integrator"}));
    auto trace = m.trace();
    const Strings tail(trace.end() - 4, trace.end());
    EXPECT_TRUE(tail[0].starts_with("tmux_agent_started implementer=opencode model=")) << tail[0];
    EXPECT_EQ(
        Strings(tail.begin() + 1, tail.end()),
        (Strings{"agent_waiting reviewer:implementer", "agent_waiting integrator:reviewer",
                 "tmux_session_created tmux session swarm-" + id + " (socket quillmesh-swarm-" +
                     id + "): 3/3 role windows (implementer, reviewer, integrator)"}));

    auto handoff = [&] {
        auto h = m.run({"swarm", "handoff", "create", "--run-id", id, "--type", "artifact",
                        "--from", "implementer", "--to", "reviewer"});
        EXPECT_EQ(h.code, 0) << h.out << h.err;
    };
    handoff();
    trace = m.trace();
    EXPECT_TRUE(has(trace, "role_autostarted reviewer=")) << base::join_strings(trace, "\n");
    // The agent is a shell script, yet our own process in front of it is no shell: woken.
    EXPECT_TRUE(has(trace, "role_woken reviewer:tmux")) << base::join_strings(trace, "\n");
    handoff();
    trace = m.trace();
    int started = 0;
    for (const auto& l : trace) started += l.starts_with("role_autostarted reviewer=");
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(has(trace, "handoff_wake_ok reviewer: ")) << base::join_strings(trace, "\n");
}

// Without --json the start prints the attach line and hands the terminal to tmux; a wrapper
// first on PATH records the attach and runs the real tmux for everything else.
TEST(SwarmSessionsCli, TmuxStartAttachesTheTerminal) {
    SessionMachine m;
    write_script(m.bin + "/tmux", "if [ \"$3\" = attach ]; then printf '%s\\n' \"$*\" > '" +
                                      m.t("attached") + "'; exit 0; fi\nexec /usr/bin/tmux \"$@\"");
    auto r = m.run({"swarm", "start", "--backend", "tmux", "--runner", "skeleton", "x"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string id = m.only_run();
    EXPECT_EQ(r.out,
              "Attaching to tmux: tmux -L quillmesh-swarm-" + id + " attach -t swarm-" + id + "\n");
    EXPECT_EQ(read_file(m.t("attached")),
              "-L quillmesh-swarm-" + id + " attach -t swarm-" + id + "\n");
}

TEST(SwarmSessionsCli, HerdrStartRunsItsCommandsAndNoAttachRunsNone) {
    SessionMachine m;
    write_fake_gh(m.bin + "/herdr", m.calls, R"(case "$1 $2" in
"workspace create") echo '{"event":"workspace_created","workspace_id":"w1","root_pane":{"pane_id":"p1"}}' ;;
"tab create") printf '{"tab_id":"t-%s","pane_id":"p-%s"}\n' "$8" "$8" ;;
"agent list") echo '[{"pane_id":"p1","agent":"x"}]' ;;
esac
exit 0)");

    auto ci = m.run({"swarm", "start", "--backend", "herdr", "--no-attach", "x"});
    ASSERT_EQ(ci.code, 0) << ci.out << ci.err;
    const std::string first = m.only_run();
    EXPECT_NE(ci.out.find("\n  Herdr: --no-attach (CI mode); workspace not created. Create "
                          "manually: herdr workspace create --cwd " +
                          m.repo.path + " --label swarm-" + first + "\n"),
              std::string::npos)
        << ci.out;
    EXPECT_TRUE(m.logged().empty());
    std::filesystem::remove_all(m.run_dir());
    m.run_id.clear();

    auto r = m.run({"--json", "swarm", "start", "--backend", "herdr", "--runner", "skeleton", "x"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string id = m.only_run();
    EXPECT_NE(r.out.find("\\n  Herdr: workspace swarm-" + id + " (w1)"), std::string::npos)
        << r.out;
    const Strings calls = m.logged();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0],
              "workspace create --cwd " + m.repo.path + " --label swarm-" + id + " --no-focus");
    EXPECT_TRUE(calls[1].starts_with("tab create --workspace w1 ")) << calls[1];
    EXPECT_EQ(calls.back(), "workspace focus w1");
    EXPECT_TRUE(has(m.trace(), "herdr_workspace_created workspace swarm-" + id));
}

// Polls `done` for up to 20 s; the agents run on their own, so nothing is waited for longer.
bool within_bound(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// No such process, or one that has ended and waits only to be collected.
bool gone(long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 ||
           quillmesh::platform::process::process_ended_uncollected(pid);
}

long pid_in(const std::string& path) {
    return path_exists(path) ? std::stol(read_file(path)) : 0;
}

// An agent that fails at once is traced as exited with its code, and graph and status say so.
TEST(SwarmSessionsCli, AnAgentThatFailsAtOnceShowsAsExitedWithItsCode) {
    SessionMachine m;
    m.agent("echo 'no model configured' >&2\nexit 3");
    const std::string id = m.start("tmux");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(within_bound([&] { return has(m.trace(), "agent_exited implementer=3"); }))
        << base::join_strings(m.trace(), "\n");
    // Every line the start writes is still there.
    EXPECT_TRUE(has(m.trace(), "tmux_agent_started implementer=opencode model="));

    auto graph = m.run({"swarm", "graph", id});
    EXPECT_NE(graph.out.find("\n  [exited 3] implementer\n"), std::string::npos) << graph.out;
    auto status = m.run({"swarm", "status", id});
    EXPECT_NE(status.out.find("\nexited: implementer (exit 3)\n"), std::string::npos) << status.out;
}

// Herdr names no process of its panes: the agent notes its session, and stop, cleanup and
// prune end it, also an agent that ignores HUP and TERM, the child it left and a child that
// left for a session of its own. The stand-in herdr runs a pane's text in a session of its
// own, as a terminal does.
TEST(SwarmSessionsCli, StopCleanupAndPruneEndTheProcessesOfAHerdrPane) {
    for (const Strings& verb :
         {Strings{"stop"}, Strings{"cleanup", "--force"}, Strings{"prune", "--force"}}) {
        SCOPED_TRACE(verb[0]);
        SessionMachine m;
        write_fake_gh(m.bin + "/herdr", m.calls, R"(case "$1 $2" in
"workspace create") echo '{"event":"workspace_created","workspace_id":"w1","root_pane":{"pane_id":"p1"}}' ;;
"tab create") printf '{"tab_id":"t-%s","pane_id":"p-%s"}\n' "$8" "$8" ;;
"pane run") [ "$3" = p1 ] && setsid sh -c "$4" </dev/null >/dev/null 2>&1 & ;;
esac
exit 0)");
        auto note = [&](const std::string& name, const std::string& what) {
            return "echo " + what + " > '" + m.t(name + ".tmp") + "'\nmv '" + m.t(name + ".tmp") +
                   "' '" + m.t(name + ".pid") + "'\n";
        };
        write_script(m.t("detach"), note("session", "$$") + "exec sleep 600\n");
        m.agent("trap '' HUP TERM\nsleep 600 &\n" + note("child", "$!") + "setsid '" +
                m.t("detach") + "' &\n" + note("agent", "$$") + "wait");
        const std::string id = m.start("herdr");
        ASSERT_FALSE(id.empty());
        const std::string record = m.run_dir() + "/sessions/implementer";
        ASSERT_TRUE(within_bound([&] {
            return path_exists(m.t("agent.pid")) && path_exists(m.t("child.pid")) &&
                   path_exists(m.t("session.pid")) && path_exists(record);
        }));
        const std::vector<long> pids = {pid_in(m.t("agent.pid")), pid_in(m.t("child.pid")),
                                        pid_in(m.t("session.pid")), std::stol(read_file(record))};

        Strings args = {"swarm", verb[0], id};
        args.insert(args.end(), verb.begin() + 1, verb.end());
        auto ended = m.run(args);
        EXPECT_EQ(ended.code, 0) << ended.out << ended.err;
        for (long pid : pids) {
            EXPECT_TRUE(within_bound([&] { return gone(pid); })) << pid;
            if (!gone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
}

// An agent that ends without reading what was typed for it (a wake-up that came as it died)
// must not leave the text to the shell its pane returns to: the wrapper drops it.
TEST(SwarmRunAgent, TextTypedAndNeverReadIsDroppedWhenTheAgentEnds) {
    CliMachine m;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave_path = ::ptsname(master);
    // Held open here too, so the terminal and its input queue outlive the agent.
    const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    const std::string go = m.t("go");
    std::vector<std::string> args = {
        QUILLMESH_BIN,       "swarm",
        "run-agent",         "--run-id",
        "s20250101T000000Z", "--role",
        "reviewer",          "sh -c \"while [ ! -e '" + go + "' ]; do sleep 0.05; done\""};
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : m.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        if (::chdir(m.t.path().c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string typed = "echo INJECTED\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The terminal takes typed bytes in on its own time.
    int pending = 0;
    for (int i = 0; i < 500 && pending == 0; ++i) {
        ASSERT_EQ(::ioctl(slave, FIONREAD, &pending), 0);
        if (pending == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pending, 0);
    m.t.write("go", "");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(::ioctl(slave, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0) << "the shell would read what the agent left";
    ::close(slave);
    ::close(master);
}

}  // namespace
