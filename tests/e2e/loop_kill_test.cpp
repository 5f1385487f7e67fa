// A loop run killed or stopped while its agent works, and runs started all at once: no
// process of the agent outlives the run, and the day's limit holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
    CliMachine m;
    m.t.write("ws/AGENTS.md", "# workspace\n");
    m.t.write("ws/loops/k1/loop.yaml", "tier: L1\n");
    m.cwd = m.t("ws");
    // A run killed while it wrote its state: start it, kill it, and leave its temporary.
    const pid_t dead = start(m, {"loop", "list"});
    ::kill(dead, SIGKILL);
    ::waitpid(dead, nullptr, 0);
    const std::string left =
        m.t.write("ws/loops/k1/STATE.md.tmp." + std::to_string(dead) + ".0.0123abcd", "part");
    const std::string live =
        m.t.write("ws/loops/k1/STATE.md.tmp." + std::to_string(::getpid()) + ".0.0123abcd", "x");
    ASSERT_EQ(m.run({"loop", "run", "k1", "--no-llm"}).code, 0);
    EXPECT_FALSE(path_exists(left));
    EXPECT_TRUE(path_exists(live));
}

}  // namespace
