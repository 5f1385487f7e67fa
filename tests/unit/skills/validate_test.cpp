// Skill validation: the per-directory rules, the walks on disk and in the built-in data, and
// the summary verdicts.
#include <gtest/gtest.h>

#include "core/base/store.h"
#include "core/skills/validate.h"
#include "skills_fixture.h"

namespace quillmesh::core::skills {
namespace {

using base::EmbeddedStore;
using base::ScopedEmbeddedStore;
using testing::TempDir;

// Both the disk walk and the embedded walk open their message with this text. It ends right after
// the heading's newline and summary() begins with another, so a walk that finds nothing shows one
// blank line between the two headings.
const std::string kHead = "\nValidating SKILL.md frontmatter...\n\n── skills/ ──\n";

// The count covers the skills found under skills/ and leaves out plugin copies, although errors in
// those copies still decide the verdict. The verdict ends the message, with no newline after it.
std::string summary(int count, const std::string& verdict) {
    return "\n── Summary ──\n  Skills validated: " + std::to_string(count) + "\n\n" + verdict;
}

TEST(SkillsValidate, EmptyAndMissingSkillsDirectory) {
    TempDir root;
    testing::make_dirs(root("skills"));
    // The two README files sit where the walk expects a domain directory and a skill directory.
    // Both must be passed over without adding a line or a count.
    root.write("skills/README.md", "not a domain");
    root.write("skills/core/README.md", "not a skill");
    SkillsReport empty = skills_validate(root.path());
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.count + empty.errors + empty.warnings, 0);
    EXPECT_EQ(empty.message, kHead + summary(0, "  ✓  All SKILL.md files are valid!"));

    TempDir bare;
    // A missing directory makes ok false while errors stays 0, so a caller has to test ok and not
    // the error count. The message is then this one line, without heading or summary.
    SkillsReport missing = skills_validate(bare.path());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.errors, 0);
    EXPECT_EQ(missing.message, "Skills directory not found: " + bare("skills"));

    // "embedded/" is a path like any other, not the built-in data.
    EXPECT_EQ(skills_validate("embedded/").message, "Skills directory not found: embedded/skills");
}

