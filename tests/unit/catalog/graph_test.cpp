// The canonical graph on small checkouts: what loads, and the exact errors and warnings.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "core/catalog/graph.h"
#include "test_support.h"

using namespace quillmesh::core::catalog;
using quillmesh::testing::TempDir;
using Strings = std::vector<std::string>;

namespace {

// The trailing slash lets a test append a checkout name directly, and expected paths are built
// from the same text.
const std::string fixtures = std::string(QUILLMESH_FIXTURES) + "/catalog/";

// Keys come out in the map's own iteration order, unsorted, so comparing them checks order as well
// as membership.
template <class V>
Strings keys(const OrderedMap<V>& m) {
    Strings out;
    for (const auto& e : m) out.push_back(e.first);
    return out;
}

TEST(Graph, FullCheckout) {
    auto g = load_graph(fixtures + "inventory");
    // The streamed operand is evaluated only when the check fails, which is exactly when errors
    // has a front element to read.
    EXPECT_TRUE(g.errors.empty()) << g.errors.front();
    EXPECT_TRUE(g.warnings.empty());
    EXPECT_EQ(keys(g.skills), (Strings{"core/assistant", "core/onboarding", "quality/review"}));
    const CanonicalSkill* s = g.skills.find("core/assistant");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "assistant");
    EXPECT_EQ(s->domain, "core");
    // The path is the root text as passed plus the relative part, so a loader that resolved or
    // normalised the root would fail here.
    EXPECT_EQ(s->source_file, fixtures + "inventory/skills/core/assistant/SKILL.md");

    const CanonicalAgent* planner = g.agents.find("planner");
    ASSERT_TRUE(planner);
    EXPECT_EQ(planner->description, "Plans the work");
    EXPECT_EQ(planner->allowed_tools, (Strings{"fs.read", "fs.search"}));
    EXPECT_TRUE(planner->read_only);

    const CanonicalHook* guard = g.hooks.find("guard");
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->command, (Strings{"bash", "capabilities/hooks/scripts/guard.sh"}));
    EXPECT_EQ(guard->timeout_ms, 5000);
    EXPECT_EQ(guard->cursor_event, "BeforeFileWrite");

    EXPECT_EQ(keys(g.products), (Strings{"a", "b"}));
    auto b = g.select_product("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name, "Beta");
    EXPECT_EQ(b->stability, "experimental");
    EXPECT_EQ(b->skills, Strings{"core/onboarding"});
    // Product ids match by exact case: "a" is in the catalogue, "A" finds nothing.
    EXPECT_FALSE(g.select_product("A"));
}

TEST(Graph, BadProductFailsTheWholeCatalogue) {
    auto g = load_graph(fixtures + "bad-product");
    // The unquoted 42 is not converted to text. One such id fails the decode, so products ends up
    // empty, while the skills of the same checkout still load.
    EXPECT_EQ(g.errors, Strings{"products.yaml decode failed: type mismatch for field 'id', "
                                "expecting `string` type, got: 42"});
    EXPECT_TRUE(g.products.empty());
    EXPECT_EQ(keys(g.skills), Strings{"core/assistant"});
}

TEST(Graph, BadAgentContracts) {
    auto g = load_graph(fixtures + "bad-agent");
    // Each rejected agent gives one error, ordered by agent name, and is left out of g.agents.
    EXPECT_EQ(
        g.errors,
        (Strings{"agent 'coder': unknown Claude tool(s): Teleport",
                 "agent 'loner' lists the same tool in allowed_tools and denied_tools: fs.read",
                 "agent 'planner': unknown delegates_to agent: reviewer"}));
    EXPECT_EQ(keys(g.agents), Strings{"lead"});
    // The agent lead survives although its delegate planner was itself rejected, so a rejection
    // does not spread to the agents that point at it.
    EXPECT_EQ(g.agents.find("lead")->delegates_to, Strings{"planner"});
    // Product references are checked against the agents that were accepted: planner and coder have
    // errors above, yet they count as not found here.
    EXPECT_EQ(g.warnings,
              (Strings{"Product 'team' references agent 'planner' not found in agents/",
                       "Product 'team' references agent 'coder' not found in agents/"}));
}

