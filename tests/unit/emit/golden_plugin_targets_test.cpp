// Each target compiled from the fixture catalogue must produce exactly its golden tree and
// report exactly its notes. Set QUILLMESH_UPDATE_GOLDEN=1 to rewrite the golden trees.
#include <gtest/gtest.h>

#include "core/build/compile.h"
#include "core/build/targets.h"
#include "emit_support.h"
#include "test_support.h"

namespace quillmesh::testing::emit {
namespace {

using Notes = std::vector<std::string>;

// Both lists are compared as whole vectors, so the order of the notes counts as well as their
// text.
struct GoldenCase {
    std::string target;
    Notes emitted;
    Notes unsupported;
};

// Has to stay above kCases: objects in one file are initialised from top to bottom, and the table
// copies these strings.
const std::string kHooksNote =
    "hooks (emitting hooks from the hook registry is not yet ported to the Tier-1 compile path)";
const std::string kMcpNote =
    ".mcp.json (emitting MCP servers from the registry is not yet ported to the Tier-1 compile "
    "path)";

// One row per target, holding the exact wording of its notes. Changing a message in an emitter
// means changing it here too, since the golden trees do not hold these lists.
const GoldenCase kCases[] = {
    {"claude-code",
     {"plugin-manifest", "skill:core/assistant", "skill:quality/review", "agent:planner",
      "provenance"},
     {kHooksNote, kMcpNote}},
    {"cursor",
     {"plugin-manifest", "skill:core/assistant", "skill:quality/review", "agent:planner", "hooks",
      "provenance"},
     {"hook:after (event tool.after not supported by Cursor lifecycle)",
      "mcp (.cursor/mcp.json \u2014 user configures manually; not bundled in plugin)",
      "cursor-rules (.mdc) \u2014 generated as a separate profile surface, not in plugin bundle"}},
    {"opencode",
     {"opencode-config", "skill:core/assistant", "skill:quality/review", "agent:planner",
      "provenance"},
     {"lifecycle hooks \u2014 requires packages/opencode-plugin/ TypeScript runtime (issue #10)",
      "custom tools \u2014 requires TypeScript plugin with tool registration API",
      "MCP server config \u2014 requires TypeScript plugin (no static opencode.json format)",
      "model/tool-call interception \u2014 requires TypeScript plugin",
      "plugin marketplace install \u2014 OpenCode uses npm/Bun; no marketplace format"}},
    {"muse",
     {"skill:core/assistant", "skill:quality/review", "agent:planner", "provenance"},
     {"plugin-marketplace \u2014 Muse Code has no marketplace; install via muse skills install / "
      ".agents/skills"}},
    {"agent-plugins",
     {"plugin-manifest", "skill:core/assistant", "skill:quality/review", "extension-agent:planner",
      "extension-hooks", "mcp.json", "provenance"},
     {"agents/hooks are not portable in Agent Plugins 1.0 \u2014 emitted via "
      "com.anthropic.claude-code/ extension (ignored by portable clients)"}},
};

class GoldenTree : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTree, FixtureProductMatchesGoldenTreeAndNotes) {
    const GoldenCase& c = GetParam();
    // Named so that it lives until the test ends. An unnamed temporary would be destroyed at the
    // end of this line, before the catalogue is loaded.
    FixtureVersion version;
    TempDir tmp;
    auto graph = fixture_graph();
    ASSERT_TRUE(graph.errors.empty()) << graph.errors.front();
    auto product = *graph.select_product("quillmesh-demo");

    auto result =
        core::build::compile_target(c.target, graph, product, tmp("out"), fixture_catalog());
    // Golden directory, reported target and provenance all go by the normalised id, so a row could
    // also name a target by an alias.
    const std::string canonical = core::build::normalize_emit_target(c.target);
    // Must come before the golden tree is read below, so that the comparison sees any rewritten
    // files.
    maybe_update_golden(canonical, tmp("out"));

    EXPECT_EQ(result.target, canonical);
    // The fixture product is meant to compile without loss for every target: the only notes
    // allowed are those listed in the row.
    EXPECT_EQ(result.errors, Notes{});
    EXPECT_EQ(result.warnings, Notes{});
    EXPECT_EQ(result.omitted, Notes{});
    EXPECT_EQ(result.transformed, Notes{});
    EXPECT_EQ(result.emitted, c.emitted);
    EXPECT_EQ(result.unsupported, c.unsupported);

    auto produced = read_tree(tmp("out"), true);
    auto golden = read_tree(golden_dir(canonical), true);
    // Stops here because two empty trees would otherwise match.
    ASSERT_FALSE(golden.empty()) << "no golden tree for " << canonical;
    // Looks for missing and changed files, and reports each one without ending the test. The later
    // loop over `produced` catches files the golden tree does not have.
    for (const auto& [rel, text] : golden) {
        auto it = produced.find(rel);
        if (it == produced.end()) {
            ADD_FAILURE() << "missing " << rel;
            // Skips the comparison below, which would dereference the end iterator.
            continue;
        }
        EXPECT_EQ(it->second, text) << rel;
    }
    for (const auto& [rel, text] : produced) EXPECT_TRUE(golden.count(rel)) << "unexpected " << rel;

    // Every file the compile wrote is in the manifest under its own target.
    std::string provenance = read_file(tmp("out/quillmesh-demo/.provenance.json"));
    // A plain text search that relies on compact JSON with no space after the colon. Changing the
    // manifest's spacing would fail here even if the data stayed the same.
    EXPECT_NE(provenance.find("\"target\":\"" + canonical + "\""), std::string::npos);
    for (const auto& written : result.written_files) {
        // The manifest is not looked up in its own text. The length tested is that of
        // "/.provenance.json", 17 characters.
        if (written.size() >= 17 && written.ends_with("/.provenance.json")) continue;
        // Cuts the output root off by length, so each written path has to begin with it: a path
        // ending in out/quillmesh-demo/plugin.json leaves quillmesh-demo/plugin.json, the form the
        // manifest uses.
        std::string rel = written.substr(tmp("out/").size());
        EXPECT_NE(provenance.find("\"path\":\"" + rel + "\""), std::string::npos) << rel;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, GoldenTree, ::testing::ValuesIn(kCases), [](const auto& info) {
    // Copied because the hyphens are replaced: GoogleTest takes only letters, digits and
    // underscores in these names, so claude-code runs as claude_code.
    std::string name = info.param.target;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
});

}  // namespace
}  // namespace quillmesh::testing::emit