// Each case runs twice, from disk and from an embedded store, and both runs must give the same
// counts and the same text. A rule changed in one validator therefore has to change in the other.
TEST(ValidateSkillDir, Rules) {
    struct Case {
        const char* name;
        std::string skill_md;  // "" : no SKILL.md at all
        bool skill_json;
        int errors, warnings;
        std::vector<std::string> lines;  // with P for the display path
    };
    // The lines stand in output order. The tick comes last and appears when there are no errors,
    // even after a warning. A missing SKILL.md ends the checks, so that case reports no warning
    // although its skill.json exists; with bad fields the checks go on, giving two errors and then
    // the skill.json warning.
    const Case cases[] = {
        {"valid", testing::skill_md("alpha", "does"), false, 0, 0, {"  ✓  P/SKILL.md"}},
        {"skill.json left over",
         testing::skill_md("alpha", "does"),
         true,
         0,
         1,
         {"  ⚠  P: skill.json found — not needed, can be removed", "  ✓  P/SKILL.md"}},
        {"missing SKILL.md", "", true, 1, 0, {"  ✗  P: missing SKILL.md"}},
        {"no front matter",
         "# alpha\n",
         false,
         1,
         0,
         {"  ✗  P/SKILL.md: no YAML frontmatter found (must start with ---)"}},
        {"front matter never closed",
         "---\nname: alpha\ndescription: x\n",
         false,
         1,
         0,
         {"  ✗  P/SKILL.md: no YAML frontmatter found (must start with ---)"}},
        {"no name and no description",
         "---\ntitle: x\n---\n",
         true,
         2,
         1,
         {"  ✗  P/SKILL.md: missing required frontmatter field 'name'",
          "  ✗  P/SKILL.md: missing required frontmatter field 'description'",
          "  ⚠  P: skill.json found — not needed, can be removed"}},
        {"empty name: no mismatch warning",
         "---\nname: \"\"\ndescription: d\n---\n",
         false,
         1,
         0,
         {"  ✗  P/SKILL.md: missing required frontmatter field 'name'"}},
        {"name differs in case",
         testing::skill_md("Alpha", "does"),
         false,
         0,
         1,
         {"  ⚠  P/SKILL.md: name 'Alpha' does not match directory 'alpha'", "  ✓  P/SKILL.md"}},
    };
    for (const auto& c : cases) {
        auto expected = [&](const std::string& p) {
            std::string text;
            for (size_t i = 0; i < c.lines.size(); ++i) {
                // The line is copied because replace() changes it. Only the first 'P' is replaced,
                // so the placeholder must come before any other capital P in a line; a line
                // without one would make replace() throw std::out_of_range.
                std::string line = c.lines[i];
                line.replace(line.find('P'), 1, p);
                // Newlines go between lines and not after the last, as in the text the validators
                // return.
                text += (i ? "\n" : "") + line;
            }
            return text;
        };
        // A fresh directory for each case keeps one case's skill.json or SKILL.md from reaching
        // the next.
        TempDir root;
        // The directory is made even when no SKILL.md follows, so that case tests a missing file
        // and not a missing directory.
        testing::make_dirs(root("skills/core/alpha"));
        if (!c.skill_md.empty()) root.write("skills/core/alpha/SKILL.md", c.skill_md);
        if (c.skill_json) root.write("skills/core/alpha/skill.json", "{}");
        SkillDirCheck disk = validate_skill_dir(root("skills/core/alpha"), root.path());
        EXPECT_EQ(disk.errors, c.errors) << c.name;
        EXPECT_EQ(disk.warnings, c.warnings) << c.name;
        EXPECT_EQ(disk.text, expected("skills/core/alpha")) << c.name;

        std::vector<std::pair<std::string, std::string>> files = {{"profiles/x", "x"}};
        if (!c.skill_md.empty()) files.emplace_back("skills/core/alpha/SKILL.md", c.skill_md);
        if (c.skill_json) files.emplace_back("skills/core/alpha/skill.json", "{}");
        // A further file below the skill directory must change neither the counts nor the text.
        files.emplace_back("skills/core/alpha/references/a.md", "a");
        const EmbeddedStore store = EmbeddedStore::owning(files);
        // The embedded validator takes no store argument and reads the one installed here. The
        // scope is declared after the store, so it is destroyed first and the store outlives it.
        ScopedEmbeddedStore scope(store);
        SkillDirCheck stored = validate_skill_dir_embedded("skills/core/alpha");
        EXPECT_EQ(stored.errors, c.errors) << c.name;
        EXPECT_EQ(stored.warnings, c.warnings) << c.name;
        EXPECT_EQ(stored.text, expected("skills/core/alpha")) << c.name;
    }
}

// The display path is relative when the skill lies below the root, and the path as given when it
// does not.
TEST(ValidateSkillDir, OutsideTheRootShowsTheJoinedPath) {
    TempDir root, elsewhere;
    elsewhere.write("alpha/SKILL.md", testing::skill_md("alpha", "d"));
    EXPECT_EQ(validate_skill_dir(elsewhere("alpha"), root.path()).text,
              "  ✓  " + elsewhere("alpha") + "/SKILL.md");

    TempDir t;
    testing::make_dirs(t("alpha/SKILL.md"));  // a directory is not a SKILL.md
    EXPECT_EQ(validate_skill_dir(t("alpha"), t.path()).text, "  ✗  alpha: missing SKILL.md");
}

