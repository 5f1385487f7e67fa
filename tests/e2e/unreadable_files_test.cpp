// Files the commands read that stand there but cannot be read: a FIFO, a directory and a file
// far over its cap are each named with the reason, never taken for a missing file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "cli_machine.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

const std::string kRun = "s20260314T091502Z";
// Below the machine's directory, where its XDG_CONFIG_HOME puts it.
const std::string kMcpConfig = "home/.config/quillmesh/mcp-config.json";
// Sparse: no disk is used, and no reader may go as far as reading it.
constexpr std::uintmax_t kHuge = std::uintmax_t{2} << 30;

enum class Kind { fifo, directory, oversize };

// What the reader says of each kind, after the path.
std::string why(Kind kind) {
    switch (kind) {
        case Kind::fifo:
        case Kind::directory:
            return ": not a regular file";
        default:
            return ": file too large: " + std::to_string(kHuge) + " bytes over ";
    }
}

void make_unreadable(const std::string& path, Kind kind) {
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    if (kind == Kind::fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    } else if (kind == Kind::directory) {
        fs::create_directories(path);
    } else {
        { std::ofstream(path).put('x'); }
        fs::resize_file(path, kHuge);
    }
}

struct Case {
    std::string name;
    std::string file;  // below the machine's directory
    std::vector<std::string> args;
    std::vector<Kind> kinds = {Kind::fifo, Kind::directory, Kind::oversize};
    std::string shown_as = "";  // how the path appears; empty: the full path
    bool builtin_data = false;  // the built-in catalogue in place of the machine's small one
};

struct Machine : CliMachine {
    std::string ws = t("ws");
    Machine() {
        t.write("ws/AGENTS.md", "# ws\n");
        t.write("ws/knowledge/todos/pending.md", "- [ ] 2026-01-01 - a\n");
        t.write("ws/knowledge/learnings/general.md", "| 2026-01-01 | a | Session |\n");
        t.write("ws/.quillmesh/swarm/runs/" + kRun + "/state.json",
                R"({"version":2,"run_id":")" + kRun +
                    R"(","recipe":"pair","backend":"headless","run_state":"running"})");
        t.write("ws/.quillmesh/swarm/runs/" + kRun + "/approvals.json",
                R"({"gates":[{"id":"plan","required":true}]})");
        t.write("ws/.quillmesh/swarm/runs/" + kRun + "/trace.jsonl", "");
        t.write("ws/.devcompanion/queue/j1.json", "{}");
        // A data root for the catalogue, as small as one can be.
        t.write("data/skills/s/SKILL.md", "s\n");
        t.write("data/profiles/p/x.md", "x\n");
        t.write("data/catalogs/skills-layout.json", "{}");
        t.write("data/loops/l/loop.yaml", "x\n");
        cwd = ws;
        env["QUILLMESH_WORKSPACE"] = ws;
        env["QUILLMESH_ROOT"] = t("data");
    }
};

TEST(UnreadableFiles, AreNamedWithTheReasonAndFailTheCommand) {
    const std::string run_dir = "ws/.quillmesh/swarm/runs/" + kRun;
    const Case cases[] = {
        {"run state of a view", run_dir + "/state.json", {"swarm", "status", kRun}},
        {"run state of a verb", run_dir + "/state.json", {"swarm", "cancel", kRun}},
        {"run state of the list", run_dir + "/state.json", {"swarm", "status"}},
        {"gates of a decision", run_dir + "/approvals.json", {"swarm", "approve", kRun, "plan"}},
        {"gates of the view", run_dir + "/approvals.json", {"swarm", "approvals", kRun}},
        {"todo list", "ws/knowledge/todos/pending.md", {"memory", "todo"}},
        {"inject", "ws/knowledge/learnings/general.md", {"memory", "inject"}},
        // A directory is a store folder to search, not a file.
        {"search",
         "ws/knowledge/learnings/general.md",
         {"memory", "search", "a"},
         {Kind::fifo, Kind::oversize},
         "knowledge/learnings/general.md"},
        {"review",
         "ws/knowledge/learnings/general.md",
         {"memory", "review"},
         {Kind::fifo, Kind::oversize}},
        {"dc job", "ws/.devcompanion/queue/j1.json", {"dc", "run-once"}},
        {"dc job of the status", "ws/.devcompanion/queue/j1.json", {"dc", "status"}},
        {"mcp configuration of the list",
         kMcpConfig,
         {"mcp", "list"},
         {Kind::fifo, Kind::directory, Kind::oversize},
         "",
         true},
        {"mcp configuration of a setup",
         kMcpConfig,
         {"mcp", "setup", "github", "--offline"},
         {Kind::fifo, Kind::directory, Kind::oversize},
         "",
         true},
        {"mcp configuration of the doctor",
         kMcpConfig,
         {"mcp", "doctor"},
         {Kind::fifo, Kind::directory, Kind::oversize},
         "",
         true},
        {"request file", "req.md", {"swarm", "start", "--dry-run", "--request-file", "@"}},
        {"product catalogue", "data/distributions/products.yaml", {"inventory"}},
    };
    for (const Case& c : cases) {
        for (Kind kind : c.kinds) {
            Machine m;
            if (c.builtin_data) m.env.erase("QUILLMESH_ROOT");
            const std::string path = m.t(c.file);
            make_unreadable(path, kind);
            std::vector<std::string> args = c.args;
            for (auto& a : args)
                if (a == "@") a = path;
            const auto r = m.run(args);
            const std::string said = r.out + r.err;
            const std::string where = c.name + " (" + std::to_string(static_cast<int>(kind)) + ")";
            EXPECT_NE(r.code, 0) << where << "\n" << said;
            EXPECT_NE(said.find((c.shown_as.empty() ? path : c.shown_as) + why(kind)),
                      std::string::npos)
                << where << "\n"
                << said;
            EXPECT_EQ(said.find("not found"), std::string::npos) << where << "\n" << said;
            EXPECT_EQ(said.find("(no todos"), std::string::npos) << where << "\n" << said;
            EXPECT_EQ(said.find("No swarm runs found"), std::string::npos) << where << "\n" << said;
            EXPECT_EQ(said.find("(queue is empty)"), std::string::npos) << where << "\n" << said;
            EXPECT_EQ(said.find("not setup"), std::string::npos) << where << "\n" << said;
            EXPECT_EQ(said.find("Saved"), std::string::npos) << where << "\n" << said;
        }
    }
}

}  // namespace
