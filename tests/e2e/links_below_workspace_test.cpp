// Every writer below a workspace against a link put in its way: at the file, at each folder
// and at the first folder below the workspace. The link leads to a copy of what stood there
// (the victim), which the old writers would have written into; each command must refuse,
// name the link, exit 1 and leave the victim as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "cli_machine.h"
#include "git_repo.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

// Every path below `root` with its kind and, for files, its text.
std::string snapshot(const std::string& root) {
    std::vector<std::string> lines;
    if (!fs::exists(root)) return "(none)";
    if (!fs::is_directory(root)) return read_file(root);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto& p = it->path();
        std::string line = p.string();
        if (fs::is_symlink(p))
            line += " link";
        else if (fs::is_directory(p))
            line += " dir";
        else
            line += " file " + read_file(p.string());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

struct Writer {
    std::string name;
    // Makes what the command needs in the workspace; may run the program.
    std::function<void(CliMachine&, const std::string& ws)> prepare;
    std::vector<std::string> args;
    // Paths relative to the workspace, each in turn replaced by a link.
    std::vector<std::string> placements;
};

std::string only_run(const std::string& runs) {
    return fs::directory_iterator(runs)->path().filename().string();
}

TEST(LinksBelowWorkspace, EveryWriterRefusesALinkAnywhereBelowTheWorkspace) {
    const std::vector<Writer> writers = {
        {"loop run",
         [](CliMachine& m, const std::string&) {
             ASSERT_EQ(m.run({"loop", "init", "daily-triage", "--name", "demo"}).code, 0);
         },
         {"loop", "run", "demo", "--no-llm"},
         {"loops", "loops/demo", "loops/demo/runs", "loops/demo/STATE.md"}},
        {"loop init",
         [](CliMachine& m, const std::string&) {
             ASSERT_EQ(m.run({"loop", "init", "daily-triage", "--name", "first"}).code, 0);
         },
         {"loop", "init", "daily-triage", "--name", "demo"},
         {"loops"}},
        {"dc sync-todos",
         [](CliMachine& m, const std::string&) {
             m.t.write("ws/.devcompanion/runs/j1/plan.md", "- [ ] file this\n");
             m.t.write("ws/knowledge/todos/pending.md", "# Pending\n");
         },
         {"dc", "sync-todos"},
         {"knowledge", "knowledge/todos", "knowledge/todos/pending.md"}},
        {"dc queue",
         [](CliMachine& m, const std::string&) {
             make_dirs(m.t("code/tool"));
             ASSERT_EQ(m.run({"project", "add", "../code/tool"}).code, 0);
             make_dirs(m.t("ws/.devcompanion/queue"));
         },
         {"dc", "queue", "tool", "--request", "x"},
         {".devcompanion", ".devcompanion/queue"}},
        {"dc run-once",
         [](CliMachine& m, const std::string&) {
             make_dirs(m.t("code/tool"));
             ASSERT_EQ(m.run({"project", "add", "../code/tool"}).code, 0);
             ASSERT_EQ(m.run({"dc", "queue", "tool", "--request", "x", "--id", "j1"}).code, 0);
             make_dirs(m.t("ws/.devcompanion/runs"));
         },
         {"dc", "run-once", "--no-llm"},
         {".devcompanion", ".devcompanion/queue", ".devcompanion/runs",
          // A committed run folder of the job about to run.
          ".devcompanion/runs/j1"}},
        {"dc done",
         [](CliMachine& m, const std::string&) {
             make_dirs(m.t("code/tool"));
             ASSERT_EQ(m.run({"project", "add", "../code/tool"}).code, 0);
             ASSERT_EQ(m.run({"dc", "queue", "tool", "--request", "x", "--id", "j1"}).code, 0);
         },
         {"dc", "done", "j1"},
         {".devcompanion", ".devcompanion/queue"}},
        {"memory add",
         [](CliMachine& m, const std::string&) {
             m.t.write("ws/knowledge/todos/pending.md", "# Pending\n");
         },
         {"memory", "add", "--type", "todo", "x"},
         {"knowledge/todos", "knowledge/todos/pending.md"}},
        {"project add",
         [](CliMachine& m, const std::string&) {
             make_dirs(m.t("code/tool"));
             m.t.write("ws/projects.yaml", "projects:\n");
         },
         {"project", "add", "../code/tool"},
         {"projects.yaml"}},
        {"project init",
         [](CliMachine& m, const std::string&) { m.t.write("ws/.gitignore", "build/\n"); },
         {"project", "init"},
         {".gitignore"}},
        {"swarm init",
         [](CliMachine& m, const std::string&) {
             ASSERT_EQ(m.run({"swarm", "init", "first"}).code, 0);
         },
         {"swarm", "init", "x"},
         {".quillmesh", ".quillmesh/swarm", ".quillmesh/swarm/runs"}},
        {"swarm handoff create",
         [](CliMachine& m, const std::string& ws) {
             ASSERT_EQ(m.run({"swarm", "init", "first"}).code, 0);
             m.env["QUILLMESH_SWARM_RUN_ID"] = only_run(ws + "/.quillmesh/swarm/runs");
         },
         {"swarm", "handoff", "create", "--type", "decision_request", "--from", "implementer",
          "--to", "human"},
         {"RUN", "RUN/handoffs", "RUN/handoffs/outbox", "RUN/trace.jsonl"}},
    };
    for (const auto& w : writers) {
        for (const auto& placement : w.placements) {
            CliMachine m;
            GitRepo repo = make_git_repo(m.t("ws"), m.env);
            const std::string ws = repo.path;
            m.t.write("ws/AGENTS.md", "# ws\n");
            m.cwd = ws;
            w.prepare(m, ws);
            if (::testing::Test::HasFatalFailure()) return;
            std::string rel = placement;
            if (rel.starts_with("RUN"))
                rel.replace(0, 3,
                            ".quillmesh/swarm/runs/" + only_run(ws + "/.quillmesh/swarm/runs"));
            const std::string at = ws + "/" + rel;
            const std::string victim = m.t("victim");
            if (!fs::exists(at)) {
                // A file the command would make: the victim stands ready for it.
                if (rel.ends_with(".md") || rel.ends_with(".jsonl") || rel.ends_with(".yaml") ||
                    rel.starts_with(".git"))
                    m.t.write("victim", "mine\n");
                else
                    make_dirs(victim);
            } else {
                fs::rename(at, victim);
            }
            fs::create_symlink(victim, at);
            const std::string before = snapshot(victim);
            const auto r = m.run(w.args);
            const std::string shown = w.name + " with " + rel + " a link";
            EXPECT_EQ(r.code, 1) << shown << "\n" << r.out << r.err;
            EXPECT_NE((r.out + r.err).find(at), std::string::npos)
                << shown << ": the link is named\n"
                << r.out << r.err;
            EXPECT_EQ(snapshot(victim), before) << shown;
            EXPECT_TRUE(fs::is_symlink(at)) << shown;
        }
    }
}

// A link that stays inside the workspace is followed: the command succeeds and writes into
// the link's target.
TEST(LinksBelowWorkspace, ALinkThatStaysInsideIsFollowed) {
    struct Row {
        std::string name;
        std::function<void(CliMachine&)> prepare;
        std::vector<std::string> args;
        std::string link;     // relative to the workspace
        std::string target;   // the link's text, relative to the link's folder
        std::string written;  // a file the command writes, relative to the workspace
    };
    auto queued = [](CliMachine& m) {
        make_dirs(m.t("code/tool"));
        ASSERT_EQ(m.run({"project", "add", "../code/tool"}).code, 0);
        ASSERT_EQ(m.run({"dc", "queue", "tool", "--request", "x", "--id", "j1"}).code, 0);
    };
    const std::vector<Row> rows = {
        {"dc sync-todos",
         [](CliMachine& m) {
             m.t.write("ws/.devcompanion/runs/j1/plan.md", "- [ ] file this\n");
             m.t.write("ws/knowledge/shelf/todos/pending.md", "# Pending\n");
         },
         {"dc", "sync-todos"},
         "knowledge/todos",
         "shelf/todos",
         "knowledge/shelf/todos/pending.md"},
        {"dc run-once",
         queued,
         {"dc", "run-once", "--no-llm"},
         ".devcompanion/runs/j1",
         "../kept-j1",
         ".devcompanion/kept-j1/plan.md"},
        {"dc queue",
         [](CliMachine& m) {
             make_dirs(m.t("code/tool"));
             ASSERT_EQ(m.run({"project", "add", "../code/tool"}).code, 0);
             make_dirs(m.t("ws/dcqueue"));
         },
         {"dc", "queue", "tool", "--request", "x", "--id", "j1"},
         ".devcompanion/queue",
         "../dcqueue",
         "dcqueue/j1.json"},
    };
    for (const auto& row : rows) {
        CliMachine m;
        GitRepo repo = make_git_repo(m.t("ws"), m.env);
        const std::string ws = repo.path;
        m.t.write("ws/AGENTS.md", "# ws\n");
        m.cwd = ws;
        row.prepare(m);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string at = ws + "/" + row.link;
        make_dirs(fs::path(at).parent_path().string());
        make_dirs((fs::path(at).parent_path() / row.target).string());
        fs::remove_all(at);
        fs::create_symlink(row.target, at);
        const auto r = m.run(row.args);
        EXPECT_EQ(r.code, 0) << row.name << "\n" << r.out << r.err;
        EXPECT_TRUE(fs::is_regular_file(ws + "/" + row.written)) << row.name;
        EXPECT_TRUE(fs::is_symlink(at)) << row.name;
    }
}

}  // namespace
