/*
 * Checks the fixed tables of runners and model profiles through the functions that look them up.
 * The expected values are spelled out here, so a change to a table has to be made in both places.
 * An unknown runner is answered with empty text and not with an error.
 */
#include "core/runners/runners.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace quillmesh::core::runners;
using Strings = std::vector<std::string>;

namespace {

// The profiles come in their own order, economy first and private last, not sorted by name.
TEST(Runners, ModelProfiles) {
    auto p = model_profiles();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].first, "economy");
    EXPECT_EQ(p[3].first, "private");
    EXPECT_EQ(p[1].second[0], (std::pair<std::string, std::string>{"opencode", "sonnet"}));
    EXPECT_EQ(p[2].second[2], (std::pair<std::string, std::string>{"codex", "o4-mini"}));
    EXPECT_EQ(runner_names(), (Strings{"auto", "skeleton", "opencode", "claude", "codex", "cursor",
                                       "copilot", "muse"}));
}

// The skeleton runner has no program and is official everywhere; "pi" runs loops, not swarm
// roles, so it is no runner here.
TEST(Runners, ProgramsAndClasses) {
    struct Case {
        const char* runner;
        const char* bin;
        const char* cap;
        const char* herdr;
    };
    // "auto" is a listed name but stands for no single program, so its answers are empty. "Claude"
    // shows that case matters.
    for (const auto& c : std::vector<Case>{{"skeleton", "", "official", "official"},
                                           {"cursor", "cursor-agent", "custom", "custom"},
                                           {"copilot", "copilot", "official", "custom"},
                                           {"pi", "", "", ""},
                                           {"auto", "", "", ""},
                                           {"Claude", "", "", ""}}) {
        EXPECT_EQ(runner_bin(c.runner), c.bin) << c.runner;
        EXPECT_EQ(runner_cap(c.runner), c.cap) << c.runner;
        EXPECT_EQ(runner_herdr(c.runner), c.herdr) << c.runner;
    }
    EXPECT_TRUE(runner_available("skeleton"));
    EXPECT_FALSE(runner_available("pi"));
}

// The 24 rows are four profiles of six runners, sorted by profile, then runner: balanced fills 0
// to 5, economy 6 to 11, private starts at 12.
TEST(Runners, ListModelsSortsProfilesAndRunners) {
    auto models = list_models();
    ASSERT_EQ(models.size(), 24u);
    auto row = [](const ModelInfo& m) { return m.profile + "/" + m.runner + "/" + m.model; };
    EXPECT_EQ(row(models.front()), "balanced/claude/sonnet");
    EXPECT_EQ(row(models[5]), "balanced/opencode/sonnet");
    EXPECT_EQ(row(models[6]), "economy/claude/haiku");
    EXPECT_EQ(row(models[12]), "private/claude/local");
    EXPECT_EQ(row(models.back()), "quality/opencode/opus");
}

}  // namespace
