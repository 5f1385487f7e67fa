/*
 * Checks run_diff, which compiles the chosen products for the chosen targets into temporary trees
 * and compares them with the committed plugin trees. Where a fixture test needs committed trees it
 * calls build_all first, so that later differences come from its own edits. Results are read from
 * the entries, from the printed message and from the key-value data that diff_result derives from
 * the report. The last two tests call diff_product_trees directly on hand-made directories.
 */
#include "core/compile/diff_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "build_fixture.h"
#include "core/base/roots.h"

namespace quillmesh::core::compile {
namespace {

using Lines = std::vector<std::string>;

struct DiffFixture : ::testing::Test {
    testing::CheckoutFixture f;
};

TEST_F(DiffFixture, AFreshBuildHasNoChanges) {
    ASSERT_TRUE(f.build_all());
    DiffReport r = run_diff(DiffOptions{});
    EXPECT_TRUE(r.ok) << r.message;
    // Default options give three targets and four products. Entries are grouped by target, so
    // entry 4 is the first product of the second target.
    ASSERT_EQ(r.entries.size(), 3u * 4u);
    EXPECT_EQ(r.entries[0].target, "cursor");
    EXPECT_EQ(r.entries[1].product, "quillmesh-agents");
    EXPECT_EQ(r.entries[4].target, "claude-code");
    for (const auto& e : r.entries) EXPECT_TRUE(e.clean && e.error.empty()) << e.product;
    EXPECT_EQ(r.message.rfind("quillmesh diff\nPlugins: " + f.plugins() +
                                  "\nTargets: cursor, claude-code, opencode  Products: 4\n\n"
                                  "  \u2713  ~ quillmesh-core \u2192 cursor: no changes\n",
                              0),
              0u)
        << r.message;
    EXPECT_EQ(r.message.back(), '\n');
    CommandResult c = diff_result(r);
    EXPECT_EQ(c.command, "diff");
    Lines keys;
    for (const auto& [k, v] : c.data) keys.push_back(k + "=" + v);
    EXPECT_EQ(keys, (Lines{"entries=12", "changed=0", "ok=true"}));
    EXPECT_TRUE(f.tmp_entries().empty());
}

TEST_F(DiffFixture, ReportsExactlyTheAddedAndChangedFiles) {
    ASSERT_TRUE(f.build_all());
    f.dir.write("checkout/plugins/quillmesh-core/skills/assistant/references/guide.md", "old\n");
    std::filesystem::remove(f.plugins() + "/quillmesh-core/agents/code-reviewer/AGENT.md");
    // A directory where the compile produces a file counts as added.
    std::filesystem::remove(f.plugins() + "/quillmesh-forge/skills/pr-flow/SKILL.md");
    std::filesystem::create_directories(f.plugins() + "/quillmesh-forge/skills/pr-flow/SKILL.md");
    // Extra committed files are not reported.
    f.dir.write("checkout/plugins/quillmesh-core/extra.md", "x");

    DiffOptions o;
    o.target = "claude-code";
    DiffReport r = run_diff(o);
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.entries.size(), 4u);
    const DiffEntry& core = r.entries[0];
    EXPECT_FALSE(core.clean);
    EXPECT_EQ(core.added, Lines{"agents/code-reviewer/AGENT.md"});
    EXPECT_EQ(core.changed, Lines{"skills/assistant/references/guide.md"});
    EXPECT_TRUE(core.removed.empty());
    EXPECT_EQ(r.entries[2].added, Lines{"skills/pr-flow/SKILL.md"});
    EXPECT_TRUE(r.entries[1].clean);
    // In the message + marks an added file and ~ a changed one, with paths relative to the product
    // directory.
    EXPECT_NE(r.message.find("\n\n  ~ quillmesh-core \u2192 claude-code:\n"
                             "    + agents/code-reviewer/AGENT.md\n"
                             "    ~ skills/assistant/references/guide.md\n"),
              std::string::npos)
        << r.message;
    // The figure counts entries, not files: quillmesh-core has one added and one changed file but
    // counts once, and quillmesh-forge makes it 2.
    EXPECT_EQ(*diff_result(r).data.find("changed"), "2");
    EXPECT_TRUE(f.tmp_entries().empty());
}

TEST_F(DiffFixture, WithoutCommittedTreesEveryFileIsAdded) {
    // No build_all here, so there is no committed tree to compare with. Added files alone are
    // enough to make ok false.
    DiffOptions o;
    o.target = "windsurf";
    o.product = "quillmesh-forge";
    DiffReport r = run_diff(o);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].target, "windsurf");
    EXPECT_EQ(r.entries[0].added, (Lines{"AGENTS.md", "skills/pr-flow/SKILL.md"}));
    EXPECT_EQ(*diff_result(r).data.find("ok"), "false");
}

