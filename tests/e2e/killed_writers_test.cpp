// Writers killed at random points leave temporary files; the next write into the same
// directory removes those whose process has ended, and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "cli_machine.h"
#include "git_repo.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

// Starts the executable and kills it after a random delay up to `max_delay`.
void kill_at_random(const CliMachine& m, const std::vector<std::string>& args,
                    std::chrono::microseconds max_delay, std::mt19937& random) {
    const pid_t pid = start_quillmesh(args, m.env, m.cwd);
    ASSERT_GE(pid, 0);
    std::uniform_int_distribution<long> delay(0, max_delay.count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The id of a process that has ended.
std::string dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return std::to_string(pid);
}

std::vector<std::string> temporaries(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp") != std::string::npos) found.push_back(e.path().string());
    }
    return found;
}

TEST(KilledWriters, TheNextWriteLeavesNoTemporaryOfAKilledOne) {
    std::mt19937 random(std::random_device{}());
    const std::string dead = dead_pid();
    {
        CliMachine m;
        fs::create_directories(m.t("ws/knowledge/todos"));
        m.cwd = m.t("ws");
        const std::vector<std::string> add = {"memory", "add", "--type", "todo", "x"};
        ASSERT_EQ(m.run(add).code, 0);
        // One left for certain, however the kills fall.
        m.t.write("ws/knowledge/todos/pending.md.tmp." + dead + ".0.0123abcd", "part");
        m.t.write("ws/knowledge/todos/keep.tmp", "mine");
        for (int i = 0; i < 20; ++i) kill_at_random(m, add, std::chrono::milliseconds(20), random);
        ASSERT_EQ(m.run(add).code, 0);
        EXPECT_EQ(temporaries(m.t("ws")),
                  std::vector<std::string>{m.t("ws/knowledge/todos/keep.tmp")});
    }
    {
        CliMachine m;
        GitRepo repo = make_git_repo(m.t("repo"), m.env);
        m.cwd = repo.path;
        const auto init = m.run({"swarm", "init", "x"});
        ASSERT_EQ(init.code, 0) << init.out << init.err;
        const std::string runs = repo.path + "/.quillmesh/swarm/runs";
        const std::string id = fs::directory_iterator(runs)->path().filename().string();
        const std::vector<std::string> create = {
            "swarm",  "handoff",     "create", "--run-id", id, "--type", "decision_request",
            "--from", "implementer", "--to",   "human"};
        ASSERT_EQ(m.run(create).code, 0);
        m.t.write("repo/.quillmesh/swarm/runs/" + id + "/handoffs/outbox/.tmp-" + dead + "-ab12",
                  "part");
        for (int i = 0; i < 20; ++i)
            kill_at_random(m, create, std::chrono::milliseconds(20), random);
        const auto next = m.run(create);
        ASSERT_EQ(next.code, 0) << next.out << next.err;
        EXPECT_EQ(temporaries(runs), std::vector<std::string>{});
    }
}

// The first command of a family sweeps the temporaries dead writers left in the folders the
// family owns, not only in the folder its own write touches.
TEST(KilledWriters, EachFamilysNextCommandSweepsItsFolders) {
    const std::string dead = dead_pid();
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> left;  // below the workspace
    } rows[] = {
        {{"workspace", "use-persona", "reviewer"}, {".active-pack", ".persona-history"}},
        {{"memory", "add", "--type", "todo", "x"},
         {"knowledge/learnings/general.md", "knowledge/processes/p.md"}},
        {{"project", "list"}, {"projects.yaml", "projects/tool"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[0]);
        CliMachine m;
        m.t.write("ws/AGENTS.md", "# ws\n");
        m.t.write("ws/personas/reviewer.md", "# reviewer\n");
        fs::create_directories(m.t("ws/projects"));
        m.cwd = m.t("ws");
        for (const auto& rel : row.left)
            m.t.write("ws/" + rel + ".tmp." + dead + ".0.0123abcd", "half");
        const auto r = m.run(row.args);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(temporaries(m.t("ws")), std::vector<std::string>{});
    }
}

}  // namespace
