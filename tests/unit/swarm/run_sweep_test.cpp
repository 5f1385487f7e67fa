// A writer killed part-way leaves its temporary file; the next writing verb of the run takes
// away every such leftover in the folders the run owns, not only in the one it writes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "swarm_workspace_fixture.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::path_exists;
using quillmesh::testing::SwarmWorkspace;

namespace {

// The id of a process that has ended.
long ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(SwarmRunSweep, TheNextWritingVerbSweepsDeadWritersTemporariesInEveryRunFolder) {
    SwarmWorkspace w;
    w.state("s01", "planning");
    const std::string dead = std::to_string(ended_pid());
    const std::string live = std::to_string(::getpid());
    auto temp = [](const std::string& folder, const std::string& name, const std::string& pid) {
        return (folder.empty() ? "" : folder + "/") + name + ".tmp." + pid + ".0.0123abcd";
    };
    std::vector<std::string> swept;
    for (const std::string folder : {"", "artifacts", "handoffs/outbox", "handoffs/queued",
                                     "prompts", "runner/opencode/agents"})
        swept.push_back(temp(folder, "x.json", dead));
    // A writer still running keeps its file, and the user's checkouts are never looked into.
    const std::vector<std::string> kept = {temp("handoffs/outbox", "y.json", live),
                                           temp("worktrees/implementer", "z.txt", dead)};
    for (const auto& rel : swept) w.write("s01", rel, "half");
    for (const auto& rel : kept) w.write("s01", rel, "half");

    SwarmOptions o;
    o.subcommand = "plan";
    o.run_id = "s01";
    const SwarmReport r = w.run(o);
    ASSERT_TRUE(r.ok) << r.message;
    for (const auto& rel : swept) EXPECT_FALSE(path_exists(w.t(w.rel("s01", rel)))) << rel;
    for (const auto& rel : kept) EXPECT_TRUE(path_exists(w.t(w.rel("s01", rel)))) << rel;
}

}  // namespace
