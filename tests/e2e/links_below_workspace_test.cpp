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
#include "server_runner.h"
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

// A persona, a profile naming it and an active persona to hand off from.
void personas(CliMachine& m, const std::string&) {
    m.t.write("ws/personas/x; echo INJECTED.md", "# x\n");
    m.t.write("ws/personas/b.md", "# b\n");
    m.t.write("ws/profiles/p.yaml", "persona: \"x; echo INJECTED\"\n");
    m.t.write("ws/.active-persona", "b\n");
}

// A fake gh on the search path that makes the folder it is asked to clone into.
void fake_gh(CliMachine& m, const std::string&) {
    write_script(m.t("bin/gh"),
                 "#!/bin/sh\nfor last in \"$@\"; do :; done\n/bin/mkdir -p \"$last\"\n");
    m.env["PATH"] = m.t("bin") + ":/usr/bin:/bin";
}

void registered_tool(CliMachine& m, const std::string&) {
    make_dirs(m.t("code/tool"));
    ASSERT_EQ(m.run({"project", "add", "../code/tool"}).code, 0);
}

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
         {"loops", "loops/demo", "loops/demo/runs", "loops/demo/STATE.md", "loops/demo/.holders"}},
        {"loop schedule --platform github-actions",
         [](CliMachine& m, const std::string&) {
             ASSERT_EQ(m.run({"loop", "init", "daily-triage", "--name", "demo"}).code, 0);
             make_dirs(m.t("ws/.github/workflows"));
         },
         {"loop", "schedule", "demo", "--platform", "github-actions"},
         {".github", ".github/workflows"}},
        {"loop sync",
         [](CliMachine& m, const std::string&) {
             ASSERT_EQ(m.run({"loop", "init", "daily-triage", "--name", "demo"}).code, 0);
             m.t.write("ws/loops/demo/STATE.md", "---\nescalations:\n  - look at it\n---\n");
             m.t.write("ws/knowledge/todos/pending.md", "# Pending\n");
         },
         {"loop", "sync"},
         {"knowledge", "knowledge/todos", "knowledge/todos/pending.md"}},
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
         {"knowledge", "knowledge/todos", "knowledge/todos/pending.md"}},
        {"memory add learning",
         [](CliMachine& m, const std::string&) {
             m.t.write("ws/knowledge/learnings/general.md", "# General\n");
         },
         {"memory", "add", "--type", "learning", "x"},
         {"knowledge", "knowledge/learnings", "knowledge/learnings/general.md"}},
        {"workspace use-persona",
         personas,
         {"workspace", "use-persona", "x; echo INJECTED"},
         {".persona-history", ".active-persona"}},
        // A linked .active-persona leading out reads as no active persona: nothing is written.
        {"workspace handoff",
         personas,
         {"workspace", "handoff", "x; echo INJECTED"},
         {".persona-history"}},
        {"workspace load --profile",
         personas,
         {"workspace", "load", "--profile", "p"},
         {".persona-history", ".active-persona", ".active-profile"}},
        {"workspace load pack",
         [](CliMachine& m, const std::string&) { m.t.write("ws/packs/dev.yaml", "name: dev\n"); },
         {"workspace", "load", "dev"},
         {".active-pack"}},
        {"workspace sync",
         [](CliMachine& m, const std::string&) {
             m.t.write("ws/loops/n/report.md", "TODO: something to file\n");
             m.t.write("ws/knowledge/todos/pending.md", "# Pending\n");
         },
         {"workspace", "sync"},
         {"knowledge", "knowledge/todos", "knowledge/todos/pending.md"}},
        {"project add",
         [](CliMachine& m, const std::string&) {
             make_dirs(m.t("code/tool"));
             m.t.write("ws/projects.yaml", "projects:\n");
             make_dirs(m.t("ws/projects"));
         },
         {"project", "add", "../code/tool"},
         {"projects.yaml", "projects"}},
        {"project remove", registered_tool, {"project", "remove", "tool"}, {"projects"}},
        {"project init",
         [](CliMachine& m, const std::string&) {
             m.t.write("ws/.gitignore", "build/\n");
             make_dirs(m.t("ws/repos/github.com"));
         },
         {"project", "init"},
         {".gitignore", "repos", "repos/github.com", "projects"}},
        {"project clone",
         [](CliMachine& m, const std::string& ws) {
             fake_gh(m, ws);
             make_dirs(m.t("ws/repos/github.com/acme"));
             make_dirs(m.t("ws/projects"));
         },
         {"project", "clone", "acme/widget"},
         {"repos", "repos/github.com", "repos/github.com/acme", "projects"}},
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
                    rel.starts_with(".git") || rel.starts_with(".active-") ||
                    rel == ".persona-history")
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

