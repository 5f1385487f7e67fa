/*
 * Checks which source file goes to which destination for a tool, without copying anything, and how
 * the skills catalogue behind some of those lists is read. The mapping functions take a data root,
 * either the word embedded for the current store or a directory on disk, and a home path that is
 * merely put in front of the destinations. Agents may come from plugin folders and skills from the
 * catalogue, so the tests also fix which source wins and which names are refused. The last test
 * drives the catalogue loader on its own with good and broken input.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/base/store.h"
#include "core/catalog/skills_layout.h"
#include "core/install/mappings.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
namespace base = quillmesh::core::base;
using quillmesh::testing::TempDir;

namespace {

// The entry ghost has no files in the store below, so it tests that a catalogue entry without a
// source adds nothing and raises no error.
const char* kLayout = R"({"layout":"skills/<domain>/<name>/SKILL.md","skills":[
  {"id":"core/alpha","name":"alpha","domain":"core"},
  {"id":"ops/beta","name":"beta","domain":"ops"},
  {"id":"gone/ghost","name":"ghost","domain":"gone"}],"groups":{"core":["alpha"]}})";

base::EmbeddedStore sample_store() {
    return base::EmbeddedStore::owning({
        {"catalogs/skills-layout.json", kLayout},
        {"profiles/claude-code/CLAUDE.md", "claude"},
        {"profiles/claude-code/agents/old.md", "old"},
        {"profiles/cursor/rules/b.mdc", "b"},
        {"profiles/cursor/rules/a.mdc", "a"},
        {"profiles/cursor/rules/sub/c.mdc", "c"},
        {"plugins/quillmesh-core/agents/shared/AGENT.md", "core shared"},
        {"plugins/quillmesh-core/agents/zeta/AGENT.md", "zeta"},
        {"plugins/quillmesh-forge/agents/shared/AGENT.md", "forge shared"},
        {"plugins/quillmesh-forge/agents/noagent/README.md", "not an agent"},
        {"plugins/quillmesh-complete/skills/s1/SKILL.md", "s1"},
        {"skills/core/alpha/SKILL.md", "alpha"},
        {"skills/core/alpha/refs/x.md", "x"},
        {"skills/ops/beta/SKILL.md", "beta"},
    });
}

// Keeps source and destination in list order, so the comparisons below check the order of the
// mappings too.
std::vector<std::pair<std::string, std::string>> pairs(const qi::InstallMappings& ms) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : ms) out.emplace_back(m.source, m.destination);
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(Mappings, EmbeddedClaudeCodeTakesCompiledAgentsAndCatalogueSkills) {
    auto store = sample_store();
    base::ScopedEmbeddedStore scoped(store);
    auto ms = qi::install_file_mappings("claude-code", "embedded", "/h");
    ASSERT_TRUE(ms.ok()) << ms.message();
    // For shared the forge copy wins over the core one. The profile's old.md is left out when
    // compiled agents exist, and noagent and ghost give no entry. Skills lose their domain:
    // skills/ops/beta lands in skills/beta.
    EXPECT_EQ(
        pairs(*ms),
        (Pairs{
            {"embedded/profiles/claude-code/CLAUDE.md", "/h/.claude/CLAUDE.md"},
            {"embedded/plugins/quillmesh-forge/agents/shared/AGENT.md",
             "/h/.claude/agents/shared.md"},
            {"embedded/plugins/quillmesh-core/agents/zeta/AGENT.md", "/h/.claude/agents/zeta.md"},
            {"embedded/skills/core/alpha/SKILL.md", "/h/.claude/skills/alpha/SKILL.md"},
            {"embedded/skills/core/alpha/refs/x.md", "/h/.claude/skills/alpha/refs/x.md"},
            {"embedded/skills/ops/beta/SKILL.md", "/h/.claude/skills/beta/SKILL.md"},
        }));
}

TEST(Mappings, EmbeddedTreesForCursorAndMuse) {
    auto store = sample_store();
    base::ScopedEmbeddedStore scoped(store);
    auto cursor = qi::install_file_mappings("cursor", "embedded", "/h");
    ASSERT_TRUE(cursor.ok());
    // The result is sorted by path, a.mdc before b.mdc, although the store was given them the
    // other way round, and subfolders are kept.
    EXPECT_EQ(pairs(*cursor),
              (Pairs{
                  {"embedded/profiles/cursor/rules/a.mdc", "/h/.cursor/rules/a.mdc"},
                  {"embedded/profiles/cursor/rules/b.mdc", "/h/.cursor/rules/b.mdc"},
                  {"embedded/profiles/cursor/rules/sub/c.mdc", "/h/.cursor/rules/sub/c.mdc"},
              }));
    auto muse = qi::install_file_mappings("muse-code", "embedded", "/h");
    ASSERT_TRUE(muse.ok());
    // One source is mapped twice, once to the tool's own folder and once to the shared agents
    // folder, so a single skill file means two files to install.
    EXPECT_EQ(pairs(*muse), (Pairs{
                                {"embedded/plugins/quillmesh-complete/skills/s1/SKILL.md",
                                 "/h/.config/muse/skills/s1/SKILL.md"},
                                {"embedded/plugins/quillmesh-complete/skills/s1/SKILL.md",
                                 "/h/.agents/skills/s1/SKILL.md"},
                            }));
    // An unknown or empty name is no error here but an empty list, the same as for copilot. A
    // caller that must tell them apart has to check the name itself.
    for (const char* tool : {"copilot", "nonsense", ""}) {
        auto none = qi::install_file_mappings(tool, "embedded", "/h");
        ASSERT_TRUE(none.ok());
        EXPECT_TRUE(none->empty()) << tool;
    }
}

TEST(Mappings, UnsafeCatalogueNamesAreSkippedWithAWarning) {
    TempDir t;
    // The first three entries try to leave the tree through the name, the domain and an absolute
    // path. Only the fourth is usable, and the refused ones must not stop it.
    t.write("data/catalogs/skills-layout.json", R"({"skills":[
      {"name":"../escape","domain":"core"},{"name":"ok","domain":".."},
      {"name":"/abs","domain":"core"},{"name":"good","domain":"core"}]})");
    t.write("data/skills/core/good/SKILL.md", "good");
    t.write("data/escape/SKILL.md", "outside");
    std::vector<std::string> warnings;
    auto ms = qi::catalog_skill_mappings(t("data"), "/h/skills", &warnings);
    ASSERT_TRUE(ms.ok()) << ms.message();
    EXPECT_EQ(pairs(*ms),
              (Pairs{{t("data/skills/core/good/SKILL.md"), "/h/skills/good/SKILL.md"}}));
    // One warning per refused entry, in catalogue order; the wording tells a bad name from a bad
    // domain.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "  ⚠  Skipping skill with an unsafe name: ../escape");
    EXPECT_EQ(warnings[1], "  ⚠  Skipping skill domain with an unsafe name: ..");
    // A line break in a name cannot forge a line of the report.
    EXPECT_EQ(qi::unsafe_name_line("skill", "x/\n  ✓  Installed: /etc/passwd\x1b[2K"),
              "  ⚠  Skipping skill with an unsafe name: x/\\x0a  ✓  Installed: "
              "/etc/passwd\\x1b[2K");
}

TEST(Mappings, DiskRootAgentsAndPluginSources) {
    TempDir t;
    // There is no catalogue in this data root, and pi does not need one. A file lying directly in
    // agents keeps its name but goes into the skills folder.
    t.write("data/profiles/pi/agents/p.md", "p");
    auto pi = qi::install_file_mappings("pi", t("data"), "/h");
    ASSERT_TRUE(pi.ok());
    EXPECT_EQ(pairs(*pi), (Pairs{{t("data/profiles/pi/agents/p.md"), "/h/.pi/agent/skills/p.md"}}));

    // A plugins directory beside the data root counts when the root has none.
    t.write("plugins/quillmesh-agents/agents/side/AGENT.md", "side");
    // The lookup moves from data/plugins, which does not exist, to the plugins folder next to
    // data.
    auto beside = qi::compiled_agent_files(t("data"));
    EXPECT_EQ(beside,
              (qi::CompiledAgents{{"side", t("plugins/quillmesh-agents/agents/side/AGENT.md")}}));

    // The variable names the folder that holds the plugins directly, with no plugins level in
    // between. Spaces and the line break around the value must be trimmed for the path to be
    // found.
    t.write("src/quillmesh-core/agents/env/AGENT.md", "env");
    ::setenv("QUILLMESH_INSTALL_SOURCE", ("  " + t("src") + "\n").c_str(), 1);
    auto from_env = qi::compiled_agent_files(t("data"));
    ::setenv("QUILLMESH_INSTALL_SOURCE", t("missing").c_str(), 1);
    // A value naming a missing folder is passed over, and the search falls back to the same result
    // as without the variable.
    auto ignored = qi::compiled_agent_files(t("data"));
    ::unsetenv("QUILLMESH_INSTALL_SOURCE");
    // The variable replaces the folder beside the data root instead of adding to it: the agent
    // side is gone from this list.
    EXPECT_EQ(from_env, (qi::CompiledAgents{{"env", t("src/quillmesh-core/agents/env/AGENT.md")}}));
    EXPECT_EQ(ignored, beside);
}

TEST(Mappings, WindsurfDirectory) {
    TempDir t;
    // With neither folder present the .codeium path is the default. A lone .windsurf is used
    // instead, but once both exist .codeium/windsurf wins again.
    EXPECT_EQ(qi::windsurf_config_dir(t.path()), t(".codeium/windsurf"));
    quillmesh::testing::make_dirs(t(".windsurf"));
    EXPECT_EQ(qi::windsurf_config_dir(t.path()), t(".windsurf"));
    quillmesh::testing::make_dirs(t(".codeium/windsurf"));
    EXPECT_EQ(qi::windsurf_config_dir(t.path()), t(".codeium/windsurf"));
}

// The data root has a cursor rule but no catalogue. Claude-code needs the catalogue for its skills
// and passes the loader's message on unchanged, while cursor never asks for it.
TEST(Mappings, CatalogueErrorsPassThroughForClaudeAndOpencodeOnly) {
    TempDir t;
    t.write("data/profiles/cursor/rules/a.mdc", "a");
    auto claude = qi::install_file_mappings("claude-code", t("data"), "/h");
    ASSERT_FALSE(claude.ok());
    EXPECT_EQ(claude.message(),
              "skills-layout.json not found: " + t("data/catalogs/skills-layout.json"));
    EXPECT_TRUE(qi::install_file_mappings("cursor", t("data"), "/h").ok());
}

TEST(SkillsLayout, LoadsAndRefuses) {
    namespace sk = quillmesh::core::catalog;
    TempDir t;
    // Rewrites the same file for each case, so a loader that remembered an earlier result for this
    // path would fail the later checks.
    auto load = [&](const std::string& text) {
        t.write("root/catalogs/skills-layout.json", text);
        return sk::load_skills_layout(t("root"));
    };
    auto ok = load(
        R"({"skills":[{"id":"a/x","name":"x","domain":"a"},{"name":null},{"name":["x"]},{"name":"X"}]})");
    ASSERT_TRUE(ok.ok()) << ok.message();
    // All four names count as different: x, an empty one from null, the JSON text of the array,
    // and X, since case matters.
    ASSERT_EQ(ok->size(), 4u);
    EXPECT_EQ((*ok)[1].name, "");
    EXPECT_EQ((*ok)[2].name, "[\"x\"]");

    // A missing skills key means an empty catalogue, not an error.
    EXPECT_TRUE(load("{}")->empty());
    // The key appears twice, and the later null does not wipe out the one skill already read.
    EXPECT_TRUE(load(R"({"skills":[{"name":"a"}],"skills":null})")->size() == 1);

    struct Case {
        std::string text;
        std::string want;  // prefix, or a fragment after "Cannot parse"
    } fails[] = {
        {R"({"skills":[{"name":"a"},{"name":"b"},{"name":"a"},{"name":"b"}]})",
         "Duplicate skill name in skills-layout.json: a"},
        // The first repeat in document order, not the first repeated name in byte order.
        {R"({"skills":[{"name":"b"},{"name":"a"},{"name":"b"},{"name":"a"}]})",
         "Duplicate skill name in skills-layout.json: b"},
        {R"({"skills":[{"id":"1"},{"id":"2"}]})", "Duplicate skill name in skills-layout.json: "},
        {R"({"skills":[{"name":5}]})", "Data: Expected string, but got number"},
        {R"([])", "Data: Expected object, but got array"},
        {R"({"skills":{}})", "Data: Expected array, but got object"},
        {R"({"skills":[],"groups":{oops}})", "Invalid json: Syntax: "},
        {"", "Cannot parse skills-layout.json: \n1:1: Invalid json: empty string\n"},
    };
    // Messages are searched for a fragment, since parser errors carry positions and context around
    // it. Two entries without a name both read as empty, so they clash with each other and the
    // duplicate message ends right after the colon.
    for (const auto& c : fails) {
        auto r = load(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_NE(r.message().find(c.want), std::string::npos) << r.message();
    }
    // A directory under the catalogue's file name is reported as not found, as if nothing were
    // there.
    quillmesh::testing::make_dirs(t("dirroot/catalogs/skills-layout.json"));
    EXPECT_EQ(sk::load_skills_layout(t("dirroot")).message(),
              "skills-layout.json not found: " + t("dirroot/catalogs/skills-layout.json"));

    // The store has a file but no catalogue. For embedded data that is reported as a parse
    // failure, unlike the not found message for a directory on disk.
    auto empty = base::EmbeddedStore::owning({{"profiles/x", "x"}});
    base::ScopedEmbeddedStore scoped(empty);
    EXPECT_EQ(
        sk::load_skills_layout("embedded").message(),
        "Cannot parse skills-layout.json: embedded file not found: catalogs/skills-layout.json");
}
