// The skill listing: groups from the catalogue, marks, descriptions, the domain filter and
// the totals.
#include <gtest/gtest.h>

#include <set>

#include "core/base/store.h"
#include "core/skills/listing.h"
#include "skills_fixture.h"

namespace quillmesh::core::skills {
namespace {

using base::EmbeddedStore;
using base::ScopedEmbeddedStore;
using testing::DiskRoot;
using testing::TempDir;

// Fills a name up to the 40 columns of the listing, so "alpha" gets 35 blanks. The size test is
// needed because 40 - name.size() is unsigned and would wrap to a huge count for a longer name.
std::string pad(const std::string& name) {
    return name + std::string(name.size() < 40 ? 40 - name.size() : 0, ' ');
}

// The skills are given out of order on purpose of the comparison: the text must come back sorted
// by domain and then by name. The entry "gone" stays in the catalogue without its file, so it gets
// the cross and no description.
TEST(SkillsList, DiskRootWholeText) {
    DiskRoot root{{"quality", "review"}, {"core", "beta"}, {"core", "alpha"}, {"core", "gone"}};
    // The file has to go before its directory, because std::remove deletes a directory only when
    // it is empty.
    std::remove(root.dir("skills/core/gone/SKILL.md").c_str());
    std::remove(root.dir("skills/core/gone").c_str());
    SkillsReport r = skills_list(root.path(), "");
    ASSERT_TRUE(r.ok) << r.message;
    // The count covers catalogue entries, so the missing skill is part of the 4.
    EXPECT_EQ(r.count, 4);
    EXPECT_EQ(r.message,
              "\nAvailable skills\n\n"
              "── core ──\n"
              "  ✓  " +
                  pad("alpha") +
                  "  — alpha does things\n"
                  "  ✓  " +
                  pad("beta") +
                  "  — beta does things\n"
                  "  ✗  " +
                  pad("gone") +
                  "\n"
                  "\n"
                  "── quality ──\n"
                  "  ✓  " +
                  pad("review") +
                  "  — review does things\n"
                  "\n"
                  "Total: 4 skill(s) across 2 domain(s)\n");
}

// The filter chooses which groups are printed and nothing else: with one skill in each of two
// domains, the count and the total line still say 2 when only "quality" is shown.
TEST(SkillsList, DomainFilterKeepsTotals) {
    DiskRoot root{{"quality", "review"}, {"core", "alpha"}};
    SkillsReport only = skills_list(root.path(), "quality");
    ASSERT_TRUE(only.ok);
    EXPECT_EQ(only.count, 2);
    EXPECT_EQ(only.message.find("── core ──"), std::string::npos);
    EXPECT_NE(only.message.find("── quality ──"), std::string::npos);
    EXPECT_NE(only.message.find("Total: 2 skill(s) across 2 domain(s)\n"), std::string::npos);

    // Domains are matched with their case, so "Quality" is unknown although "quality" exists. The
    // message offers the known domains in sorted order, not in the order of the catalogue.
    SkillsReport unknown = skills_list(root.path(), "Quality");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.count, 0);
    EXPECT_EQ(unknown.message, "Unknown domain: Quality  (available: core, quality)");
}

TEST(SkillsList, EmptyCatalogue) {
    TempDir root;
    // A catalogue without a "skills" key is read as an empty one and is not an error.
    root.write("catalogs/skills-layout.json", "{}");
    SkillsReport all = skills_list(root.path(), "");
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(all.count, 0);
    EXPECT_EQ(all.message, "\nAvailable skills\n\nTotal: 0 skill(s) across 0 domain(s)\n");
    // With no domains at all, any filter is unknown and the list of available ones is blank.
    EXPECT_EQ(skills_list(root.path(), "x").message, "Unknown domain: x  (available: )");
}

// Names must be unique across the whole catalogue: the two entries differ in domain and are still
// refused. The listing hands on the catalogue's message unchanged, with no heading before it.
TEST(SkillsList, CatalogueErrorsPassThrough) {
    TempDir root;
    root.write("catalogs/skills-layout.json",
               R"({"skills":[{"name":"a","domain":"x"},{"name":"a","domain":"y"}]})");
    SkillsReport r = skills_list(root.path(), "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Duplicate skill name in skills-layout.json: a");
}

// An entry without a domain takes the part of its id before the first slash or backslash, or the
// whole id if there is none: "quality/deslop" gives quality, "misc" gives misc, and the JSON text
// core\\y is the id core\y and gives core. An empty id and "/lead" yield no domain, and those
// entries are dropped. Of six entries four remain, in three domains.
TEST(SkillsList, DomainFallsBackOnTheId) {
    TempDir root;
    root.write("catalogs/skills-layout.json",
               R"({"skills":[{"id":"quality/deslop","name":"deslop"},{"id":"misc","name":"m"},)"
               R"({"id":"","name":"nothing"},{"id":"/lead","name":"lead"},)"
               R"({"id":"core/x","name":"x","domain":"core"},{"id":"core\\y","name":"y"}]})");
    SkillsReport r = skills_list(root.path(), "");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.count, 4);
    // No SKILL.md is written in this root, so each listed entry carries the cross and ends after
    // its padding.
    EXPECT_NE(r.message.find("── quality ──\n  ✗  " + pad("deslop") + "\n"), std::string::npos);
    EXPECT_NE(r.message.find("── misc ──\n  ✗  " + pad("m") + "\n"), std::string::npos);
    EXPECT_NE(r.message.find("── core ──\n  ✗  " + pad("x") + "\n  ✗  " + pad("y") + "\n"),
              std::string::npos);
    EXPECT_EQ(r.message.find("nothing"), std::string::npos);
    EXPECT_EQ(r.message.find("lead"), std::string::npos);
    EXPECT_NE(r.message.find("Total: 4 skill(s) across 3 domain(s)"), std::string::npos);
}

