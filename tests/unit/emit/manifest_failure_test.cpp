// A manifest that cannot be written: the Tier-1 emitters stop at once, the Agent Plugins
// emitter records the error and goes on; in every case the compile writes no provenance.
#include <gtest/gtest.h>

#include "core/compile/compile_target.h"
#include "emit_support.h"
#include "test_support.h"

namespace quillmesh::testing::emit {
namespace {

using Notes = std::vector<std::string>;

// One way to make a manifest unwritable: something of the wrong kind already sits at its path. A
// plain file where a directory is needed makes the mkdir fail, and a directory where a file is
// needed makes the write fail. Neither depends on permission bits, so the cases also hold when the
// tests run as root.
struct BlockedCase {
    std::string target;
    std::string blocker;  // below the product directory
    bool blocker_is_dir;
    std::string error_prefix;  // below the product directory
    bool goes_on;
};

// The % stands for the product directory, which is known only once the test has its temporary
// directory. Each prefix ends just before the system's own error text, which is not compared.
const BlockedCase kBlocked[] = {
    {"claude-code", ".claude-plugin", false,
     "mkdir for %/.claude-plugin/plugin.json failed: ", false},
    {"cursor", ".cursor-plugin", false, "mkdir for %/.cursor-plugin/plugin.json failed: ", false},
    {"opencode", "opencode.json", true, "write %/opencode.json failed: ", false},
    {"agent-plugins", "plugin.json", true, "write %/plugin.json failed: ", true},
};

class BlockedManifest : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(BlockedManifest, FailureIsRecordedAndNoProvenanceWritten) {
    const auto& c = GetParam();
    FixtureVersion version;
    TempDir tmp;
    auto graph = fixture_graph();
    auto product = *graph.select_product("quillmesh-demo");
    const std::string dir = tmp("out/quillmesh-demo");
    if (c.blocker_is_dir)
        make_dirs(dir + "/" + c.blocker);
    else
        tmp.write("out/quillmesh-demo/" + c.blocker, "in the way\n");

    auto result =
        core::compile::compile_target(c.target, graph, product, tmp("out"), fixture_catalog());
    std::string prefix = c.error_prefix;
    // Turns "write %/plugin.json failed: " into the same text with the real directory. A prefix
    // without a % would make replace throw, since find then returns npos.
    prefix.replace(prefix.find('%'), 1, dir);
    ASSERT_EQ(result.errors.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(result.errors[0].rfind(prefix, 0), 0u) << result.errors[0];
    EXPECT_FALSE(path_exists(dir + "/.provenance.json"));
    if (c.goes_on) {
        // The manifest is noted as emitted although its write failed, so for this target the list
        // tells what was rendered and errors tells what did not reach the disk.
        EXPECT_EQ(result.emitted.front(), "plugin-manifest");
        EXPECT_TRUE(path_exists(dir + "/skills/assistant/SKILL.md"));
        EXPECT_EQ(result.unsupported.size(), 1u);
    } else {
        // Stopping at once means that not even the notes on unsupported parts are added, and none
        // of the later directories appear.
        EXPECT_EQ(result.emitted, Notes{});
        EXPECT_EQ(result.unsupported, Notes{});
        EXPECT_FALSE(path_exists(dir + "/skills"));
        EXPECT_FALSE(path_exists(dir + "/.opencode"));
        EXPECT_FALSE(path_exists(dir + "/hooks"));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, BlockedManifest, ::testing::ValuesIn(kBlocked),
                         [](const auto& info) {
                             std::string name = info.param.target;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// A product with nothing in it still gets each target's fixed notes; the targets without a
// manifest of their own write nothing at all.
TEST(EmptyProduct, EachTargetWritesOnlyItsFixedFiles) {
    FixtureVersion version;
    auto graph = fixture_graph();
    core::catalog::LoadedProduct empty;
    empty.id = "quillmesh-empty";
    const std::pair<std::string, Notes> cases[] = {
        {"claude-code", {".claude-plugin/plugin.json"}},
        {"cursor", {".cursor-plugin/plugin.json"}},
        {"opencode", {"opencode.json"}},
        {"muse-code", {}},
        {"agent-plugins", {"plugin.json"}},
    };
    for (const auto& [target, files] : cases) {
        // A fresh directory for each target, since files left by the one before would show up in
        // this listing.
        TempDir tmp;
        auto result =
            core::compile::compile_target(target, graph, empty, tmp("out"), fixture_catalog());
        EXPECT_EQ(result.errors, Notes{}) << target;
        Notes produced;
        // The provenance file is expected on disk by the check below yet is not in the expected
        // lists, so the tree read with true has to leave it out.
        for (const auto& [rel, text] : read_tree(tmp("out/quillmesh-empty"), true))
            produced.push_back(rel);
        EXPECT_EQ(produced, files) << target;
        // Provenance depends on something having been written: muse-code has an empty list here
        // and so must leave no provenance either.
        EXPECT_EQ(path_exists(tmp("out/quillmesh-empty/.provenance.json")), !files.empty())
            << target;
    }
}

TEST(EmptyProduct, ClaudeCodeNotesSayNothingIsIncluded) {
    FixtureVersion version;
    TempDir tmp;
    auto graph = fixture_graph();
    core::catalog::LoadedProduct empty;
    empty.id = "bare";
    auto result =
        core::compile::compile_target("claude-code", graph, empty, tmp("out"), fixture_catalog());
    EXPECT_EQ(result.emitted, (Notes{"plugin-manifest", "provenance"}));
    EXPECT_EQ(result.unsupported,
              (Notes{"hooks (hooks/hooks.json \u2014 none included for this product)",
                     ".mcp.json (none included for this product)"}));
}

// Targets sharing skills/ and agents/ leave one identical copy; nothing is deleted.
TEST(SharedDirectory, LaterTargetsOverwriteWithTheSameBytes) {
    FixtureVersion version;
    TempDir tmp;
    auto graph = fixture_graph();
    auto product = *graph.select_product("quillmesh-demo");
    // The order matters for the end of the test: all five compile into one directory, and the
    // provenance found there must name agent-plugins, the last to run.
    for (const char* target : {"cursor", "claude-code", "opencode", "muse-code", "agent-plugins"})
        EXPECT_EQ(
            core::compile::compile_target(target, graph, product, tmp("out"), fixture_catalog())
                .errors,
            Notes{});
    auto tree = read_tree(tmp("out"), true);
    for (const char* target : {"cursor", "claude-code", "opencode", "muse-code", "agent-plugins"})
        for (const auto& [rel, text] : read_tree(golden_dir(target), true)) {
            // This path is exempt from the rule of identical bytes; the other golden files of the
            // five targets must all be found unchanged in the shared tree.
            if (rel == "quillmesh-demo/plugin.json") continue;
            // Indexing gives an empty string for a path that is not there, so a lost file shows up
            // as a mismatch with its golden text.
            EXPECT_EQ(tree[rel], text) << target << ": " << rel;
        }
    std::string provenance = read_file(tmp("out/quillmesh-demo/.provenance.json"));
    EXPECT_NE(provenance.find("\"target\":\"agent-plugins\""), std::string::npos);
}

}  // namespace
}  // namespace quillmesh::testing::emit
