/*
 * Checks how the plugin check and sync commands compare a checkout's sources with the copies held
 * in its plugin bundles, and how sync rewrites those copies. The fixture tests set up a mismatch
 * in a checkout of their own, then read the report's text, its drift count and the files on disk.
 * Drift counts mismatches on a check and failed copies on a sync, so a sync that repairs
 * everything reports zero. Other tests call the surface table and the tree copy directly, or put
 * symbolic links at several depths of the plugins directory.
 */
#include "core/compile/plugin_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "build_fixture.h"

namespace quillmesh::core::compile {
namespace {

using Lines = std::vector<std::string>;

// With root left empty the command has to find the checkout by itself; a non-empty root names it
// directly.
PluginReport plugin(const std::string& sub, const std::string& root = "") {
    return run_plugin(PluginOptions{sub, root});
}

// GoogleTest builds a new fixture object for each TEST_F, so files damaged in one test do not
// reach the next.
struct PluginFixture : ::testing::Test {
    testing::CheckoutFixture f;
};

TEST(PluginCommand, VerbsNeedACheckout) {
    testing::TempDir empty;
    testing::CwdGuard cwd(empty.path());
    testing::EnvGuard env;
    // Both variables must go, and the working directory must be empty, or the lookup could find a
    // real checkout on the machine running the test.
    env.unset("QUILLMESH_ROOT");
    env.unset("AI_WORKSPACE");
    // "Sync" and "anything" are not valid subcommands, yet they get the checkout error too: the
    // checkout is located before the subcommand is judged.
    for (const char* sub : {"check", "Sync", "anything"}) {
        PluginReport r = plugin(sub);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "Cannot locate quillmesh directory");
    }
}

TEST_F(PluginFixture, UnknownSubcommandsAreExactAndCaseSensitive) {
    PluginReport r = plugin("CHECK", f.root);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Unknown subcommand: CHECK\n  Valid subcommands: sync, check");
    CommandResult c = plugin_result(plugin("checking", f.root));
    // An unknown word still yields a result whose mode reads "check", so callers have to look at
    // ok to tell a refusal from a real check.
    EXPECT_EQ(*c.data.find("mode"), "check");
    EXPECT_FALSE(c.ok);
}

TEST_F(PluginFixture, CheckDriftThenSyncThenInSync) {
    ASSERT_TRUE(f.build_all());
    // Emitted copies hold SKILL.md and references only; the surfaces are whole directories.
    PluginReport drift = plugin("check");  // the checkout comes from QUILLMESH_ROOT
    EXPECT_FALSE(drift.ok);
    EXPECT_EQ(drift.message,
              "\n\U0001F50D plugin bundles (checking)...\n\n"
              "\u2500\u2500 quillmesh-agents \u2500\u2500\n"
              "  \u2717  DRIFT: agents/code-reviewer \u2192 plugins/quillmesh-agents/agents/"
              "code-reviewer\n\n"
              "\u2500\u2500 quillmesh-core \u2500\u2500\n"
              "  \u2717  DRIFT: agents/code-reviewer \u2192 plugins/quillmesh-core/agents/"
              "code-reviewer\n"
              "  \u2717  DRIFT: skills/core/assistant \u2192 plugins/quillmesh-core/skills/"
              "assistant\n\n"
              "\u2500\u2500 quillmesh-forge \u2500\u2500\n\n"
              "  \u2717  Plugin surfaces are out of sync\n"
              "     Run: quillmesh plugin sync");
    // One line under quillmesh-agents plus two under quillmesh-core make 3; quillmesh-forge prints
    // its heading with nothing below it and adds none.
    EXPECT_EQ(drift.drift, 3);
    EXPECT_EQ(*plugin_result(drift).data.find("drift"), "3");

    PluginReport sync = plugin("sync", f.root);
    EXPECT_TRUE(sync.ok) << sync.message;
    EXPECT_EQ(sync.drift, 0);
    EXPECT_NE(sync.message.find("\n  \u2713  synced: skills/core/assistant \u2192 "
                                "plugins/quillmesh-core/skills/assistant\n"),
              std::string::npos);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(sync.message.rfind("\n\U0001F504 plugin bundles (syncing)...\n", 0), 0u);
    // The emitted copy had no scripts folder, so this file shows that sync brought over the whole
    // source directory.
    EXPECT_TRUE(std::filesystem::exists(f.plugins() +
                                        "/quillmesh-core/skills/assistant/scripts/helper.sh"));

    PluginReport again = plugin("check", f.root);
    EXPECT_TRUE(again.ok) << again.message;
    EXPECT_EQ(again.message,
              "\n\U0001F50D plugin bundles (checking)...\n\n"
              "\u2500\u2500 quillmesh-agents \u2500\u2500\n\n"
              "\u2500\u2500 quillmesh-core \u2500\u2500\n\n"
              "\u2500\u2500 quillmesh-forge \u2500\u2500\n\n"
              "  \u2713  All plugin surfaces are in sync!");
    EXPECT_EQ(*plugin_result(again).data.find("mode"), "check");
}

TEST_F(PluginFixture, ManifestDriftIsCountedAfterTheSurfaces) {
    ASSERT_TRUE(f.build_all());
    ASSERT_TRUE(plugin("sync", f.root).ok);
    // A generated file that only the manifest knows about: the Agent Plugins manifest.
    const std::string generated = f.plugins() + "/quillmesh-forge/plugin.json";
    ASSERT_TRUE(std::filesystem::exists(generated));
    // plugin.json belongs to no source and copy pair, so only its recorded digest can reveal the
    // edit.
    f.dir.write("checkout/plugins/quillmesh-forge/plugin.json", "{}\n");
    std::filesystem::remove(f.plugins() + "/quillmesh-forge/skills/pr-flow/SKILL.md");
    PluginReport r = plugin("check", f.root);
    // The deleted SKILL.md counts twice, once as a drifted surface and once as a missing digest,
    // and the edited plugin.json adds the third.
    EXPECT_EQ(r.drift, 3);
    auto surface = r.message.find("  \u2717  DRIFT: skills/forge/pr-flow");
    auto changed = r.message.find(
        "  \u2717  provenance digest drift: quillmesh-forge/plugin.json "
        "(expected ");
    auto gone = r.message.find(
        "  \u2717  provenance digest drift: quillmesh-forge/skills/pr-flow/SKILL.md (expected ");
    // These must be assertions that stop the test: npos is the largest size value, so the order
    // check below would pass if the second text were absent.
    ASSERT_NE(surface, std::string::npos) << r.message;
    ASSERT_NE(changed, std::string::npos) << r.message;
    ASSERT_NE(gone, std::string::npos) << r.message;
    EXPECT_LT(surface, changed);
    EXPECT_NE(r.message.find(", got missing)"), std::string::npos);
}

TEST_F(PluginFixture, MissingBundlesWarnWithoutFailing) {
    // No build runs here, so quillmesh-core is the one bundle directory that exists and the other
    // two can only produce warnings.
    std::filesystem::create_directories(f.plugins() + "/quillmesh-core");
    PluginReport r = plugin("check", f.root);
    EXPECT_NE(r.message.find("  \u26a0  Plugin dir missing: quillmesh-agents\n"
                             "\u2500\u2500 quillmesh-core \u2500\u2500\n"),
              std::string::npos)
        << r.message;
    // The core bundle exists but holds none of its surfaces; only existing sources count.
    EXPECT_EQ(r.drift, 3);
    PluginReport sync = plugin("sync", f.root);
    EXPECT_TRUE(sync.ok);
    // Sync fills bundles that are already there and does not create a missing one, so the next
    // check warns again and still succeeds.
    EXPECT_FALSE(std::filesystem::exists(f.plugins() + "/quillmesh-forge"));
    PluginReport again = plugin("check", f.root);
    EXPECT_TRUE(again.ok);
    EXPECT_NE(again.message.find("\n  \u26a0  Plugin dir missing: quillmesh-forge\n  \u2713  All"),
              std::string::npos)
        << again.message;
}

TEST_F(PluginFixture, ExtraFilesAreDriftAndSyncReplacesTheWholeDestination) {
    ASSERT_TRUE(f.build_all());
    ASSERT_TRUE(plugin("sync", f.root).ok);
    const std::string dest = f.plugins() + "/quillmesh-forge/skills/pr-flow";
    f.dir.write("checkout/plugins/quillmesh-forge/skills/pr-flow/notes.provenance.json", "x");
    // Names ending in .provenance.json are left out of the comparison, so this stray file is no
    // drift, while extra.md below is.
    EXPECT_TRUE(plugin("check", f.root).ok);
    f.dir.write("checkout/plugins/quillmesh-forge/skills/pr-flow/extra.md", "x");
    EXPECT_EQ(plugin("check", f.root).drift, 1);
    ASSERT_TRUE(plugin("sync", f.root).ok);
    // Both files go, including the one the check ignored, because sync replaces the destination
    // folder instead of merging into it.
    EXPECT_FALSE(std::filesystem::exists(dest + "/extra.md"));
    EXPECT_FALSE(std::filesystem::exists(dest + "/notes.provenance.json"));
    EXPECT_TRUE(plugin("check", f.root).ok);
}

TEST_F(PluginFixture, AFailedCopyIsCountedAndTheRunGoesOn) {
    std::filesystem::create_directories(f.plugins() + "/quillmesh-agents");
    // A regular file named agents stands where a directory is needed, so each copy below it fails.
    f.dir.write("checkout/plugins/quillmesh-agents/agents", "a file in the way");
    std::filesystem::create_directories(f.plugins() + "/quillmesh-forge");
    PluginReport r = plugin("sync", f.root);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.drift, 2);  // code-reviewer and planner
    // Failure lines carry full paths, unlike the checkout-relative paths of the synced lines, and
    // end with an error text that is not pinned here.
    EXPECT_NE(
        r.message.find("  \u2717  Failed to sync " + f.root + "/agents/code-reviewer \u2192 " +
                       f.plugins() + "/quillmesh-agents/agents/code-reviewer: "),
        std::string::npos)
        << r.message;
    // The forge bundle comes after the agents bundle, so its success shows that the earlier
    // failures did not end the run.
    EXPECT_NE(r.message.find("  \u2713  synced: skills/forge/pr-flow"), std::string::npos);
    EXPECT_NE(r.message.find("\n  \u2717  Plugin surfaces are out of sync"), std::string::npos);
    // The hint to run sync belongs to a check; after a failed sync it would only send the user
    // round in a circle.
    EXPECT_EQ(r.message.find("Run: quillmesh plugin sync"), std::string::npos);
}

