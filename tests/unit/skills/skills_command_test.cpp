// The skills command entry: help, data-root resolution, unknown verbs and the command result.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "core/base/roots.h"
#include "core/base/store.h"
#include "core/skills/skills.h"
#include "process_guards.h"
#include "skills_fixture.h"

namespace quillmesh::core::skills {
namespace {

using base::EmbeddedStore;
using base::ScopedEmbeddedStore;
using testing::TempDir;

// A process with no data root anywhere: no overrides, private XDG dirs and working
// directory, the executable "installed" in an empty tree, and a store that is no root.
class NoDataRoot {
  public:
    // Members are initialised in the order of their declaration, whatever the order written here.
    // t_ must stay first because exe_ and cwd_ take paths from it, and broken_ must stay ahead of
    // store_, which refers to it. Destruction runs the other way, so the guards are gone before
    // the temporary directory is.
    NoDataRoot() : exe_(t_("opt/bin/quillmesh")), store_(broken_), cwd_(make(t_("cwd"))) {
        for (const char* v : {"QUILLMESH_ROOT", "AI_WORKSPACE", "USERPROFILE"}) env_.unset(v);
        env_.set("XDG_DATA_HOME", make(t_("xdg/data")));
        env_.set("XDG_CACHE_HOME", make(t_("xdg/cache")));
        env_.set("HOME", make(t_("home")));
    }

  private:
    // Returns the path it was given, so that a directory can be created inside an initialiser or
    // an argument.
    static std::string make(const std::string& dir) {
        testing::make_dirs(dir);
        return dir;
    }
    TempDir t_;
    testing::EnvGuard env_;
    base::ScopedExecutablePath exe_;
    const EmbeddedStore broken_ = EmbeddedStore::owning({{"agents/a/AGENT.md", "x"}});
    ScopedEmbeddedStore store_;
    testing::CwdGuard cwd_;
};

// An empty root leaves it to run_skills to find the data root; any other value is taken as given.
SkillsOptions options(std::string verb, std::string root = "") {
    SkillsOptions o;
    o.subcommand = std::move(verb);
    o.root = std::move(root);
    return o;
}

// A valid verb and a bogus one get the same message, which shows that the root is resolved before
// the verb is examined. "Help" and "HELP" are treated as ordinary words here.
TEST(RunSkills, NoDataRootComesBeforeTheVerb) {
    NoDataRoot world;
    for (const char* word : {"list", "Help", "HELP", "bogus"}) {
        SkillsReport r = run_skills(options(word));
        EXPECT_FALSE(r.ok) << word;
        EXPECT_EQ(r.message, "Cannot locate quillmesh directory (set QUILLMESH_ROOT)") << word;
    }
}

TEST(RunSkills, VerbsAndUnknownVerbs) {
    testing::DiskRoot root{{"core", "alpha"}};
    // "lists" is one letter away from a valid verb: verbs must match in full.
    SkillsReport unknown = run_skills(options("lists", root.path()));
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.message,
              "Unknown subcommand: lists\n  Valid subcommands: list, sync, validate");

    // An explicit root is used untested; the verb reports what is missing.
    const std::string nowhere = root.dir("no/such/dir");
    SkillsReport list = run_skills(options("list", nowhere));
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.message,
              "skills-layout.json not found: " + nowhere + "/catalogs/skills-layout.json");

    SkillsOptions filtered = options("list", root.path());
    filtered.domain = "core";
    SkillsReport listed = run_skills(filtered);
    EXPECT_TRUE(listed.ok) << listed.message;
    EXPECT_EQ(listed.count, 1);

    SkillsReport validated = run_skills(options("validate", root.path()));
    EXPECT_TRUE(validated.ok) << validated.message;
    EXPECT_EQ(validated.count, 1);

    TempDir home;
    // The home is given explicitly, so the copy lands in the temporary directory and not in the
    // home of whoever runs the test.
    SkillsOptions sync = options("sync", root.path());
    sync.tools = {"claude-code"};
    sync.home = home.path();
    SkillsReport synced = run_skills(sync);
    EXPECT_TRUE(synced.ok) << synced.message;
    EXPECT_EQ(testing::read_file(home(".claude/skills/alpha/SKILL.md")),
              testing::read_file(root.dir("skills/core/alpha/SKILL.md")));
}

// The entries are compared by index because their order is part of the result: count, errors,
// warnings.
TEST(SkillsResult, FieldsAndDataOrder) {
    CommandResult r = skills_result(true, "listing", 105, 0, 0);
    EXPECT_EQ(r.command, "skills");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "listing");
    ASSERT_EQ(r.data.size(), 3u);
    EXPECT_EQ(r.data.entries[0], (std::pair<std::string, std::string>{"count", "105"}));
    EXPECT_EQ(r.data.entries[1], (std::pair<std::string, std::string>{"errors", "0"}));
    EXPECT_EQ(r.data.entries[2], (std::pair<std::string, std::string>{"warnings", "0"}));
    EXPECT_TRUE(r.checks.empty());

    // The numbers are written out as signed 32-bit values without clamping, so a negative count
    // and both ends of the range come through intact.
    CommandResult extremes = skills_result(false, "", INT32_MIN, -1, INT32_MAX);
    EXPECT_FALSE(extremes.ok);
    EXPECT_EQ(*extremes.data.find("count"), "-2147483648");
    EXPECT_EQ(*extremes.data.find("errors"), "-1");
    EXPECT_EQ(*extremes.data.find("warnings"), "2147483647");
}

}  // namespace
}  // namespace quillmesh::core::skills