// Covers the edges of the line layout: a name of exactly 40 characters gets no padding, and a
// description of 200 characters is cut to 120 with no ellipsis.
TEST(SkillsList, NameWidthAndDescriptionCut) {
    const std::string long_name(40, 'n');
    DiskRoot root{{"core", long_name}, {"core", "quiet"}, {"core", "wordy"}};
    // This replaces the file that DiskRoot wrote. Without a description the dash is left out too,
    // but the padding after the name stays.
    root.dir.write("skills/core/quiet/SKILL.md", "---\nname: quiet\n---\n");
    root.dir.write("skills/core/wordy/SKILL.md",
                   "---\nname: wordy\ndescription: " + std::string(200, 'd') + "\n---\n");
    SkillsReport r = skills_list(root.path(), "");
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.message.find("  ✓  " + long_name + "  — " + long_name + " does things\n"),
              std::string::npos);
    EXPECT_NE(r.message.find("  ✓  " + pad("quiet") + "\n"), std::string::npos);
    EXPECT_NE(r.message.find("  ✓  " + pad("wordy") + "  — " + std::string(120, 'd') + "\n"),
              std::string::npos);
}

TEST(SkillsList, CatalogueNamesNeverLeaveTheRoot) {
    TempDir outside;
    outside.write("skills/core/escape/SKILL.md", testing::skill_md("escape", "outside"));
    TempDir root;
    root.write("catalogs/skills-layout.json", R"({"skills":[{"name":"../../)" +
                                                  outside.path().substr(1) +
                                                  R"(/skills/core/escape","domain":"core"}]})");
    SkillsReport r = skills_list(root.path(), "");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_NE(r.message.find("  ✗  "), std::string::npos);
    EXPECT_EQ(r.message.find("outside"), std::string::npos);
}

TEST(SkillsList, EmbeddedRoot) {
    // The catalogue names b before a and the store holds a file for a only, so this checks sorting
    // and the presence mark against stored keys instead of the disk.
    const EmbeddedStore store = EmbeddedStore::owning({
        {"catalogs/skills-layout.json", testing::layout_json({{"ops", "b"}, {"ops", "a"}})},
        {"skills/ops/a/SKILL.md", testing::skill_md("a", "first")},
        {"profiles/x", "x"},
    });
    // Declared after the store, so it is destroyed first and the substitution ends while the store
    // still exists.
    ScopedEmbeddedStore scope(store);
    SkillsReport r = skills_list("embedded", "");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "\nAvailable skills\n\n── ops ──\n  ✓  " + pad("a") + "  — first\n  ✗  " +
                             pad("b") + "\n\nTotal: 2 skill(s) across 1 domain(s)\n");
}

