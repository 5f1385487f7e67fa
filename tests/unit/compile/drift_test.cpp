/*
 * Checks detect_plugin_drift, which compares the generated SKILL.md and AGENT.md files of one
 * product in an output tree with the committed copies and returns a line for each difference. The
 * tests write both sides by hand, the generated one under work and the committed one under
 * plugins, and then compare the returned lines.
 */
#include "core/compile/drift.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "build_fixture.h"

namespace quillmesh::core::compile {
namespace {

using Lines = std::vector<std::string>;

// The tree is opened on work, so work has to be declared before it.
struct DriftFixture : ::testing::Test {
    testing::TempDir t;
    std::string work = t("work");
    std::string plugins = t("plugins");
    bundle::OutputTree tree = bundle::OutputTree::on_disk(work);
    void both(const std::string& rel, const std::string& text) {
        t.write("work/" + rel, text);
        t.write("plugins/" + rel, text);
    }
};

TEST_F(DriftFixture, MissingAndChangedCopiesOfTheTierOneTargets) {
    both("quillmesh-core/skills/same/SKILL.md", "same");
    t.write("work/quillmesh-core/skills/alpha/SKILL.md", "new");
    // A skill directory without a SKILL.md is not compared.
    t.write("work/quillmesh-core/skills/no-doc/other.md", "ignored");
    both("quillmesh-core/agents/code-reviewer/AGENT.md", "agent");
    // Same length, one letter in another case, so only the content can tell the two apart.
    t.write("plugins/quillmesh-core/agents/code-reviewer/AGENT.md", "agenT");
    // A directory in the file's place counts as missing, not as a mismatch.
    std::filesystem::create_directories(plugins + "/quillmesh-core/skills/beta/SKILL.md");
    t.write("work/quillmesh-core/skills/beta/SKILL.md", "b");

    auto lines = detect_plugin_drift(tree, plugins, "quillmesh-core", "cursor");
    // The agent line comes last and is left out of the sort.
    std::sort(lines.begin(), lines.end() - 1);  // skill lines follow the listing order
    EXPECT_EQ(lines,
              (Lines{"quillmesh-core/cursor: missing in plugins: alpha/SKILL.md",
                     "quillmesh-core/cursor: missing in plugins: beta/SKILL.md",
                     "content digest mismatch: quillmesh-core/agents/code-reviewer/AGENT.md"}));
    EXPECT_EQ(detect_plugin_drift(tree, plugins, "quillmesh-core", "claude-code").size(), 3u);
}

TEST_F(DriftFixture, OtherTargetsAndUncommittedProductsNeverDrift) {
    t.write("work/quillmesh-core/skills/alpha/SKILL.md", "new");
    // The committed product directory exists, so the empty results come from the target names.
    // quillmesh-forge below has no such directory and gives no lines even for cursor.
    std::filesystem::create_directories(plugins + "/quillmesh-core");
    for (const char* target : {"codex", "opencode", "copilot", "Cursor"})
        EXPECT_TRUE(detect_plugin_drift(tree, plugins, "quillmesh-core", target).empty()) << target;
    t.write("work/quillmesh-forge/skills/x/SKILL.md", "new");
    EXPECT_TRUE(detect_plugin_drift(tree, plugins, "quillmesh-forge", "cursor").empty());
}

TEST_F(DriftFixture, ACommittedCopyThatIsNoRegularFileIsAMismatchAndNeverRead) {
    // A pipe would block a reader for ever; it can only differ from the generated file.
    t.write("work/quillmesh-core/skills/pipe/SKILL.md", "new");
    std::filesystem::create_directories(plugins + "/quillmesh-core/skills/pipe");
    ASSERT_EQ(::mkfifo((plugins + "/quillmesh-core/skills/pipe/SKILL.md").c_str(), 0600), 0);
    EXPECT_EQ(detect_plugin_drift(tree, plugins, "quillmesh-core", "cursor"),
              Lines{"content digest mismatch: quillmesh-core/skills/pipe/SKILL.md"});
}

}  // namespace
}  // namespace quillmesh::core::compile
