/*
 * Pins the derived tool lists and the lookups to literal values, so a change to a row or flag has
 * to be repeated here on purpose. The list test compares whole results, order included. The lookup
 * test asks by id, by runner name and by insights name, which are separate name spaces. The last
 * test makes folders in a temporary home one at a time and watches which candidate is picked.
 */
#include "core/agent_tools/agent_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/paths.h"
#include "test_support.h"

namespace quillmesh::core::agent_tools {
namespace {

using Names = std::vector<std::string_view>;

// Each list is read by name and in order by its users (refusal texts print it whole), so a
// row moved or a flag set on the wrong row shows here.
TEST(AgentTools, ListsInTheirUsesOrder) {
    struct Case {
        const char* list;
        Names got;
        Names want;
    };
    std::vector<Case> cases = {
        {"install_valid_tools",
         install_valid_tools(),
         {"claude-code", "cursor", "opencode", "copilot", "windsurf", "pi", "muse-code", "muse"}},
        {"installable_ids",
         installable_ids(),
         {"claude-code", "cursor", "opencode", "copilot", "windsurf", "pi", "muse-code"}},
        {"coding_agent_ids",
         coding_agent_ids(),
         {"claude-code", "cursor", "opencode", "windsurf", "pi", "muse-code", "gemini-cli",
          "copilot-cli", "codex"}},
        {"version_probe_tools",
         version_probe_tools(),
         {"claude", "opencode", "pi", "muse", "gemini", "copilot", "codex"}},
        {"skills_sync_tools", skills_sync_tools(), {"claude-code", "cursor", "opencode"}},
        {"loop_llm_runners",
         loop_llm_runners(),
         {"claude", "opencode", "codex", "cursor", "copilot", "muse", "pi"}},
        {"known_insights_tools",
         known_insights_tools(),
         {"opencode", "cursor", "claude", "windsurf", "all", "copilot", "codex", "pi", "muse"}},
    };
    // EXPECT keeps the loop going, so one wrong list does not hide the others.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.list;

    Names swarm;
    // This list yields pointers to rows, so the runner names are pulled out for comparing. "pi" is
    // a loop runner above but must not turn up here.
    for (const auto* t : swarm_runners()) swarm.push_back(t->runner);
    EXPECT_EQ(swarm, (Names{"opencode", "claude", "codex", "cursor", "copilot", "muse"}));
    EXPECT_EQ(joined(installable_ids(), ","),
              "claude-code,cursor,opencode,copilot,windsurf,pi,muse-code");
}

TEST(AgentTools, LookupsAreExactAndKeepEachNameSpaceApart) {
    ASSERT_NE(find_runner("cursor"), nullptr);
    EXPECT_EQ(find_runner("cursor")->runner_bin, "cursor-agent");
    // The runner "copilot" belongs to the row with id "copilot-cli", while "copilot" is also an
    // installable id. A runner name therefore must not be passed where an id is expected.
    EXPECT_EQ(find_runner("copilot")->id, "copilot-cli");
    EXPECT_EQ(find_runner("copilot")->runner_herdr, "custom");
    EXPECT_EQ(find_runner("pi")->runner_bin, "");  // a loop runner, not a swarm one
    EXPECT_EQ(find_tool("muse"), nullptr);         // an install alias, not an id
    EXPECT_EQ(find_tool(""), nullptr);
    EXPECT_EQ(find_runner(""), nullptr);  // rows without a runner do not match the empty name
    EXPECT_EQ(find_insights_tool("claude")->id, "claude-code");
    EXPECT_EQ(find_insights_tool("Claude"), nullptr);
}

TEST(AgentTools, ConfigDirTakesTheFirstExistingElseTheFirst) {
    quillmesh::testing::TempDir home;
    const auto& windsurf = *find_tool("windsurf");
    const std::string codeium = base::path_join(home.path(), ".codeium", "windsurf");
    const std::string legacy = base::path_join(home.path(), ".windsurf");
    // Neither folder exists yet, so the first candidate is the answer.
    EXPECT_EQ(config_dir(windsurf, home.path()), codeium);
    quillmesh::testing::make_dirs(legacy);
    // Only the second candidate exists now and it wins; once both exist, their order decides
    // again.
    EXPECT_EQ(config_dir(windsurf, home.path()), legacy);
    quillmesh::testing::make_dirs(codeium);
    EXPECT_EQ(config_dir(windsurf, home.path()), codeium);
    EXPECT_EQ(config_dir(*find_tool("opencode"), home.path()),
              base::path_join(home.path(), ".config", "opencode"));
}

}  // namespace
}  // namespace quillmesh::core::agent_tools
