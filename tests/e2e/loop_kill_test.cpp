// A loop run killed or stopped while its agent works, and runs started all at once: no
// process of the agent outlives the run, and the day's limit holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "cli_machine.h"
#include "core/base/leftovers.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `limit` for `done`; true when it came.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

pid_t start(const CliMachine& m, const std::vector<std::string>& args) {
    return start_quillmesh(args, m.env, m.cwd);
}

bool gone(long pid) {
    return quillmesh::core::base::process_gone(pid);
}

// A workspace with one loop, k1.
struct OneLoopMachine : CliMachine {
    OneLoopMachine() {
        t.write("ws/AGENTS.md", "# workspace\n");
        t.write("ws/loops/k1/loop.yaml", "tier: L1\n");
        cwd = t("ws");
    }
};

// The id of a quillmesh process killed with -9.
pid_t killed_run(const CliMachine& m) {
    const pid_t dead = start(m, {"loop", "list"});
    ::kill(dead, SIGKILL);
    ::waitpid(dead, nullptr, 0);
    return dead;
}

// A workspace with one loop whose agent starts a child in its group and one in a session
// of its own, writes their ids and waits.
struct AgentMachine : CliMachine {
    std::string ws = t("ws");
    std::string bin = t("bin");
    std::string pids = t("pids");

    explicit AgentMachine(const std::string& loop_yaml = "tier: L1\ncadence: 1h\n") {
        t.write("ws/AGENTS.md", "# workspace\n");
        t.write("ws/loops/k1/loop.yaml", loop_yaml);
        make_dirs(bin);
        make_dirs(pids);
        cwd = ws;
        env["PATH"] = bin + ":/usr/bin:/bin";
        write_script(bin + "/claude", "sleep 300 & echo $! > '" + pids +
                                          "/child'\n"
                                          "setsid sh -c 'echo $$ > \"" +
                                          pids +
                                          "/session\"; exec sleep 300' &\n"
                                          "echo $$ > '" +
                                          pids + "/agent'\nwait\n");
    }
    // `loop run k1` in the background, once its agent and the agent's children run.
    pid_t start_run() const {
        const pid_t run = start_quillmesh({"loop", "run", "k1"}, env, cwd);
        return run > 0 && wait_for([&] { return agent_started(); }, std::chrono::seconds(30)) ? run
                                                                                              : -1;
    }
    // The ids the agent wrote; empty until all three are there.
    std::vector<long> agent_pids() const {
        if (!agent_started()) return {};
        std::vector<long> out;
        for (const char* name : {"agent", "child", "session"}) {
            const std::string text = read_file(pids + "/" + name);
            out.push_back(std::stol(text));
        }
        return out;
    }
    bool agent_started() const {
        for (const char* name : {"agent", "child", "session"}) {
            const std::string path = pids + "/" + name;
            if (!path_exists(path) || read_file(path).find('\n') == std::string::npos) return false;
        }
        return true;
    }
};

TEST(LoopRunKilled, NoAgentProcessOutlivesAKilledOrStoppedRun) {
    // SIGKILL leaves no time to record anything; SIGTERM is passed on and recorded.
    for (const int sig : {SIGKILL, SIGTERM}) {
        AgentMachine m;
        const pid_t run = m.start_run();
        ASSERT_GT(run, 0) << sig;
        const auto pids = m.agent_pids();
        ASSERT_EQ(pids.size(), 3u);
        ::kill(run, sig);
        int status = 0;
        ASSERT_TRUE(wait_for([&] { return ::waitpid(run, &status, WNOHANG) == run; },
                             std::chrono::seconds(10)));
        for (long pid : pids)
            EXPECT_TRUE(wait_for([&] { return gone(pid); }, std::chrono::seconds(5)))
                << sig << " " << pid;
        if (sig != SIGTERM) continue;
        const std::string runs = m.ws + "/loops/k1/runs";
        const std::string dir = fs::directory_iterator(runs)->path().string();
        EXPECT_NE(read_file(dir + "/trace.jsonl").find("\"signal\":\"SIGTERM\""),
                  std::string::npos);
        EXPECT_NE(read_file(m.ws + "/loops/k1/STATE.md").find("last_run_status: failed\n"),
                  std::string::npos);
    }
}

// The ids of the processes whose environment holds `entry`.
std::vector<long> processes_with(const std::string& entry) {
    std::vector<long> out;
    for (const auto& proc : fs::directory_iterator("/proc")) {
        const std::string name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(proc.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), {});
        if (env.find(std::string(1, '\0') + entry + '\0') != std::string::npos ||
            env.starts_with(entry + '\0'))
            out.push_back(std::stol(name));
    }
    return out;
}

