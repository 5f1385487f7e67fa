// The inventory of a checkout on disk and of the built-in store: counts and the exact report.
#include <gtest/gtest.h>

#include <map>

#include "core/catalog/inventory.h"
#include "test_support.h"

using namespace quillmesh::core::catalog;
using quillmesh::testing::TempDir;

namespace {

const std::string fixtures = std::string(QUILLMESH_FIXTURES) + "/catalog/";

// Products are listed by id, not by name: the same checkout gives product b the name Beta. Any
// change to spacing or blank lines in the report has to be made here too.
const std::string example_report =
    "\n"
    "═══ quillmesh Inventory ═══\n"
    "\n"
    "Skills: 3 across 2 domains\n"
    "\n"
    "  core/ (2)\n"
    "    ✓  assistant\n"
    "    ✓  onboarding\n"
    "  quality/ (1)\n"
    "    ✓  review\n"
    "\n"
    "Agents: 1\n"
    "  ✓  planner\n"
    "\n"
    "Products: 2\n"
    "  ✓  a\n"
    "  ✓  b\n";

TEST(Inventory, DiskExample) {
    std::string root = fixtures + "inventory";
    auto inv = load_inventory_at(root);
    // The root is kept as passed.
    EXPECT_EQ(inv.root, root);
    EXPECT_EQ(inv.report, example_report);
    auto r = inventory_result(inv);
    EXPECT_EQ(r.command, "inventory");
    EXPECT_TRUE(r.ok);
    // The report doubles as the message of the result.
    EXPECT_EQ(r.message, example_report);
    // A vector of pairs is compared, so the order of the entries is fixed as well, and the counts
    // are carried as text.
    std::vector<std::pair<std::string, std::string>> want = {{"root", root},
                                                             {"skills_count", "3"},
                                                             {"agents_count", "1"},
                                                             {"products_count", "2"},
                                                             {"domains_count", "2"}};
    EXPECT_EQ(r.data.entries, want);
}

// An empty directory is no failure: every count is zero. The blank line before the domains and the
// one after them are both printed, hence the two in a row ahead of Agents.
TEST(Inventory, EmptyRoot) {
    TempDir t;
    auto inv = load_inventory_at(t.path());
    EXPECT_EQ(inv.report,
              "\n═══ quillmesh Inventory ═══\n\nSkills: 0 across 0 domains\n\n\nAgents: 0\n\n"
              "Products: 0\n");
}

// On disk, the domain is the first path part under skills and the name is the directory holding
// SKILL.md. So core/grp/deep lists as deep under core, and skills/SKILL.md gives the odd domain
// "SKILL.md" with the name "skills". Dot directories and OLD-SKILL.md are left out, which leaves 2
// skills in 2 domains.
TEST(Inventory, DiskEdges) {
    TempDir t;
    t.write("skills/SKILL.md", "");
    t.write("skills/.hidden/x/SKILL.md", "");
    t.write("skills/core/x/OLD-SKILL.md", "");
    t.write("skills/core/grp/deep/SKILL.md", "");
    t.write("agents/.wip/AGENT.md", "");
    t.write("agents/zed/AGENT.md", "");
    t.write("agents/alpha/AGENT.md", "");
    t.write("agents/notes.md", "");
    t.write("distributions/products.yaml", "products:\n  - name: anonymous\n");
    auto inv = load_inventory_at(t.path());
    EXPECT_EQ(inv.skill_count, 2);
    EXPECT_EQ(inv.domain_count, 2);
    // Only alpha and zed count: .wip is hidden and notes.md is not an agent directory. The report
    // sorts them although zed was written first.
    EXPECT_EQ(inv.agent_count, 2);
    EXPECT_EQ(inv.product_count, 1);
    EXPECT_NE(inv.report.find("  SKILL.md/ (1)\n    ✓  skills\n"), std::string::npos) << inv.report;
    EXPECT_NE(inv.report.find("  core/ (1)\n    ✓  deep\n"), std::string::npos) << inv.report;
    EXPECT_NE(inv.report.find("Agents: 2\n  ✓  alpha\n  ✓  zed\n"), std::string::npos);
    // A product without an id is still counted and prints an empty label, even though it has a
    // name.
    EXPECT_NE(inv.report.find("Products: 1\n  ✓  \n"), std::string::npos);

    // One mistyped product makes the catalogue unreadable: no products, no message.
    t.write("distributions/products.yaml", "products:\n  - id: a\n  - id: 42\n");
    EXPECT_EQ(load_inventory_at(t.path()).product_count, 0);
}

// The built-in store follows looser rules than the disk. A path counts when it ends in SKILL.md,
// so OLD-SKILL.md and the hidden one are included, giving 6. The name is the second path part, so
// core/grp/deep shows as grp, and skills/SKILL.md has a domain heading with no name below it.
TEST(Inventory, Embedded) {
    std::map<std::string, std::string> files = {
        {"skills/core/b/SKILL.md", ""},
        {"skills/core/a/SKILL.md", ""},
        {"skills/core/grp/deep/SKILL.md", ""},
        {"skills/core/x/OLD-SKILL.md", ""},
        {"skills/SKILL.md", ""},
        {"skills/.hidden/h/SKILL.md", ""},
        {"agents/planner/AGENT.md", ""},
        {"distributions/products.yaml", "products:\n  - id: one\n"},
    };
    EmbeddedView store;
    // The callbacks for keys and file contents capture files by reference, so the map must outlive
    // the store.
    store.keys = [&] {
        std::vector<std::string> k;
        for (const auto& f : files) k.push_back(f.first);
        std::reverse(k.begin(), k.end());  // the store's own order must not matter
        return k;
    };
    // Entries are bare names, and is_dir is asked about the joined path. README.md is listed but
    // is not a directory, so one agent remains.
    store.ls = [](const std::string& dir) {
        return dir == "agents" ? std::vector<std::string>{"README.md", "planner"}
                               : std::vector<std::string>{};
    };
    store.is_dir = [](const std::string& p) { return p == "agents/planner"; };
    store.read_file = [&](const std::string& p) -> std::optional<std::string> {
        auto it = files.find(p);
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
    auto inv = load_inventory_embedded(store);
    EXPECT_EQ(inv.root, "embedded");
    EXPECT_EQ(inv.skill_count, 6);
    EXPECT_EQ(inv.domain_count, 3);
    EXPECT_EQ(inv.report,
              "\n═══ quillmesh Inventory ═══\n\nSkills: 6 across 3 domains\n\n"
              "  .hidden/ (1)\n    ✓  h\n"
              "  SKILL.md/ (1)\n"
              "  core/ (4)\n    ✓  a\n    ✓  b\n    ✓  grp\n    ✓  x\n"
              "\nAgents: 1\n  ✓  planner\n\nProducts: 1\n  ✓  one\n");
}

// Only the exact text "embedded" selects the built-in store. A path that merely ends in that word,
// here with a slash after it, is read from disk, and the single skill found proves it.
TEST(Inventory, RootTextDecidesTheKind) {
    EXPECT_EQ(load_inventory_at("embedded").root, "embedded");
    TempDir t;
    t.write("embedded/skills/core/a/SKILL.md", "");
    std::string disk = t("embedded") + "/";
    auto inv = load_inventory_at(disk);
    EXPECT_EQ(inv.root, disk);
    EXPECT_EQ(inv.skill_count, 1);
}

TEST(Inventory, RelUnder) {
    EXPECT_EQ(rel_under("/r/skills", "/r/skills/core/x/SKILL.md"), "core/x/SKILL.md");
    // A backslash after the root is accepted as a separator too.
    EXPECT_EQ(rel_under("/r/skills", "/r/skills\\core"), "core");
    // The root itself and a path that is not below it both give an empty string, so a caller
    // cannot tell the two apart.
    EXPECT_EQ(rel_under("/r/skills", "/r/skills"), "");
    EXPECT_EQ(rel_under("/r/skills", "/r"), "");
}

}  // namespace
