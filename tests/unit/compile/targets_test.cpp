/*
 * Checks the list of emit targets, the mapping of short aliases to full ids, and the tier-one
 * test.
 */
#include "core/compile/targets.h"

#include <gtest/gtest.h>

namespace quillmesh::core::compile {
namespace {

TEST(EmitTargets, ElevenInBuildOrderAndFreshEachCall) {
    auto all = all_emit_targets();
    ASSERT_EQ(all.size(), 11u);
    EXPECT_EQ(all.front(), "cursor");
    EXPECT_EQ(all[2], "opencode");
    EXPECT_EQ(all.back(), "agent-plugins");
    // Clearing the returned list must not affect the next caller.
    all.clear();
    EXPECT_EQ(all_emit_targets().size(), 11u);
}

TEST(EmitTargets, AliasesNormaliseAndOnlyExactIdsAreKnown) {
    struct Case {
        const char* given;
        const char* normalised;
        bool known;
    };
    // Known is asked with the raw name, so copilot counts as known through its alias. Case and
    // surrounding spaces are kept as given, so Cursor and " cursor" stay unknown.
    const Case cases[] = {
        {"copilot", "copilot-cli", true},
        {"gemini", "gemini-cli", true},
        {"muse", "muse-code", true},
        {"muse-code", "muse-code", true},
        {"copilot-repository", "copilot-repository", true},
        {"Muse", "Muse", false},
        {"Cursor", "Cursor", false},
        {" cursor", " cursor", false},
        {"gemini-cli ", "gemini-cli ", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_emit_target(c.given), c.normalised) << c.given;
        EXPECT_EQ(is_known_emit_target(c.given), c.known) << c.given;
    }
}

TEST(EmitTargets, TierOneIsExactlyThreeIdsWithoutNormalising) {
    EXPECT_TRUE(is_tier1_target("cursor"));
    EXPECT_TRUE(is_tier1_target("claude-code"));
    EXPECT_TRUE(is_tier1_target("opencode"));
    // An alias is refused here like any other name outside the three, so callers should normalise
    // first.
    EXPECT_FALSE(is_tier1_target("copilot"));
    EXPECT_FALSE(is_tier1_target("codex"));
}

}  // namespace
}  // namespace quillmesh::core::compile