// An agent that ends on its own leaves nothing running either: neither a child in its group
// nor one in a session of its own, both carrying the gate's variables and shim.
TEST(LoopRunEnded, NoAgentProcessOutlivesARunWhoseAgentEnded) {
    AgentMachine m;
    const std::string mark = "QMX_TEST_LEFTOVER=" + m.pids;
    write_script(m.bin + "/claude",
                 mark + " sleep 30 </dev/null >/dev/null 2>&1 &\necho $! > '" + m.pids +
                     "/child'\n" + mark +
                     " setsid sleep 31 </dev/null >/dev/null 2>&1 &\necho $! > '" + m.pids +
                     "/session'\nexit 0\n");
    const auto run = m.run({"loop", "run", "k1"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    for (const char* name : {"child", "session"}) {
        ASSERT_TRUE(path_exists(m.pids + "/" + name)) << name;
        const long pid = std::stol(read_file(m.pids + "/" + name));
        EXPECT_TRUE(wait_for([&] { return gone(pid); }, std::chrono::seconds(5))) << name;
    }
    EXPECT_TRUE(wait_for([&] { return processes_with(mark).empty(); }, std::chrono::seconds(5)));
    for (long pid : processes_with(mark)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// A run killed with -9 keeps the slot it took; the next run or audit records it as a failed
// run, so the day's count and the audit agree.
TEST(LoopRunKilled, AKilledRunIsCountedAsAFailedRunByTheNextRunOrAudit) {
    for (const bool next_is_run : {false, true}) {
        SCOPED_TRACE(next_is_run ? "next run" : "audit");
        AgentMachine m;
        const pid_t run = m.start_run();
        ASSERT_GT(run, 0);
        ::kill(run, SIGKILL);
        ASSERT_EQ(::waitpid(run, nullptr, 0), run);
        const std::string runs = m.ws + "/loops/k1/runs";
        const std::string killed = fs::directory_iterator(runs)->path().string();
        if (next_is_run) {
            ASSERT_EQ(m.run({"loop", "run", "k1", "--no-llm"}).code, 0);
        }

        const auto audit = m.run({"loop", "audit", "k1"});
        EXPECT_NE(audit.out.find(next_is_run ? "runs=2  success=1  failed=1"
                                             : "runs=1  success=0  failed=1"),
                  std::string::npos)
            << audit.out;
        EXPECT_NE(read_file(m.ws + "/loops/k1/STATE.md")
                      .find(next_is_run ? "runs_today: 2\n" : "runs_today: 1\n"),
                  std::string::npos);
        EXPECT_NE(read_file(killed + "/trace.jsonl").find(R"("status":"failed","reason":"killed")"),
                  std::string::npos);
        // Recorded once: a second audit counts the same.
        EXPECT_EQ(m.run({"loop", "audit", "k1"}).out, audit.out);
    }
}

// A run killed while it wrote its trace, transcript and gate shim: the next run records it
// and removes the temporary files it left; those of a live writer stay.
TEST(LoopRunKilled, TheNextRunSweepsAKilledRunsTemporaries) {
    OneLoopMachine m;
    const pid_t dead = killed_run(m);
    const std::string id = "20250101T000000Z";
    const std::string run = "ws/loops/k1/runs/" + id + "/";
    const std::string tail = ".tmp." + std::to_string(dead) + ".0.0123abcd";
    m.t.write(run + "trace.jsonl", "{\"kind\":\"run_start\"}\n");
    m.t.write("ws/loops/k1/.holders/" + id, std::to_string(dead) + ":1\n");
    std::vector<std::string> left;
    for (const char* file : {"trace.jsonl", "transcript.log", "gate-bin/gh"})
        left.push_back(m.t.write(run + file + tail, "part"));
    const std::string live =
        m.t.write(run + "transcript.log.tmp." + std::to_string(::getpid()) + ".0.0123abcd", "x");

    ASSERT_EQ(m.run({"loop", "run", "k1", "--no-llm"}).code, 0);
    for (const auto& path : left) EXPECT_FALSE(path_exists(path)) << path;
    EXPECT_TRUE(path_exists(live));
    EXPECT_NE(read_file(m.t(run + "trace.jsonl")).find(R"("status":"failed","reason":"killed")"),
              std::string::npos);
    EXPECT_FALSE(path_exists(m.t("ws/loops/k1/.holders/" + id)));
}

// A killed run whose folder was swapped for a link: the settling neither writes its trace line
// nor sweeps through the link.
TEST(LoopRunKilled, AKilledRunsFolderThatIsALinkIsNotWrittenThrough) {
    OneLoopMachine m;
    const pid_t dead = killed_run(m);
    const std::string id = "20250101T000000Z";
    const std::string left =
        m.t.write("victim/trace.jsonl.tmp." + std::to_string(dead) + ".0.0a", "part");
    make_dirs(m.t("ws/loops/k1/runs"));
    std::filesystem::create_symlink(m.t("victim"), m.t("ws/loops/k1/runs/" + id));
    m.t.write("ws/loops/k1/.holders/" + id, std::to_string(dead) + ":1\n");

    (void)m.run({"loop", "run", "k1", "--no-llm"});
    EXPECT_FALSE(path_exists(m.t("victim/trace.jsonl")));
    EXPECT_TRUE(path_exists(left));
}

// A workspace with two loops whose agents call gh, a gh that notes where its configuration
// is and what the folder holds, and a gate for each run.
struct GhFoldersMachine : CliMachine {
    std::string ws = t("ws");
    std::string bin = t("bin");
    std::string folders = home + "/.cache/quillmesh-gh";

    GhFoldersMachine() {
        t.write("ws/AGENTS.md", "# workspace\n");
        t.write("ws/loops/a/loop.yaml", "tier: L1\ncadence: 1h\n");
        t.write("ws/loops/b/loop.yaml", "tier: L1\ncadence: 1h\n");
        make_dirs(bin);
        make_dirs(t("calls"));
        cwd = ws;
        env["PATH"] = bin + ":/usr/bin:/bin";
        env["XDG_CACHE_HOME"] = home + "/.cache";
        write_fake_gh(bin + "/gh", t("calls"),
                      "printf '%s %s\\n' \"$GH_CONFIG_DIR\" \"$(ls \"$GH_CONFIG_DIR\")\" >> '" +
                          t("seen") + "'\n");
        // Loop a waits for a word before it calls gh; loop b calls it at once.
        write_script(bin + "/claude", "case \"$*\" in *\"loop 'a'\"*) touch '" + t("a-started") +
                                          "'; while [ ! -e '" + t("go") +
                                          "' ]; do sleep 0.05; done;; esac\ngh pr view 1\n");
    }
    std::vector<std::string> left() const {
        std::vector<std::string> out;
        if (fs::is_directory(folders))
            for (const auto& e : fs::directory_iterator(folders)) out.push_back(e.path().string());
        return out;
    }
};

// Each run has gh folders of its own while it runs: a run beside it keeps them, a run that
// ends takes its own, and a run killed with -9 leaves them to the next run.
TEST(LoopRunGhFolders, EachRunsOwnLiveWithItAndAKilledRunsGoWithTheNext) {
    GhFoldersMachine m;
    const pid_t a = start_quillmesh({"loop", "run", "a"}, m.env, m.cwd);
    ASSERT_TRUE(wait_for([&] { return path_exists(m.t("a-started")); }, std::chrono::seconds(30)));
    ASSERT_EQ(m.left().size(), 1u);
    const std::string a_folder = m.left()[0];
    const auto b = m.run({"loop", "run", "b"});
    EXPECT_EQ(b.code, 0) << b.out << b.err;
    EXPECT_EQ(m.left(), std::vector<std::string>{a_folder});
    m.t.write("go", "");
    int status = 0;
    ASSERT_EQ(::waitpid(a, &status, 0), a);
    EXPECT_TRUE(m.left().empty());
    // Both gh calls found their own folder, holding what gh is given.
    const std::string seen = read_file(m.t("seen"));
    EXPECT_NE(seen.find(a_folder + "/config config.yml\nhosts.yml\n"), std::string::npos) << seen;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 4) << seen;

    fs::remove(m.t("go"));
    fs::remove(m.t("a-started"));
    const pid_t killed = start_quillmesh({"loop", "run", "a"}, m.env, m.cwd);
    ASSERT_TRUE(wait_for([&] { return path_exists(m.t("a-started")); }, std::chrono::seconds(30)));
    ::kill(killed, SIGKILL);
    ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
    ASSERT_EQ(m.left().size(), 1u);
    const auto next = m.run({"loop", "run", "b"});
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_TRUE(m.left().empty());
}

TEST(LoopRunConcurrent, TheDaysLimitHoldsForRunsStartedAtOnce) {
    CliMachine m;
    m.t.write("ws/AGENTS.md", "# workspace\n");
    m.t.write("ws/loops/k1/loop.yaml", "tier: L1\nbudget:\n  max_runs_per_day: 3\n");
    m.cwd = m.t("ws");
    std::vector<std::thread> threads;
    std::vector<RunOutput> outs(10);
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] { outs[i] = m.run({"loop", "run", "k1", "--no-llm"}); });
    for (auto& t : threads) t.join();
    int skipped = 0;
    for (const auto& o : outs) {
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        if (o.out.find("max_runs_per_day (3) reached") != std::string::npos) ++skipped;
    }
    EXPECT_EQ(skipped, 7);
    EXPECT_EQ(std::distance(fs::directory_iterator(m.t("ws/loops/k1/runs")), {}), 3);
    auto eleventh = m.run({"loop", "run", "k1", "--no-llm"});
    EXPECT_NE(eleventh.out.find("max_runs_per_day (3) reached"), std::string::npos);
}

TEST(LoopRunLeftovers, TheNextRunRemovesStateTemporariesOfDeadRuns) {
    OneLoopMachine m;
    // A run killed while it wrote its state: start it, kill it, and leave its temporary.
    const pid_t dead = killed_run(m);
    const std::string left =
        m.t.write("ws/loops/k1/STATE.md.tmp." + std::to_string(dead) + ".0.0123abcd", "part");
    const std::string live =
        m.t.write("ws/loops/k1/STATE.md.tmp." + std::to_string(::getpid()) + ".0.0123abcd", "x");
    ASSERT_EQ(m.run({"loop", "run", "k1", "--no-llm"}).code, 0);
    EXPECT_FALSE(path_exists(left));
    EXPECT_TRUE(path_exists(live));
}

}  // namespace