TEST_F(DiffFixture, OptionErrors) {
    DiffOptions alias;
    alias.target = "copilot";
    alias.product = "quillmesh-forge";
    DiffReport a = run_diff(alias);
    EXPECT_NE(a.message.find("\nTargets: copilot-cli  Products: 1\n"), std::string::npos);
    EXPECT_EQ(a.entries[0].target, "copilot-cli");

    DiffOptions bad;
    bad.target = "Cursor";
    DiffReport b = run_diff(bad);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.message, "unknown target 'Cursor'");
    EXPECT_EQ(*diff_result(b).data.find("entries"), "0");

    // The options still hold the unknown target, so this also shows that the product is looked up
    // before the target.
    bad.product = "nope";
    EXPECT_EQ(run_diff(bad).message, "product 'nope' not found");
}

TEST_F(DiffFixture, AFailedCompileIsReportedAndTheRunGoesOn) {
    std::string secret = f.dir.write("secret.md", "secret");
    // The link sits inside the skill but leads to a file outside it, which makes the compile of
    // that skill fail.
    std::filesystem::create_symlink(secret, f.root + "/skills/core/assistant/references/leak.md");
    DiffOptions o;
    o.target = "cursor";
    DiffReport r = run_diff(o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.entries[0].error, "skill:core/assistant: path escapes containment root");
    EXPECT_FALSE(r.entries[0].clean);
    EXPECT_NE(r.message.find("  \u2717  quillmesh-core \u2192 cursor: compile failed (skill:core/"
                             "assistant: path escapes containment root)\n"),
              std::string::npos);
    EXPECT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(*diff_result(r).data.find("changed"), "4");  // nothing is committed either
}

// An empty catalogue is a broken file; showing "no changes" for it would hide that.
TEST_F(DiffFixture, AnEmptyCatalogueFails) {
    // Valid YAML with no products in it: the load itself reports the error, so no entry is ever
    // made.
    f.dir.write("checkout/distributions/products.yaml", "products: []\n");
    DiffReport r = run_diff(DiffOptions{});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "canonical graph load failed (1 error(s))");
    EXPECT_TRUE(r.entries.empty());
}

// Outside any checkout the data is the built-in tree, which is no directory on disk; its
// catalogue compiles to the plugin trees it carries.
TEST(DiffBuiltInData, TheBuiltInCatalogueMatchesItsPluginTrees) {
    // Declared first and so destroyed last, after the guards that point the environment and the
    // working directory into it.
    testing::TempDir t;
    testing::EnvGuard env;
    env.sandbox_home(t("home"));
    // With both variables unset and the working directory moved away, no checkout is found and the
    // lookup falls back to the built-in data. TMPDIR is redirected to a fresh directory so that
    // leftovers can be detected after the run.
    env.unset("QUILLMESH_ROOT");
    env.unset("AI_WORKSPACE");
    env.set("TMPDIR", t("tmp"));
    std::filesystem::create_directories(t("tmp"));
    std::filesystem::create_directories(t("elsewhere"));
    testing::CwdGuard cwd(t("elsewhere"));
    ASSERT_EQ(*base::find_repo_root(), "embedded");

    DiffReport r = run_diff(DiffOptions{});
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_FALSE(r.entries.empty());
    for (const auto& e : r.entries) EXPECT_TRUE(e.clean && e.error.empty()) << e.product;
    EXPECT_EQ(r.message.rfind("quillmesh diff\nPlugins: embedded/plugins\n", 0), 0u) << r.message;
    // Neither the copy nor the compiled trees stay behind.
    EXPECT_TRUE(std::filesystem::is_empty(t("tmp")));

    DiffOptions one;
    one.target = "agent-plugins";
    one.product = "quillmesh-core";
    DiffReport single = run_diff(one);
    EXPECT_TRUE(single.ok) << single.message;
    EXPECT_EQ(single.entries.size(), 1u);
}

TEST(DiffProductTrees, ManifestsTakeNoPart) {
    testing::TempDir t;
    // The new side has a root manifest whose text differs from the old one, and a nested manifest
    // with no counterpart. If manifests took part, they would show up as changed and added.
    t.write("new/.provenance.json", "a");
    t.write("new/x/.provenance.json", "a");
    t.write("new/same.md", "same");
    t.write("old/same.md", "same");
    t.write("old/.provenance.json", "b");
    TreeDiff d = diff_product_trees(t("new"), t("old"));
    EXPECT_TRUE(d.added.empty() && d.changed.empty() && d.removed.empty());
    // A directory yields the word missing instead of a digest.
    EXPECT_EQ(diff_file_digest(t("new")), "missing");
}

TEST(DiffProductTrees, ACommittedPipeOrDeviceIsChangedAndNeverRead) {
    testing::TempDir t;
    t.write("new/pipe.md", "x");
    t.write("new/zero.md", "x");
    std::filesystem::create_directories(t("old"));
    // Opening a pipe for reading blocks until a writer appears, and /dev/zero has no end, so
    // reading either would hang the diff. Unlike a directory at a file's path, which counts as
    // added, these count as changed.
    ASSERT_EQ(::mkfifo(t("old/pipe.md").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", t("old/zero.md"));
    TreeDiff d = diff_product_trees(t("new"), t("old"));
    EXPECT_EQ(d.changed, (std::vector<std::string>{"pipe.md", "zero.md"}));
    EXPECT_EQ(diff_file_digest(t("old/zero.md")), "missing");
}

}  // namespace
}  // namespace quillmesh::core::compile
