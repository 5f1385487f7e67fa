// The workspace dispatcher: unknown words, the lookups of load and validate, and the
// command result.
#include <gtest/gtest.h>

#include <cstdlib>

#include "workspace_fixture.h"

namespace quillmesh::core::workspace {
namespace {

// Drives the dispatcher through `run_workspace` and checks which requests it refuses, what message
// and data it returns, and how `workspace_result` turns a report into a command result. Words are
// matched exactly, so wrong case or a leading space is unknown, and the refused word still goes
// into the data. One test sets a process-wide environment variable and clears it before it ends.
TEST(WorkspaceDispatch, UnknownWords) {
    for (const char* word : {"Init", "HELP", "list", " init"}) {
        WorkspaceOptions o;
        o.subcommand = word;
        auto r = run_workspace(o);
        EXPECT_FALSE(r.ok) << word;
        EXPECT_EQ(r.message, std::string("Unknown workspace subcommand: ") + word +
                                 "\nRun 'quillmesh workspace --help' for usage.");
        EXPECT_EQ(data_of(r), std::string("subcommand=") + word + ";");
    }
}

TEST(WorkspaceDispatch, ValidateSurfaceWords) {
    Workspace w;
    auto r = w.run("validate", "Packs");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "Unknown surface: Packs\nValid surfaces: all, packs, loops, personas, profiles, "
              "knowledge, jobs");
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(data_of(w.run("validate")), "subcommand=validate;errors=0;");
}

TEST(WorkspaceDispatch, AnExplicitWorkspaceThatIsNoDirectoryWinsOverTheEnvironment) {
    Workspace w;
    ::setenv("QUILLMESH_WORKSPACE", w.root.c_str(), 1);
    for (const char* sub : {"context", "validate", "personas", "budget", "sync", "history"}) {
        auto o = w.options(sub);
        // A regular file inside a workspace that the variable also names: falling back to the
        // environment would succeed, so each refusal shows that the explicit path was final.
        o.workspace = w("AGENTS.md");
        auto r = run_workspace(o);
        EXPECT_FALSE(r.ok) << sub;
        EXPECT_EQ(data_of(r), std::string("subcommand=") + sub + ";");
    }
    WorkspaceOptions from_env;
    from_env.subcommand = "personas";
    EXPECT_TRUE(run_workspace(from_env).ok);  // found through the variable
    ::unsetenv("QUILLMESH_WORKSPACE");
}

TEST(WorkspaceDispatch, ResultKeepsOrAddsTheSubcommandKey) {
    WorkspaceReport kept;
    kept.ok = true;
    kept.message = "m";
    // The key's presence decides, not its value: two entries remain, with this one still first.
    kept.data.set("subcommand", "");
    kept.data.set("x", "1");
    auto c = workspace_result(kept);
    EXPECT_EQ(c.command, "workspace");
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.message, "m");
    ASSERT_EQ(c.data.size(), 2u);
    EXPECT_EQ(c.data.entries[0], (std::pair<std::string, std::string>{"subcommand", ""}));

    WorkspaceReport added;
    // Without the key, it is appended after the existing entries.
    added.data.set("x", "1");
    c = workspace_result(added);
    ASSERT_EQ(c.data.size(), 2u);
    EXPECT_EQ(c.data.entries[1], (std::pair<std::string, std::string>{"subcommand", ""}));
    EXPECT_TRUE(c.checks.empty());
}

}  // namespace
}  // namespace quillmesh::core::workspace