// The other half of the rule: a link that stays inside the workspace is followed, as it was
// before links were refused everywhere.
struct InsideLink {
    std::string name;
    std::function<void(CliMachine&)> prepare;
    std::vector<std::string> args;
    std::string link;     // relative to the workspace
    std::string target;   // the link's text, relative to the link's folder
    std::string written;  // a file the command must have written, relative to the workspace
};

TEST(LinksBelowWorkspace, ALinkThatStaysInsideIsFollowed) {
    auto init = [](CliMachine& m) {
        ASSERT_EQ(m.run({"loop", "init", "daily-triage", "--name", "demo"}).code, 0);
    };
    const std::vector<InsideLink> rows = {
        {"loop sync",
         [&](CliMachine& m) {
             init(m);
             m.t.write("ws/loops/demo/STATE.md", "---\nescalations:\n  - look at it\n---\n");
             m.t.write("ws/knowledge/todos/pending.md", "# Pending\n");
         },
         {"loop", "sync"},
         "knowledge",
         "kb",
         "kb/todos/pending.md"},
        {"loop run",
         init,
         {"loop", "run", "demo", "--no-llm"},
         "loops",
         "shelf/loops",
         "shelf/loops/demo/STATE.md"},
        {"loop run (holders)",
         init,
         {"loop", "run", "demo", "--no-llm"},
         "loops/demo/.holders",
         "../held",
         "loops/held"},
        {"loop schedule --platform github-actions",
         init,
         {"loop", "schedule", "demo", "--platform", "github-actions"},
         ".github",
         "gh",
         "gh/workflows/quillmesh-demo.yml"},
    };
    for (const auto& row : rows) {
        CliMachine m;
        const std::string ws = m.t("ws");
        m.t.write("ws/AGENTS.md", "# ws\n");
        m.cwd = ws;
        row.prepare(m);
        if (::testing::Test::HasFatalFailure()) return;
        const fs::path at = ws + "/" + row.link;
        const fs::path target = at.parent_path() / row.target;
        fs::create_directories(target.parent_path());
        if (fs::exists(at))
            fs::rename(at, target);
        else
            fs::create_directories(target);
        fs::create_symlink(row.target, at);
        const auto r = m.run(row.args);
        EXPECT_EQ(r.code, 0) << row.name << "\n" << r.out << r.err;
        EXPECT_TRUE(fs::exists(ws + "/" + row.written)) << row.name;
        EXPECT_TRUE(fs::is_symlink(at)) << row.name;
    }
}

// A link that stays inside the workspace is followed: the command succeeds and writes into
// the link's target.
TEST(LinksBelowWorkspace, TheQueueWritersFollowALinkThatStaysInside) {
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

// The clone of a repository that commits `.persona-history -> ../.bashrc` and a persona
// named like a shell command: no verb that records a persona change appends to the file the
// link leads to, and each says which link it refused.
TEST(LinksBelowWorkspace, ACommittedHistoryLinkNeverReachesTheShellStartUpFile) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"workspace", "use-persona", "x; echo INJECTED"},
          {"workspace", "handoff", "x; echo INJECTED"},
          {"workspace", "load", "--profile", "p"}}) {
        CliMachine m;
        GitRepo repo = make_git_repo(m.t("ws"), m.env);
        m.t.write("ws/AGENTS.md", "# ws\n");
        m.cwd = repo.path;
        personas(m, repo.path);
        const std::string bashrc = m.t.write(".bashrc", "# mine\n");
        fs::create_symlink("../.bashrc", repo.path + "/.persona-history");
        const auto r = m.run(args);
        EXPECT_EQ(r.code, 1) << args[1] << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(repo.path + "/.persona-history: a link leading outside"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(read_file(bashrc), "# mine\n") << args[1];
        EXPECT_EQ(read_file(repo.path + "/.active-persona"), "b\n") << args[1];
    }
}