TEST(PluginSurfaces, TableFromTheCheckout) {
    testing::TempDir t;
    // The names tell byte order from alphabetical order: '.' is 0x2E, 'Z' is 0x5A and 'a' is 0x61,
    // so .hidden comes first and Zeta precedes alpha. README.md is a plain file and must not
    // become an agent.
    for (const char* d : {"agents/code-reviewer", "agents/Zeta", "agents/alpha", "agents/.hidden"})
        std::filesystem::create_directories(t(d));
    t.write("agents/README.md", "x");
    SurfaceTable table = build_plugin_surfaces(t.path());
    Lines ids;
    for (const auto& [id, pairs] : table) ids.push_back(id);
    EXPECT_EQ(ids, (Lines{"quillmesh-agents", "quillmesh-core", "quillmesh-forge"}));
    Lines agents;
    for (const auto& [src, dst] : table["quillmesh-agents"]) agents.push_back(src + ">" + dst);
    EXPECT_EQ(agents,
              (Lines{"agents/.hidden>agents/.hidden", "agents/Zeta>agents/Zeta",
                     "agents/alpha>agents/alpha", "agents/code-reviewer>agents/code-reviewer"}));
    // The temporary root has no skills folder at all, so core pairs are listed without asking
    // whether their sources exist; the caller must skip absent ones. The forge list is empty for
    // the same root.
    EXPECT_EQ(table["quillmesh-core"].size(), 7u);
    EXPECT_EQ(table["quillmesh-core"][1],
              (SurfacePair{"skills/core/assistant", "skills/assistant"}));
    EXPECT_TRUE(table["quillmesh-forge"].empty());
}