TEST(SkillsValidate, DiskWalkWithPluginCopies) {
    TempDir root;
    root.write("skills/core/alpha/SKILL.md", testing::skill_md("alpha", "d"));
    root.write("skills/core/alpha/skill.json", "{}");
    // On disk an empty skill directory counts as a skill and is an error; the embedded walk below
    // skips its counterpart.
    testing::make_dirs(root("skills/core/empty"));
    // A domain whose name starts with a dot is walked like the others, and its line comes before
    // those of core.
    root.write("skills/.hidden/beta/SKILL.md", testing::skill_md("beta", "d"));
    root.write("plugins/pack/skills/alpha/SKILL.md", testing::skill_md("alpha", ""));
    root.write("plugins/pack/skills/notes.md", "ignored");
    // A plugin without a skills directory adds no line.
    testing::make_dirs(root("plugins/other"));

    SkillsReport r = skills_validate(root.path());
    EXPECT_FALSE(r.ok);
    // The three are beta, alpha and empty. The plugin copy is not counted, but its missing
    // description is the second error, next to the missing SKILL.md in empty.
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.errors, 2);
    EXPECT_EQ(r.warnings, 1);
    // With errors present the verdict names them alone; the one warning shows in its own line and
    // in r.warnings.
    EXPECT_EQ(r.message,
              kHead +
                  "  ✓  skills/.hidden/beta/SKILL.md\n"
                  "  ⚠  skills/core/alpha: skill.json found — not needed, can be removed\n"
                  "  ✓  skills/core/alpha/SKILL.md\n"
                  "  ✗  skills/core/empty: missing SKILL.md\n"
                  "\n── plugins/ (bundled copies) ──\n"
                  "  ✗  plugins/pack/skills/alpha/SKILL.md: missing required frontmatter field "
                  "'description'\n" +
                  summary(3, "  ✗  2 error(s) found"));
}

TEST(SkillsValidate, WarningVerdict) {
    TempDir root;
    root.write("skills/core/alpha/SKILL.md", testing::skill_md("other", "d"));
    SkillsReport r = skills_validate(root.path());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.warnings, 1);
    // Cutting after the last newline leaves the verdict, which works because the message does not
    // end in a newline.
    EXPECT_EQ(r.message.substr(r.message.rfind('\n') + 1), "  ⚠  All valid with 1 warning(s)");
}

TEST(SkillsValidate, EmbeddedWalk) {
    // The two nofile entries show the difference between the sections: under skills/ a directory
    // without SKILL.md is skipped and not counted, under plugins/ it is reported as an error.
    const EmbeddedStore store = EmbeddedStore::owning({
        {"profiles/x", "x"},
        {"skills/core/alpha/SKILL.md", testing::skill_md("alpha", "d")},
        {"skills/core/nofile/references/a.md", "skipped without SKILL.md"},
        {"skills/core/README.md", "not a skill"},
        {"plugins/pack/skills/alpha/SKILL.md", testing::skill_md("alpha", "d")},
        {"plugins/pack/skills/nofile/references/a.md", "reported as missing"},
    });
    ScopedEmbeddedStore scope(store);
    SkillsReport r = skills_validate("embedded");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.message, kHead +
                             "  ✓  skills/core/alpha/SKILL.md\n"
                             "\n── plugins/ (bundled copies) ──\n"
                             "  ✓  plugins/pack/skills/alpha/SKILL.md\n"
                             "  ✗  plugins/pack/skills/nofile: missing SKILL.md\n" +
                             summary(1, "  ✗  1 error(s) found"));

    const EmbeddedStore bare = EmbeddedStore::owning({{"profiles/x", "x"}});
    ScopedEmbeddedStore no_skills(bare);
    SkillsReport none = skills_validate("embedded");
    // Built-in data without any skills is a valid empty result, unlike a missing skills directory
    // on disk.
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.message, kHead + summary(0, "  ✓  All SKILL.md files are valid!"));
}

// The shipped skills all carry valid front matter.
TEST(SkillsValidate, BuiltInDataIsValid) {
    // No store is installed in this test, so the walk reads the data built into the program.
    SkillsReport r = skills_validate("embedded");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.warnings, 0) << r.message;
    // This number has to change whenever a shipped skill is added or removed. Plugin copies do not
    // affect it.
    EXPECT_EQ(r.count, 105);

    // Walking the source tree must find as many skills as the built-in data, so a skill present in
    // just one of them shows up here.
    SkillsReport checkout = skills_validate(QUILLMESH_SOURCE_DIR);
    EXPECT_EQ(checkout.count, r.count);
    EXPECT_EQ(checkout.errors, 0);
}

}  // namespace
}  // namespace quillmesh::core::skills