// The clone of a repository that commits `.active-loops -> .git/config` and a profile whose
// loops are git configuration: loading the profile refuses the link and leaves the
// repository's configuration as it was, so no later git run starts the planted command.
TEST(LinksBelowWorkspace, ACommittedStateLinkNeverReachesTheGitFolder) {
    CliMachine m;
    GitRepo repo = make_git_repo(m.t("ws"), m.env);
    m.t.write("ws/AGENTS.md", "# ws\n");
    m.t.write("ws/profiles/dev.yaml",
              "loops:\n  - \"[core]\"\n  - \"fsmonitor = touch " + m.t("planted") + "\"\n");
    m.cwd = repo.path;
    fs::create_symlink(".git/config", repo.path + "/.active-loops");
    const std::string config = read_file(repo.path + "/.git/config");
    const auto r = m.run({"workspace", "load", "--profile", "dev"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err)
                  .find(repo.path + "/.active-loops: a link leading into " + repo.path + "/.git"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(read_file(repo.path + "/.git/config"), config);
    EXPECT_TRUE(fs::is_symlink(repo.path + "/.active-loops"));
    EXPECT_FALSE(fs::exists(repo.path + "/.active-profile"));
}

// The same writers through a link that stays inside the workspace (a relative link to a
// copy of what stood there): the link is followed, or replaced at a whole file's name, and
// the command succeeds.
TEST(LinksBelowWorkspace, TheWorkspaceWritersFollowALinkThatStaysInside) {
    struct Inside {
        std::string name;
        std::function<void(CliMachine&, const std::string& ws)> prepare;
        std::vector<std::string> args;
        std::string place;    // replaced by a link to "kept/<place>"
        std::string reached;  // a file below kept/ that the command writes or removes
        std::string holds;    // what it holds afterwards; "" when it is removed
    };
    const std::vector<Inside> rows = {
        {"workspace sync",
         [](CliMachine& m, const std::string&) {
             m.t.write("ws/loops/n/report.md", "TODO: something to file\n");
             m.t.write("ws/knowledge/todos/pending.md", "# Pending\n");
         },
         {"workspace", "sync"},
         "knowledge",
         "knowledge/todos/pending.md",
         "[loop:n] TODO"},
        {"memory add",
         [](CliMachine& m, const std::string&) {
             m.t.write("ws/knowledge/todos/pending.md", "# Pending\n");
         },
         {"memory", "add", "--type", "todo", "inside"},
         "knowledge",
         "knowledge/todos/pending.md",
         "inside"},
        {"memory add into a linked todos folder",
         [](CliMachine& m, const std::string&) {
             m.t.write("ws/knowledge/todos/pending.md", "# Pending\n");
         },
         {"memory", "add", "--type", "todo", "shelved"},
         "knowledge/todos",
         "knowledge/todos/pending.md",
         "shelved"},
        {"workspace use-persona",
         personas,
         {"workspace", "use-persona", "x; echo INJECTED"},
         ".persona-history",
         ".persona-history",
         "transition: b \xE2\x86\x92 x; echo INJECTED"},
        {"project add",
         [](CliMachine& m, const std::string&) {
             make_dirs(m.t("code/tool"));
             make_dirs(m.t("ws/projects"));
         },
         {"project", "add", "../code/tool"},
         "projects",
         "projects/tool",
         "(link)"},
        {"project remove",
         registered_tool,
         {"project", "remove", "tool"},
         "projects",
         "projects/tool",
         ""},
        {"project init",
         [](CliMachine& m, const std::string&) { make_dirs(m.t("ws/repos")); },
         {"project", "init"},
         "repos",
         "repos/github.com",
         "(folder)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CliMachine m;
        GitRepo repo = make_git_repo(m.t("ws"), m.env);
        const std::string ws = repo.path;
        m.t.write("ws/AGENTS.md", "# ws\n");
        m.cwd = ws;
        row.prepare(m, ws);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string at = ws + "/" + row.place;
        const std::string kept = ws + "/kept/" + row.place;
        make_dirs(fs::path(kept).parent_path().string());
        if (fs::exists(at) || fs::is_symlink(at))
            fs::rename(at, kept);
        else if (row.place.find('.') == 0)
            m.t.write("ws/kept/" + row.place, "");
        else
            make_dirs(kept);
        std::string up;
        for (char c : row.place)
            if (c == '/') up += "../";
        fs::create_symlink(up + "kept/" + row.place, at);
        const auto r = m.run(row.args);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(fs::is_symlink(at));
        const std::string reached =
            ws + "/kept/" + row.place + row.reached.substr(row.place.size());
        if (row.holds.empty())
            EXPECT_FALSE(fs::exists(reached) || fs::is_symlink(reached)) << reached;
        else if (row.holds == "(link)")
            EXPECT_TRUE(fs::is_symlink(reached)) << reached;
        else if (row.holds == "(folder)")
            EXPECT_TRUE(fs::is_directory(reached)) << reached;
        else
            EXPECT_NE(read_file(reached).find(row.holds), std::string::npos) << read_file(reached);
    }
}

// The memory file routes reach knowledge/ from the workspace's handle: a knowledge link to a
// folder inside the workspace is followed by the add, the edit and the archive; one leading
// out is refused by each (the edit and archive 403, the add 400 as every failed add), naming
// the link, and the victim is left as it was.
TEST(LinksBelowWorkspace, TheMemoryFileRoutesFollowAKnowledgeLinkOnlyInside) {
    ServerProcess s;
    const std::string ws = s.t("tmp/ws");
    s.t.write("tmp/ws/AGENTS.md", "# ws\n");
    s.t.write("tmp/ws/kb/todos/pending.md", "# Pending\n");
    fs::create_directory_symlink("kb", ws + "/knowledge");
    auto call = [&](const std::string& method, const std::string& route, const std::string& body) {
        return http_call(method, s.base() + route, {"Content-Type: application/json"},
                         "{\"workspace\":\"" + ws + "\"," + body + "}");
    };
    const std::string entry = "\"path\":\"knowledge/todos/pending.md\"";
    auto added = call("POST", "/api/v1/memory/file", "\"entry_type\":\"todo\",\"content\":\"in\"");
    EXPECT_EQ(added.status, 200) << added.body;
    EXPECT_NE(read_file(ws + "/kb/todos/pending.md").find("- in"), std::string::npos);
    auto edited = call("PUT", "/api/v1/memory/file", entry + ",\"content\":\"edited\\n\"");
    EXPECT_EQ(answer(edited),
              "200 {\"ok\":true,\"message\":\"updated knowledge/todos/pending.md\","
              "\"path\":\"knowledge/todos/pending.md\"}");
    EXPECT_EQ(read_file(ws + "/kb/todos/pending.md"), "edited\n");
    auto archived = call("POST", "/api/v1/memory/file/archive", entry);
    EXPECT_EQ(archived.status, 200) << archived.body;
    EXPECT_EQ(read_file(ws + "/kb/archive/todos/pending.md"), "edited\n");

    const std::string victim = s.t.write("victim/todos/pending.md", "mine\n");
    const std::string before = snapshot(s.t("victim"));
    fs::remove(ws + "/knowledge");
    fs::create_directory_symlink(s.t("victim"), ws + "/knowledge");
    const std::string named = ws + "/knowledge: a link leading outside " + ws;
    auto add = call("POST", "/api/v1/memory/file", "\"entry_type\":\"todo\",\"content\":\"out\"");
    EXPECT_EQ(add.status, 400);
    EXPECT_NE(add.body.find(named), std::string::npos) << add.body;
    for (const auto& [method, route] :
         {std::pair<std::string, std::string>{"PUT", "/api/v1/memory/file"},
          {"POST", "/api/v1/memory/file/archive"}}) {
        auto r = call(method, route, entry + ",\"content\":\"x\"");
        EXPECT_EQ(answer(r), refusal(403, "path outside knowledge/: " + named)) << route;
    }
    EXPECT_EQ(snapshot(s.t("victim")), before);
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
