/*
 * Runs the emission of skills and agents against real files and checks what reaches the output
 * tree. Each test fills a small graph through the fixture, calls emit_skills_under or
 * emit_agents_under, and then reads three records: the CompilationResult with its emitted,
 * omitted, warning and error lists, the staged operations, and the files on disk. The result and
 * staging list are shared by successive calls within a test, so their entries accumulate in call
 * order.
 */
#include "core/bundle/skill_emit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "build_fixture.h"

namespace quillmesh::core::bundle {
namespace {

using testing::TempDir;

// A hand-made graph over files in a temporary directory.
struct EmitFixture : ::testing::Test {
    TempDir t;
    catalog::CanonicalGraph graph;
    CompilationResult r;
    StagedOps staged;
    std::string out = t("out");
    // Members are initialised in declaration order, so the directory comes first, then out, then
    // the tree built from it. Reordering them would use a member before it is constructed.
    OutputTree tree = OutputTree::on_disk(out);

    // Writes the source file and registers it under "domain/name", the same form that the
    // product's skill list uses. Files added beside it with t.write are not in the graph, so the
    // emitter has to find them on disk.
    void add_skill(const std::string& domain, const std::string& name, const std::string& text) {
        std::string path = t.write("src/skills/" + domain + "/" + name + "/SKILL.md", text);
        graph.skills.set(domain + "/" + name, {domain + "/" + name, name, domain, path});
    }
    void add_agent(const std::string& name) {
        catalog::CanonicalAgent a;
        a.id = a.name = name;
        // The content includes the name, so a test can tell which agent was copied.
        a.source_file = t.write("src/agents/" + name + "/AGENT.md", "agent " + name);
        graph.agents.set(name, a);
    }
    // Keeps staging order and duplicates, which several tests rely on. The local out hides the
    // fixture member of the same name.
    std::vector<std::string> staged_paths() const {
        std::vector<std::string> out;
        for (const auto& s : staged) out.push_back(s.path);
        return out;
    }
};

TEST_F(EmitFixture, SkillsCarryTheirReferencesButNothingElse) {
    add_skill("core", "assistant", "# A\n");
    t.write("src/skills/core/assistant/references/a.md", "ref");
    t.write("src/skills/core/assistant/references/img/logo.svg", "<svg/>");
    // The hidden directory sits inside references, so it is the dot name and not the location that
    // keeps it out of the three staged paths below.
    t.write("src/skills/core/assistant/references/.cache/x", "hidden");
    t.write("src/skills/core/assistant/scripts/run.sh", "echo");
    emit_skills_under(r, staged, tree, graph, testing::product_with("p", {"core/assistant"}),
                      out + "/p/skills");

    EXPECT_EQ(r.emitted, std::vector<std::string>{"skill:core/assistant"});
    EXPECT_EQ(testing::read_file(out + "/p/skills/assistant/SKILL.md"), "# A\n");
    auto paths = staged_paths();
    // Three entries are one SKILL.md and two references; a fourth would mean that the hidden file
    // or the script had been copied.
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], "p/skills/assistant/SKILL.md");
    // SKILL.md has to be staged first, but the order of the references is left open, so the sort
    // starts at the second entry.
    std::sort(paths.begin() + 1, paths.end());
    EXPECT_EQ(paths[1], "p/skills/assistant/references/a.md");
    EXPECT_EQ(paths[2], "p/skills/assistant/references/img/logo.svg");
    EXPECT_FALSE(std::filesystem::exists(out + "/p/skills/assistant/scripts"));
    EXPECT_EQ(staged[0].source_file, graph.skills.find("core/assistant")->source_file);
}

TEST_F(EmitFixture, MissingItemsAreOmittedAndTheRestStillEmitted) {
    add_skill("core", "gone", "x");
    // Removing the file after registration leaves a graph entry without a source. That is a
    // different case from core/unknown, which has no entry, and it has its own warning text.
    std::filesystem::remove(graph.skills.find("core/gone")->source_file);
    add_skill("core", "kept", "k");
    add_agent("reviewer");
    emit_skills_under(r, staged, tree, graph,
                      testing::product_with("p", {"core/unknown", "core/gone", "core/kept"}),
                      out + "/p/skills");
    emit_agents_under(r, staged, tree, graph,
                      testing::product_with("p", {}, {"nobody", "reviewer"}), out + "/p/agents");
    // Warnings from both calls appear in request order, skills before the agent, because r is
    // reused.
    EXPECT_EQ(r.warnings,
              (std::vector<std::string>{
                  "Skill 'core/unknown' not found \u2014 skipping",
                  "Skill source missing: " + graph.skills.find("core/gone")->source_file,
                  "Agent 'nobody' not found \u2014 skipping"}));
    EXPECT_EQ(r.omitted,
              (std::vector<std::string>{"skill:core/unknown", "skill:core/gone", "agent:nobody"}));
    EXPECT_EQ(r.emitted, (std::vector<std::string>{"skill:core/kept", "agent:reviewer"}));
    // Missing items count as warnings and omissions; they must not turn into errors.
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(testing::read_file(out + "/p/agents/reviewer/AGENT.md"), "agent reviewer");
}

