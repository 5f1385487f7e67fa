/*
 * Checks how the workspace root, the version and the commit are resolved from arguments,
 * environment variables, the current directory and built-in values. Each fixture has its own
 * temporary tree and clears the variables concerned; a test then adds files or sets variables step
 * by step and asks again, so later expectations depend on earlier steps. The last test runs the
 * program itself and looks for the embedded version in its output.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "core/base/constants.h"
#include "core/base/version.h"
#include "core/base/workspace_root.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

using testing::CwdGuard;
using testing::EnvGuard;
using testing::TempDir;

// Resolves links, because paths derived from the current directory come back resolved while the
// temporary directory may lie behind a link. A path that cannot be resolved is returned unchanged.
std::string real(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? buf : p;
}

class WorkspaceRoot : public ::testing::Test {
  protected:
    WorkspaceRoot() {
        // An inherited value would take precedence over the walk up from the current directory.
        env.unset("QUILLMESH_WORKSPACE");
        env.unset("HARNESS_DIR");
    }
    TempDir t;
    // Has to be declared after t: members are initialised in order of declaration, and this one
    // reads t's path.
    std::string base = real(t.path());
    EnvGuard env;
};

TEST_F(WorkspaceRoot, ExplicitDirectoryAloneDecides) {
    t.write("ws/AGENTS.md", "x");
    testing::make_dirs(t("other"));
    env.set("QUILLMESH_WORKSPACE", t("other"));
    CwdGuard cwd(t("ws"));
    // The variable names an existing directory and the current one holds a marker, yet neither is
    // used once an argument was given, even if that argument is missing or a file.
    EXPECT_EQ(find_workspace_root("missing"), std::nullopt);
    EXPECT_EQ(find_workspace_root(t("ws/AGENTS.md")), std::nullopt);
    // Comes back as it was given, not made absolute.
    EXPECT_EQ(find_workspace_root("."), ".");
}

TEST_F(WorkspaceRoot, EnvironmentThenWalk) {
    testing::make_dirs(t("env ws"));
    testing::make_dirs(t("harness"));
    t.write("ws/.active-persona", "");
    testing::make_dirs(t("ws/sub/deeper"));
    CwdGuard cwd(t("ws/sub/deeper"));

    // White space around the value is trimmed before the directory is looked up.
    env.set("QUILLMESH_WORKSPACE", " " + t("env ws") + "\n");
    EXPECT_EQ(find_workspace_root(), t("env ws"));
    // A variable that names no directory is passed over and the next one is tried; an empty
    // argument counts as none.
    env.set("QUILLMESH_WORKSPACE", t("missing"));
    env.set("HARNESS_DIR", t("harness"));
    EXPECT_EQ(find_workspace_root(""), t("harness"));
    // A blank value counts as unset, so the walk climbs from ws/sub/deeper to the marker in ws.
    env.set("HARNESS_DIR", "   ");
    EXPECT_EQ(find_workspace_root(), base + "/ws");
    // The nearest ancestor wins: ws/sub now has a marker of its own and is reached before ws.
    testing::make_dirs(t("ws/sub/knowledge"));
    EXPECT_EQ(find_workspace_root(), base + "/ws/sub");
}

TEST_F(WorkspaceRoot, MarkersMustHaveTheRightKind) {
    testing::make_dirs(t("a/AGENTS.md"));
    t.write("a/knowledge", "file, not a directory");
    CwdGuard cwd(t("a"));
    // Walks to the filesystem root without a match (unless the machine itself is a workspace).
    auto found = find_workspace_root();
    if (found) {
        // With a start of 0, rfind can match only at the beginning, so a root found here must lie
        // outside the temporary tree.
        EXPECT_EQ(found->rfind(base, 0), std::string::npos);
    }
    t.write("a/.active-pack", "");
    EXPECT_EQ(find_workspace_root(), base + "/a");
}

class Version : public ::testing::Test {
  protected:
    Version() {
        for (const char* v : {"QUILLMESH_ROOT", "AI_WORKSPACE", "QUILLMESH_COMMIT"}) env.unset(v);
    }
    TempDir t;
    std::string base = real(t.path());
    EnvGuard env;
};

TEST_F(Version, ReadVersionFile) {
    EXPECT_EQ(read_version_file(t.write("a", "2.0.1\n")), "2.0.1");
    EXPECT_EQ(read_version_file(t.write("b", "\n\n 2.0.1 \n\n")), "2.0.1");
    // Only the ends are trimmed; inner line breaks and later lines stay part of the version.
    EXPECT_EQ(read_version_file(t.write("c", "1.0\n2.0\n")), "1.0\n2.0");
    EXPECT_EQ(read_version_file(t.write("d", " \n\t")), std::nullopt);
    EXPECT_EQ(read_version_file(t.write("e", "")), std::nullopt);
    EXPECT_EQ(read_version_file(t("missing")), std::nullopt);
    EXPECT_EQ(read_version_file(t.path()), std::nullopt);
}

TEST_F(Version, ResolutionOrder) {
    testing::make_dirs(t("cwd/sub"));
    CwdGuard cwd(t("cwd/sub"));
    EXPECT_EQ(resolve_quillmesh_version(), embedded_version);

    // A VERSION beside no data tree is ignored by the walk...
    t.write("cwd/sub/VERSION", "9.9.9");
    EXPECT_EQ(resolve_quillmesh_version(), embedded_version);
    // ...but one in an ancestor with profiles/ counts.
    t.write("cwd/VERSION", "3.0.0\n");
    testing::make_dirs(t("cwd/profiles"));
    EXPECT_EQ(resolve_quillmesh_version(), "3.0.0");

    // AI_WORKSPACE, then QUILLMESH_ROOT, need no data tree beside the file.
    t.write("ws/VERSION", "4.0.0");
    // The ancestor's 3.0.0 is still in place, so this shows that the variable outranks the walk.
    env.set("AI_WORKSPACE", t("ws"));
    EXPECT_EQ(resolve_quillmesh_version(), "4.0.0");
    testing::make_dirs(t("root-without-version"));
    // A root without a VERSION file does not end the search; AI_WORKSPACE still answers.
    env.set("QUILLMESH_ROOT", t("root-without-version"));
    EXPECT_EQ(resolve_quillmesh_version(), "4.0.0");
    t.write("root/VERSION", "5.0.0");
    env.set("QUILLMESH_ROOT", " " + t("root") + " ");
    EXPECT_EQ(resolve_quillmesh_version(), "5.0.0");
}

TEST_F(Version, CommitAndResult) {
    EXPECT_EQ(resolve_commit(), embedded_commit);
    EXPECT_EQ(embedded_commit.size(), 7u);
    EXPECT_EQ(embedded_commit.find_first_not_of("0123456789abcdef"), std::string::npos);
    env.set("QUILLMESH_COMMIT", "  abc1234 \n");
    EXPECT_EQ(resolve_commit(), "abc1234");
    env.set("QUILLMESH_COMMIT", " ");
    EXPECT_EQ(resolve_commit(), embedded_commit);

    env.set("QUILLMESH_COMMIT", "deadbee");
    // The version comes from the argument, while the commit is still resolved from the
    // environment, hence deadbee below.
    CommandResult r = version_result("2.0.1");
    EXPECT_EQ(r.command, "version");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "quillmesh 2.0.1");
    ASSERT_EQ(r.data.size(), 3u);
    EXPECT_EQ(r.data.entries[0], (std::pair<std::string, std::string>{"version", "2.0.1"}));
    EXPECT_EQ(r.data.entries[1], (std::pair<std::string, std::string>{"engine", "cpp"}));
    EXPECT_EQ(r.data.entries[2], (std::pair<std::string, std::string>{"commit", "deadbee"}));
    EXPECT_TRUE(r.checks.empty());
}

TEST(VersionProgram, PrintsTheBuiltInVersionWithNoDataAnywhere) {
    TempDir t;
    auto out = testing::run_quillmesh({"--version"}, testing::hermetic_env(t.path()), t.path());
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_NE(out.out.find(std::string(embedded_version)), std::string::npos) << out.out;
}

}  // namespace
}  // namespace quillmesh::core::base