TEST(CopyTree, ReplacesTheDestinationAndSkipsManifests) {
    testing::TempDir t;
    t.write("src/a/b.md", "b");
    t.write("src/.provenance.json", "m");
    t.write("dst/old.md", "old");
    // The source is given as a full path, but the destination is named relative to this opened
    // directory.
    auto root = base::Dir::open_root(t.path());
    ASSERT_TRUE(root) << root.message();
    ASSERT_TRUE(copy_tree(t("src"), *root, "dst").ok());
    EXPECT_EQ(testing::tree_files(t("dst")), Lines{"a/b.md"});
    // A source without files leaves no destination behind.
    std::filesystem::create_directories(t("empty"));
    ASSERT_TRUE(copy_tree(t("empty"), *root, "dst").ok());
    // The copy made above is removed even though there was nothing to put in its place.
    EXPECT_FALSE(std::filesystem::exists(t("dst")));
}

// A link below plugins/ leading out of it is refused: nothing is removed or written through
// it. One that stays inside is followed, and the plugins directory itself may be a link.
TEST(PluginLinks, SyncNeverRemovesOrWritesThroughALinkLeadingOutOfThePlugins) {
    namespace fs = std::filesystem;
    const std::string dst = "quillmesh-forge/skills/pr-flow";
    // The link stands in turn at the bundle, at its skills folder and at the destination itself,
    // so a guard that looks only at the last path component would fail.
    for (const std::string& rel :
         {std::string("quillmesh-forge"), std::string("quillmesh-forge/skills"), dst}) {
        for (const bool inside : {false, true}) {
            SCOPED_TRACE(rel + (inside ? " inside" : " outside"));
            // Each pass needs its own checkout because the rename below takes the real directory
            // away. The rename also needs both temporary directories on one filesystem.
            testing::CheckoutFixture f;
            ASSERT_TRUE(f.build_all());
            testing::TempDir elsewhere;
            const std::string link = f.plugins() + "/" + rel;
            const std::string moved = inside ? f.plugins() + "/moved" : elsewhere("tree");
            fs::rename(link, moved);
            // The inner link is relative to its own parent: for quillmesh-forge/skills it reads
            // ../moved.
            if (inside)
                fs::create_symlink(fs::path(moved).lexically_relative(fs::path(link).parent_path()),
                                   link);
            else
                fs::create_symlink(moved, link);
            // The user's file in the folder a sync replaces.
            const std::string mine = moved + dst.substr(rel.size()) + "/mine.txt";
            // The unnamed stream closes at the end of this statement, so the file is complete
            // before the snapshot is taken. For rel quillmesh-forge the path is moved plus
            // /skills/pr-flow/mine.txt; for the full destination the middle part is empty.
            std::ofstream(mine) << "mine\n";
            const auto before = testing::tree_contents(elsewhere.path());
            PluginReport r = plugin("sync", f.root);
            if (inside) {
                EXPECT_TRUE(r.ok) << r.message;
                EXPECT_TRUE(fs::is_symlink(link));
                EXPECT_FALSE(fs::exists(mine)) << "the copy replaced the folder's files";
                EXPECT_TRUE(fs::is_regular_file(moved + dst.substr(rel.size()) + "/SKILL.md"));
                continue;
            }
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.message.find(link + ": a link leading outside "), std::string::npos)
                << r.message;
            // Comparing names and contents catches a deletion as well as a write, mine.txt
            // included.
            EXPECT_EQ(testing::tree_contents(elsewhere.path()), before);
        }
    }
    testing::CheckoutFixture f;
    ASSERT_TRUE(f.build_all());
    // The real directory ends up beside the checkout, not in it, which is still accepted because
    // plugins itself is the boundary.
    fs::rename(f.plugins(), f.dir("real-plugins"));
    fs::create_symlink(f.dir("real-plugins"), f.plugins());
    PluginReport r = plugin("sync", f.root);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(
        fs::exists(f.dir("real-plugins/quillmesh-core/skills/assistant/scripts/helper.sh")));
}

}  // namespace
}  // namespace quillmesh::core::compile
