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

// The arguments with "RUN_ID" replaced by the id of the workspace's one swarm run and
// "HEAD_SHA" by the commit its main branch is at.
std::vector<std::string> with_run_id(std::vector<std::string> args, const std::string& ws) {
    for (auto& arg : args) {
        if (arg == "RUN_ID") arg = only_run(ws + "/.quillmesh/swarm/runs");
        if (arg == "HEAD_SHA") arg = read_file(ws + "/.git/refs/heads/main").substr(0, 40);
    }
    return args;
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
         {".devcompanion", ".devcompanion/queue", ".devcompanion/runs"}},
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
        {"swarm plan",
         [](CliMachine& m, const std::string&) {
             ASSERT_EQ(m.run({"swarm", "init", "first"}).code, 0);
         },
         {"swarm", "plan", "RUN_ID"},
         {".quillmesh", "RUN", "RUN/artifacts"}},
        {"swarm handoff create --type commit",
         [](CliMachine& m, const std::string& ws) {
             ASSERT_EQ(m.run({"swarm", "init", "first"}).code, 0);
             m.env["QUILLMESH_SWARM_RUN_ID"] = only_run(ws + "/.quillmesh/swarm/runs");
         },
         {"swarm", "handoff", "create", "--type", "commit", "--from", "implementer", "--to",
          "reviewer", "--commit", "HEAD_SHA", "--branch", "main"},
         {"RUN/handoffs"}},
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
            const auto r = m.run(with_run_id(w.args, ws));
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

// The other half of the rule: a link that stays inside the workspace is followed, and the
// swarm writers write through it as they did before links were checked at all.
TEST(LinksBelowWorkspace, SwarmWritersFollowALinkThatStaysInside) {
    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::string placement;  // replaced by a relative link to a copy inside the workspace
        std::string written;    // what must then stand in the copy
    };
    const std::vector<Row> rows = {
        {"swarm init", {"swarm", "init", "x"}, ".quillmesh/swarm/runs", ""},
        {"swarm plan", {"swarm", "plan", "RUN_ID"}, "RUN/artifacts", "plan.md"},
        {"swarm plan", {"swarm", "plan", "RUN_ID"}, "RUN", "artifacts/plan.md"},
        {"swarm handoff create",
         {"swarm", "handoff", "create", "--type", "decision_request", "--from", "implementer",
          "--to", "human"},
         "RUN/handoffs",
         "queued"},
    };
    for (const auto& row : rows) {
        CliMachine m;
        GitRepo repo = make_git_repo(m.t("ws"), m.env);
        const std::string ws = repo.path;
        m.cwd = ws;
        ASSERT_EQ(m.run({"swarm", "init", "first"}).code, 0);
        const std::string id = only_run(ws + "/.quillmesh/swarm/runs");
        m.env["QUILLMESH_SWARM_RUN_ID"] = id;
        std::string rel = row.placement;
        if (rel.starts_with("RUN")) rel.replace(0, 3, ".quillmesh/swarm/runs/" + id);
        const std::string at = ws + "/" + rel;
        const std::string copy = ws + "/kept/" + fs::path(rel).filename().string();
        make_dirs(ws + "/kept");
        fs::rename(at, copy);
        fs::create_symlink(fs::relative(copy, fs::path(at).parent_path()), at);
        const std::string before = snapshot(copy);
        const auto r = m.run(with_run_id(row.args, ws));
        const std::string shown = row.name + " with " + rel + " a link inside";
        EXPECT_EQ(r.code, 0) << shown << "\n" << r.out << r.err;
        EXPECT_TRUE(fs::is_symlink(at)) << shown;
        EXPECT_NE(snapshot(copy), before) << shown << ": written through the link";
        if (!row.written.empty()) {
            EXPECT_TRUE(fs::exists(copy + "/" + row.written)) << shown << "\n" << snapshot(copy);
        }
    }
}

}  // namespace