TEST(Graph, MissingReferencesAreWarnings) {
    auto g = load_graph(fixtures + "missing-ref");
    // A product without an id is an error of its own and the other products still load, unlike an
    // id of the wrong type, which empties the catalogue.
    EXPECT_EQ(g.errors, Strings{"Product missing 'id' field"});
    // Warnings are not deduplicated: core/missing is reported twice. They are grouped as skills,
    // then agents, then hooks.
    EXPECT_EQ(g.warnings,
              (Strings{"Product 'core' references skill 'core/missing' not found in skills/",
                       "Product 'core' references skill 'core/missing' not found in skills/",
                       "Product 'core' references agent 'ghost' not found in agents/",
                       "Product 'core' references hook 'old' not found in capabilities/hooks/"}));
    EXPECT_EQ(keys(g.hooks), (Strings{"after", "start"}));
    // An empty cursor_event is a legal value: the hook is still loaded.
    EXPECT_EQ(g.hooks.find("after")->cursor_event, "");
    EXPECT_EQ(g.hooks.find("start")->cursor_event, "SessionStart");
    EXPECT_EQ(keys(g.products), (Strings{"core", "extra"}));
    EXPECT_EQ(g.products.find("core")->name, "core");
    EXPECT_EQ(g.products.find("core")->stability, "stable");
    EXPECT_EQ(g.products.find("core")->mcp, Strings{"github"});
    EXPECT_EQ(g.products.find("extra")->stability, "deprecated");
    const CanonicalAgent* planner = g.agents.find("planner");
    ASSERT_TRUE(planner);
    EXPECT_FALSE(planner->read_only);
}

TEST(Graph, RootAndCatalogueProblems) {
    EXPECT_EQ(load_graph("").errors, Strings{"repo root not found: "});
    TempDir t;
    std::string file = t.write("plain", "x");
    // A regular file is refused as a root with the same message as a path that does not exist.
    EXPECT_EQ(load_graph(file).errors, Strings{"repo root not found: " + file});

    // The key is made of the last two directories above SKILL.md, so
    // skills/core/assistant/examples becomes "assistant/examples" and not "core/assistant". The
    // next two files must not count: one has the wrong letter case, the other sits under a dot
    // directory.
    t.write("repo/skills/core/assistant/examples/SKILL.md", "");
    t.write("repo/skills/core/x/skill.md", "");
    t.write("repo/skills/.drafts/x/SKILL.md", "");
    t.write("repo/agents/a/AGENT.md", "---\ntools: Nope\n---\n");
    auto g = load_graph(t("repo"));
    EXPECT_EQ(keys(g.skills), Strings{"assistant/examples"});
    // Neither a bad agent nor an absent catalogue stops the load: both errors are collected, agent
    // first, and the skill is still there.
    EXPECT_EQ(g.errors,
              (Strings{"agent 'a': unknown Claude tool(s): Nope",
                       "products.yaml not found: " + t("repo") + "/distributions/products.yaml"}));

    // A catalogue that reads to no product is an error, not an empty graph.
    t.write("repo/distributions/products.yaml", "# nothing yet\n");
    g = load_graph(t("repo"));
    EXPECT_EQ(g.errors, (Strings{"agent 'a': unknown Claude tool(s): Nope",
                                 "products.yaml lists no product: " + t("repo") +
                                     "/distributions/products.yaml"}));

    // The second p replaces the value of the first without adding an entry, so the keys stay p and
    // q and the name becomes Second.
    t.write("repo/distributions/products.yaml",
            "products:\n  - id: p\n    name: First\n  - id: q\n  - id: p\n    name: Second\n");
    g = load_graph(t("repo"));
    EXPECT_EQ(keys(g.products), (Strings{"p", "q"}));
    EXPECT_EQ(g.products.find("p")->name, "Second");
}