// The shipped data: every skill of the built-in tree listed and present. The catalogue is
// derived here from the stored skills when the build carries none yet.
TEST(SkillsList, BuiltInSkills) {
    // The built-in files are copied into strings of their own here, and the skills found among
    // them are collected as domain and name pairs to compare with the report.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> skills;
    std::set<std::string> domains;
    for (const auto& f : base::embedded_store().files()) {
        std::string key(f.key);
        files.emplace_back(key, std::string(f.text));
        // "/SKILL.md" has 9 characters; the size test keeps key.size() - 9 from wrapping on a
        // shorter key, for which substr would throw.
        if (key.rfind("skills/", 0) != 0 || key.size() < 9 ||
            key.substr(key.size() - 9) != "/SKILL.md")
            continue;
        // Cuts the 7 characters of "skills/" and the 9 of "/SKILL.md":
        // "skills/core/assistant/SKILL.md" has 30, and the 14 that remain are "core/assistant".
        std::string rest = key.substr(7, key.size() - 16);
        size_t slash = rest.find('/');
        // Exactly one slash must remain, for domain and name. "skills/SKILL.md" also ends up here:
        // 15 - 16 wraps to a huge length, substr stops at the end of the key, and "SKILL.md" has
        // no slash.
        if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) continue;
        skills.emplace_back(rest.substr(0, slash), rest.substr(slash + 1));
        domains.insert(rest.substr(0, slash));
    }
    // Has to happen before files is moved into the store below.
    if (!base::embedded_is_file("catalogs/skills-layout.json"))
        files.emplace_back("catalogs/skills-layout.json", testing::layout_json(skills));
    const EmbeddedStore store = EmbeddedStore::owning(std::move(files));
    ScopedEmbeddedStore scope(store);

    SkillsReport r = skills_list("embedded", "");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.count, static_cast<int>(skills.size()));
    EXPECT_EQ(r.message.find("  ✗  "), std::string::npos);
    EXPECT_NE(r.message.find("Total: " + std::to_string(skills.size()) + " skill(s) across " +
                             std::to_string(domains.size()) + " domain(s)\n"),
              std::string::npos);
    // The checks above compare two counts taken from the same data and would also hold for an
    // empty tree. These fixed numbers rule that out, and they must be updated whenever a built-in
    // skill or domain is added or removed.
    EXPECT_EQ(skills.size(), 105u);
    EXPECT_EQ(domains.size(), 14u);
}

TEST(SkillDescription, PathForms) {
    const std::string assistant = skill_description("embedded/skills/core/assistant/SKILL.md");
    // The next lines compare other path forms with this text, so an empty one would let failed
    // lookups pass as equal.
    ASSERT_FALSE(assistant.empty());
    EXPECT_LE(assistant.size(), 120u);
    EXPECT_EQ(skill_description("embedded\\skills\\core\\assistant\\SKILL.md"), assistant);
    // A path that does not exist on disk is still answered from the built-in data by its skills/
    // part. The drive path below, with backslashes, gets no such fallback and gives an empty text.
    EXPECT_EQ(skill_description("/no/such/checkout/skills/core/assistant/SKILL.md"), assistant);
    EXPECT_EQ(skill_description("C:\\work\\skills\\core\\assistant\\SKILL.md"), "");
    EXPECT_EQ(skill_description("/no/such/file"), "");

    TempDir t;
    EXPECT_EQ(skill_description(t.write("a/SKILL.md", "no front matter\n")), "");
    EXPECT_EQ(skill_description(t.write("b/SKILL.md", "---\ndescription: 'quoted'\n---\n")),
              "quoted");
}

}  // namespace
}  // namespace quillmesh::core::skills