TEST_F(EmitFixture, SameNameInTwoDomainsOverwritesAndStagesTwice) {
    add_skill("core", "review", "core");
    add_skill("quality", "review", "quality");
    emit_skills_under(r, staged, tree, graph,
                      testing::product_with("p", {"core/review", "quality/review"}),
                      out + "/p/skills");
    EXPECT_EQ(r.emitted, (std::vector<std::string>{"skill:core/review", "skill:quality/review"}));
    // The destination uses the skill name without its domain, so both skills map to
    // p/skills/review. Both writes are staged, and the later one in the product's list decides the
    // content.
    EXPECT_EQ(staged_paths(),
              (std::vector<std::string>{"p/skills/review/SKILL.md", "p/skills/review/SKILL.md"}));
    EXPECT_EQ(testing::read_file(out + "/p/skills/review/SKILL.md"), "quality");
}

TEST_F(EmitFixture, ABlockedSkillsDirectoryStopsTheWholeOperation) {
    add_skill("core", "a", "a");
    add_skill("core", "b", "b");
    // A regular file stands where the skills directory is needed, so creating a directory below it
    // fails.
    t.write("out/p/skills", "a file");
    emit_skills_under(r, staged, tree, graph,
                      testing::product_with("p", {"core/unknown", "core/a", "core/b"}),
                      out + "/p/skills");
    // One error for two valid skills shows that the first failure ends the loop; carrying on would
    // report core/b as well.
    ASSERT_EQ(r.errors.size(), 1u);
    // rfind with position 0 is a prefix test; the rest of the message is not compared.
    EXPECT_EQ(r.errors[0].rfind("mkdir skill dir failed: ", 0), 0u);
    // The unknown skill comes first in the list and is recorded before any directory is needed.
    EXPECT_EQ(r.omitted, std::vector<std::string>{"skill:core/unknown"});
    EXPECT_TRUE(r.emitted.empty());
}

TEST_F(EmitFixture, AReferenceLinkLeavingTheSkillIsRefused) {
    add_skill("core", "assistant", "# A\n");
    t.write("src/skills/core/assistant/references/ok.md", "ok");
    std::string secret = t.write("elsewhere/secret.md", "secret");
    std::filesystem::create_symlink(secret, t("src/skills/core/assistant/references/leak.md"));
    // A link to the skill's own SKILL.md lands on the SKILL.md of the copy.
    std::filesystem::create_symlink(t("src/skills/core/assistant/SKILL.md"),
                                    t("src/skills/core/assistant/references/self.md"));
    emit_skills_under(r, staged, tree, graph, testing::product_with("p", {"core/assistant"}),
                      out + "/p/skills");
    // The refused link yields one error naming the skill, not the link. The skill still counts as
    // emitted and its other references are still copied.
    EXPECT_EQ(r.errors,
              std::vector<std::string>{"skill:core/assistant: path escapes containment root"});
    EXPECT_EQ(r.emitted, std::vector<std::string>{"skill:core/assistant"});
    EXPECT_TRUE(std::filesystem::exists(out + "/p/skills/assistant/references/ok.md"));
    EXPECT_FALSE(std::filesystem::exists(out + "/p/skills/assistant/references/leak.md"));
    auto paths = staged_paths();
    // One entry is the skill's own SKILL.md. The other comes from self.md, which is staged under
    // the path its target has inside the skill.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "p/skills/assistant/SKILL.md"), 2);
}

// Links to directories: a skill whose directory is a link to one elsewhere keeps its
// references; a references directory that links out of the skill is refused.
TEST_F(EmitFixture, ReferencesAreTakenRelativeToTheSkillsRealDirectory) {
    t.write("elsewhere/linked/SKILL.md", "# L\n");
    t.write("elsewhere/linked/references/a.md", "a");
    t.write("elsewhere/outside/x.md", "x");
    std::filesystem::create_directories(t("src/skills/core"));
    // The whole skill directory is a link here, so a containment check against the unresolved path
    // would wrongly reject a.md.
    std::filesystem::create_directory_symlink(t("elsewhere/linked"), t("src/skills/core/linked"));
    graph.skills.set("core/linked",
                     {"core/linked", "linked", "core", t("src/skills/core/linked/SKILL.md")});
    add_skill("core", "plain", "# P\n");
    t.write("src/skills/core/plain/references/b.md", "b");
    // This link is inside references and its target lies outside the skill, so x.md must not be
    // copied through it.
    std::filesystem::create_directory_symlink(t("elsewhere/outside"),
                                              t("src/skills/core/plain/references/out"));
    emit_skills_under(r, staged, tree, graph,
                      testing::product_with("p", {"core/linked", "core/plain"}), out + "/p/skills");
    EXPECT_EQ(r.errors,
              std::vector<std::string>{"skill:core/plain: path escapes containment root"});
    // No sort is needed: each skill stages a single reference after its SKILL.md, and the skills
    // follow the product's order.
    EXPECT_EQ(staged_paths(), (std::vector<std::string>{
                                  "p/skills/linked/SKILL.md", "p/skills/linked/references/a.md",
                                  "p/skills/plain/SKILL.md", "p/skills/plain/references/b.md"}));
    EXPECT_FALSE(std::filesystem::exists(out + "/p/skills/plain/references/out"));
}

TEST_F(EmitFixture, AnAgentIsOnlyItsAgentFile) {
    add_agent("code-reviewer");
    // The same layout would be copied for a skill; for an agent the references directory is
    // ignored.
    t.write("src/agents/code-reviewer/references/list.md", "x");
    emit_agents_under(r, staged, tree, graph, testing::product_with("p", {}, {"code-reviewer"}),
                      out + "/p/agents");
    EXPECT_EQ(staged_paths(), std::vector<std::string>{"p/agents/code-reviewer/AGENT.md"});
    EXPECT_FALSE(std::filesystem::exists(out + "/p/agents/code-reviewer/references"));
}

}  // namespace
}  // namespace quillmesh::core::bundle