// Both a.yaml and b.yaml define h, and the value from b.yaml must remain. The file without an id,
// the one with broken YAML and the one in a subdirectory add nothing and raise nothing.
TEST(Graph, HooksLaterFileWinsAndBadFilesAreSkipped) {
    TempDir t;
    t.write("a.yaml", "id: h\nevent: session.start\n");
    t.write("b.yaml", "id: h\nevent: tool.after\n");
    t.write("c.yaml", "event: x\n");
    t.write("d.yaml", "id: [unclosed\n");
    t.write("scripts/e.yaml", "id: nested\n");
    // A pipe has no writer: opening it for reading must not wait for one.
    ASSERT_EQ(::mkfifo(t("f.yaml").c_str(), 0600), 0);
    auto hooks = load_hooks(t.path());
    EXPECT_EQ(keys(hooks), Strings{"h"});
    EXPECT_EQ(hooks.find("h")->event, "tool.after");
    // A missing directory gives an empty map, the same as a directory without hooks.
    EXPECT_TRUE(load_hooks(t("missing")).empty());
}

TEST(Graph, WalkIsByteOrderedAndSurvivesLinkCycles) {
    TempDir t;
    // The directories are created out of order so that creation order cannot pass. Having both b
    // and B needs a case-sensitive file system.
    for (const char* d : {"b", "B", "a", "a/z", "a/Y"}) t.write(std::string(d) + "/SKILL.md", "");
    // Both links lead back to the root, one by an absolute and one by a relative target, so a walk
    // that followed them blindly would not end.
    ASSERT_EQ(::symlink(t.path().c_str(), t("a/loop").c_str()), 0);
    ASSERT_EQ(::symlink("..", t("b/up").c_str()), 0);
    auto found = collect_named(t.path(), "SKILL.md");
    std::string p = t.path() + "/";
    // Upper case sorts before lower case in bytes: B comes before a, and inside a the order is
    // SKILL.md, Y, z.
    EXPECT_EQ(found, (Strings{p + "B/SKILL.md", p + "a/SKILL.md", p + "a/Y/SKILL.md",
                              p + "a/z/SKILL.md", p + "b/SKILL.md"}));
}

// Links that branch without a cycle used to be walked once per path (17 levels of two links
// gave 131071 skills from one file), and links leading outside pulled other trees in.
TEST(Graph, WalkEntersEachDirectoryOnceAndStaysInsideItsRoot) {
    TempDir t;
    t.write("skills/core/a/SKILL.md", "");
    t.write("outside/x/SKILL.md", "");
    t.write("outside/SKILL.md", "");
    std::string dir = "skills/core/a";
    for (int level = 0; level < 17; ++level) {
        dir += "/n";
        std::filesystem::create_directories(t(dir));
        // A relative target is resolved from the directory holding the link, so l1 and l2 both
        // name the parent of dir.
        ASSERT_EQ(::symlink("..", t(dir + "/l1").c_str()), 0);
        ASSERT_EQ(::symlink("..", t(dir + "/l2").c_str()), 0);
    }
    // The target exists, so only its place outside skills can keep it out of the result.
    ASSERT_EQ(::symlink("../../outside", t("skills/core/ext").c_str()), 0);
    // This link has the wrong file name. The one made two statements below has the right name but
    // a target outside the root, and it must not be collected either.
    ASSERT_EQ(::symlink(t("outside/SKILL.md").c_str(), t("skills/core/b-SKILL").c_str()), 0);
    std::filesystem::create_directories(t("skills/core/b"));
    ASSERT_EQ(::symlink(t("outside/SKILL.md").c_str(), t("skills/core/b/SKILL.md").c_str()), 0);
    // A link that stays inside the root is followed like a directory.
    ASSERT_EQ(::symlink("a", t("skills/core/c").c_str()), 0);

    // The link c reaches the same directory as a, which is reported once, under a.
    EXPECT_EQ(collect_named(t("skills"), "SKILL.md"), Strings{t("skills/core/a/SKILL.md")});
    t.write("distributions/products.yaml", "products:\n  - id: p\n");
    // The root passed here also contains outside/, yet skills are confined to the skills
    // directory, so the result is the same.
    auto g = load_graph(t.path());
    EXPECT_EQ(keys(g.skills), Strings{"core/a"});
}

}  // namespace
