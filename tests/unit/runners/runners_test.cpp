#include "core/runners/runners.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace quillmesh::core::runners;
using Strings = std::vector<std::string>;

namespace {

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
