// Skill sync: the copy into tool directories, the Cursor index, unknown tools, the built-in
// data as source, and files of the user's that stand in the way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/store.h"
#include "core/skills/sync.h"
#include "failing_disk.h"
#include "platform/json/json_value.h"
#include "skills_fixture.h"

namespace quillmesh::core::skills {
namespace {

using base::EmbeddedStore;
using base::ScopedEmbeddedStore;
using testing::DiskRoot;
using testing::read_file;
using testing::TempDir;

// An empty tool list stands for claude-code, cursor and opencode. The second run on the same home
// shows which of them do work again when nothing has changed.
TEST(SkillsSync, DefaultToolsThenUpToDate) {
    DiskRoot root{{"a", "x"}, {"b", "y"}};
    TempDir home;
    const std::string claude = home(".claude/skills");
    const std::string opencode = home(".config/opencode/skills");
    const std::string index = home(".cursor/skills-index.json");

    SkillsReport first = skills_sync({}, home.path(), root.path());
    EXPECT_TRUE(first.ok);
    // Two copies for claude-code, two index entries for cursor and two copies for opencode make 6.
    EXPECT_EQ(first.count, 6);
    EXPECT_EQ(first.message,
              "\nSyncing skills...\n\n"
              "── claude-code ──\n"
              "  ✓  x: synced → " +
                  claude +
                  "/x/SKILL.md\n"
                  "  ✓  y: synced → " +
                  claude +
                  "/y/SKILL.md\n"
                  "\n"
                  "── cursor ──\n"
                  "  ✓  cursor: skills-index written → " +
                  index +
                  " (2 skills)\n"
                  "\n"
                  "── opencode ──\n"
                  "  ✓  x: synced → " +
                  opencode +
                  "/x/SKILL.md\n"
                  "  ✓  y: synced → " +
                  opencode + "/y/SKILL.md\n");
    EXPECT_EQ(read_file(opencode + "/y/SKILL.md"), read_file(root.dir("skills/b/y/SKILL.md")));

    SkillsReport second = skills_sync({}, home.path(), root.path());
    EXPECT_TRUE(second.ok);
    // Copies that are up to date are not counted, but the Cursor index is written on every run and
    // its two entries are, so 0 + 2 + 0 gives 2.
    EXPECT_EQ(second.count, 2);
    EXPECT_EQ(second.message,
              "\nSyncing skills...\n\n"
              "── claude-code ──\n"
              "  -  x: already up to date\n"
              "  -  y: already up to date\n"
              "\n"
              "── cursor ──\n"
              "  ✓  cursor: skills-index written → " +
                  index +
                  " (2 skills)\n"
                  "\n"
                  "── opencode ──\n"
                  "  -  x: already up to date\n"
                  "  -  y: already up to date\n");
}

// An unknown tool makes the whole result a failure without stopping the valid ones: the skill is
// copied and counted, and the warning follows after the last group.
TEST(SkillsSync, UnknownToolStillSyncsTheOthers) {
    DiskRoot root{{"a", "x"}};
    TempDir home;
    SkillsReport r = skills_sync({"claude-code", "foo"}, home.path(), root.path());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.message, "\nSyncing skills...\n\n── claude-code ──\n  ✓  x: synced → " +
                             home(".claude/skills/x/SKILL.md") +
                             "\n\n  ⚠  Unknown tool: foo  (valid: claude-code, cursor, opencode)");
    EXPECT_TRUE(testing::path_exists(home(".claude/skills/x/SKILL.md")));
}

// The home is checked before any tool is handled, so the message is the bare error without the
// "Syncing skills" heading.
TEST(SkillsSync, NoHomeWritesNothing) {
    DiskRoot root{{"a", "x"}};
    SkillsReport r = skills_sync({}, "", root.path());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Cannot determine the home directory (set HOME)");
}

// The copy drops the domain from the target path, so both x skills go to the same file. They are
// handled in domain order, "one" before "two", and the later one stays. Names that begin with a
// dot are skipped at both levels, as a domain and as a skill.
TEST(SyncSkillsCopy, SameNameInTwoDomainsAndHiddenDirectories) {
    TempDir root;
    root.write("skills/one/x/SKILL.md", "one");
    root.write("skills/two/x/SKILL.md", "two");
    root.write("skills/.hidden/z/SKILL.md", "hidden");
    root.write("skills/core/.git/SKILL.md", "hidden");
    TempDir dest;
    SkillSyncResult first = sync_skills_copy(root.path(), dest.path());
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.count, 2);
    EXPECT_EQ(first.lines, (std::vector<std::string>{"  ✓  x: synced → " + dest("x/SKILL.md"),
                                                     "  ✓  x: synced → " + dest("x/SKILL.md")}));
    EXPECT_EQ(read_file(dest("x/SKILL.md")), "two");
    EXPECT_FALSE(testing::path_exists(dest("z")));
    EXPECT_FALSE(testing::path_exists(dest(".git")));
    // The sync wrote both versions itself, so neither run keeps a backup.
    SkillSyncResult again = sync_skills_copy(root.path(), dest.path());
    // The first run left "two" in place, so "one" differs and is written, and then "two" differs
    // from that and is written again. The count is therefore 2 on every run and never settles to
    // up to date.
    EXPECT_EQ(again.count, 2);
    EXPECT_FALSE(testing::path_exists(dest("x/SKILL.md.bak")));
}

TEST(SyncSkillsCopy, MissingSourceAndUnreadableTargets) {
    TempDir dest;
    // The message names the skills directory that was looked for, not the root that was passed in.
    SkillSyncResult none = sync_skills_copy(dest("nowhere"), dest.path());
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.lines, (std::vector<std::string>{"  ✗  Skills directory not found: " +
                                                    dest("nowhere/skills")}));

    // An empty source against a target that cannot be read compares as equal.
    TempDir root;
    root.write("skills/a/empty/SKILL.md", "");
    testing::make_dirs(dest("empty"));
    // A FIFO is unreadable as a file for every user, while permission bits would not stop root. A
    // plain blocking open for reading would wait here for a writer, so the target must not be read
    // that way.
    ASSERT_EQ(::mkfifo(dest("empty/SKILL.md").c_str(), 0644), 0);
    SkillSyncResult r = sync_skills_copy(root.path(), dest.path());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"  -  empty: already up to date"}));

    // A directory where the file belongs is a failure of that skill only.
    root.write("skills/a/blocked/SKILL.md", "b");
    root.write("skills/a/fine/SKILL.md", "f");
    // A file cannot be renamed over a directory, so the last step of writing this skill fails.
    testing::make_dirs(dest("blocked/SKILL.md"));
    SkillSyncResult blocked = sync_skills_copy(root.path(), dest.path());
    EXPECT_FALSE(blocked.ok);
    // Of the three skills "blocked" fails, "empty" is already up to date and "fine" is copied,
    // which leaves a count of 1. The lines are in name order, so the failure is the first.
    EXPECT_EQ(blocked.count, 1);
    // rfind with position 0 tests for a prefix; the system's own error text follows it and is not
    // compared.
    EXPECT_EQ(blocked.lines.at(0).rfind("  ✗  blocked: rename failed: ", 0), 0u)
        << blocked.lines.at(0);
    EXPECT_EQ(read_file(dest("fine/SKILL.md")), "f");
}

// Only the SKILL.md directly inside a skill's directory is copied, so the notes under references
// stay behind. The dot rule holds for stored keys as it does for directories on disk.
TEST(SyncSkillsCopy, BuiltInDataIsTheSource) {
    const EmbeddedStore store = EmbeddedStore::owning({
        {"skills/core/alpha/SKILL.md", "alpha"},
        {"skills/core/alpha/references/notes.md", "not copied"},
        {"skills/ops/beta/SKILL.md", "beta"},
        {"skills/ops/.draft/SKILL.md", "hidden"},
        {"profiles/x", "x"},
    });
    ScopedEmbeddedStore scope(store);
    TempDir dest;
    SkillSyncResult r = sync_skills_copy("embedded", dest.path());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"  ✓  alpha: synced → " + dest("alpha/SKILL.md"),
                                                 "  ✓  beta: synced → " + dest("beta/SKILL.md")}));
    EXPECT_EQ(read_file(dest("beta/SKILL.md")), "beta");
    EXPECT_FALSE(testing::path_exists(dest("alpha/references")));
    EXPECT_FALSE(testing::path_exists(dest(".draft")));

    const EmbeddedStore empty = EmbeddedStore::owning({{"profiles/x", "x"}});
    // This scope is opened inside the first one and takes its place. A store has no directories of
    // its own, so having no key under skills/ counts as the skills directory being absent.
    ScopedEmbeddedStore no_skills(empty);
    SkillSyncResult missing = sync_skills_copy("embedded", dest.path());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.lines,
              (std::vector<std::string>{"  ✗  Skills directory not found: embedded/skills"}));
}

// Follows one target through three syncs: a file the sync never wrote, its own untouched copy, and
// its own copy after an edit. The first and the last are saved before they are replaced, the
// second is not.
TEST(SyncSkillsCopy, TheUsersOwnFileIsSavedFirst) {
    TempDir root;
    root.write("skills/core/alpha/SKILL.md", "v1");
    TempDir dest;
    dest.write("alpha/SKILL.md", "mine");
    // With .bak already taken, the next backup gets the number 2, so an older backup is never
    // overwritten.
    dest.write("alpha/SKILL.md.bak", "older backup");

    SkillSyncResult r = sync_skills_copy(root.path(), dest.path());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"  ✓  alpha: synced → " + dest("alpha/SKILL.md") +
                                                 " (previous file saved as " +
                                                 dest("alpha/SKILL.md.bak.2") + ")"}));
    EXPECT_EQ(read_file(dest("alpha/SKILL.md")), "v1");
    EXPECT_EQ(read_file(dest("alpha/SKILL.md.bak.2")), "mine");
    EXPECT_EQ(read_file(dest("alpha/SKILL.md.bak")), "older backup");

    // The sync's own copy, unchanged since, is simply replaced by a newer source.
    root.write("skills/core/alpha/SKILL.md", "v2");
    r = sync_skills_copy(root.path(), dest.path());
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"  ✓  alpha: synced → " + dest("alpha/SKILL.md")}));
    EXPECT_FALSE(testing::path_exists(dest("alpha/SKILL.md.bak.3")));

    // An edit of the user's to that copy is kept too.
    dest.write("alpha/SKILL.md", "v2 with my notes");
    root.write("skills/core/alpha/SKILL.md", "v3");
    // The target no longer matches what the sync recorded for it, so it counts as the user's. The
    // names .bak and .bak.2 are in use, which makes this one .bak.3.
    r = sync_skills_copy(root.path(), dest.path());
    EXPECT_EQ(read_file(dest("alpha/SKILL.md.bak.3")), "v2 with my notes");
    EXPECT_EQ(read_file(dest("alpha/SKILL.md")), "v3");

    // The sync can tell its own copies from the user's by a record kept in the destination: a JSON
    // object whose "skills" member maps each skill name to a digest of 64 characters.
    auto record = platform::json::parse(read_file(dest(sync_record_name)));
    ASSERT_TRUE(record);
    // The first lookup is tested before the second goes through it, so a record without "skills"
    // fails the assertion below instead of crashing the test.
    const auto* digest = record->find("skills") ? record->find("skills")->find("alpha") : nullptr;
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->text.size(), 64u);
}

// Three shapes are covered: a linked SKILL.md, a linked skill directory, and a link whose target
// already has the right content. The first two are reported and left alone, the third is simply up
// to date, so content is compared before the link matters.
TEST(SyncSkillsCopy, SymbolicLinksInTheWayAreKept) {
    TempDir root;
    root.write("skills/core/linked/SKILL.md", "new");
    root.write("skills/core/dirlink/SKILL.md", "new");
    root.write("skills/core/same/SKILL.md", "same");
    TempDir elsewhere;
    const std::string theirs = elsewhere.write("theirs.md", "theirs");
    elsewhere.write("repo/SKILL.md", "repo copy");
    elsewhere.write("same.md", "same");
    TempDir dest;
    testing::make_dirs(dest("linked"));
    testing::make_dirs(dest("same"));
    ASSERT_EQ(::symlink(theirs.c_str(), dest("linked/SKILL.md").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere("repo").c_str(), dest("dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere("same.md").c_str(), dest("same/SKILL.md").c_str()), 0);

    SkillSyncResult r = sync_skills_copy(root.path(), dest.path());
    // A link in the way is a warning and not a failure: the result stays ok, and nothing is
    // counted because nothing was written.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"  ⚠  dirlink: " + dest("dirlink/SKILL.md") +
                                            " goes through a symbolic link; left unchanged",
                                        "  ⚠  linked: " + dest("linked/SKILL.md") +
                                            " goes through a symbolic link; left unchanged",
                                        "  -  same: already up to date"}));
    EXPECT_EQ(read_file(theirs), "theirs");
    EXPECT_EQ(read_file(elsewhere("repo/SKILL.md")), "repo copy");
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. Had the sync put a regular file
    // in its place, theirs.md would still be unchanged and the content check above would not
    // notice.
    ASSERT_EQ(::lstat(dest("linked/SKILL.md").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(SyncSkillsCopy, FailedWriteRestoresTheUsersFile) {
    TempDir root;
    root.write("skills/core/alpha/SKILL.md", "ours");
    TempDir dest;
    dest.write("alpha/SKILL.md", "mine");
    // Every rename fails: the write of a skill fails after the user's file was moved.
    testing::FailingDisk disk;
    // Returning false makes the operation fail, so renames are refused and all other disk
    // operations go through.
    disk.before = [](testing::FailingDisk::Op op, const std::string&, const std::string&) {
        return op != testing::FailingDisk::Op::rename;
    };
    base::FsService fs;
    // Only the address is stored, so disk must outlive each call that uses fs.
    fs.disk = &disk;
    SkillSyncResult r = sync_skills_copy(root.path(), dest.path(), fs);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.count, 0);
    // Stops the test before lines[0] is read from an empty vector.
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0].rfind("  ✗  alpha: rename failed: ", 0), 0u) << r.lines[0];
    // After the failure the target must hold the user's text under its own name again, and no
    // backup may be left, since nothing was replaced.
    EXPECT_EQ(read_file(dest("alpha/SKILL.md")), "mine");
    EXPECT_FALSE(testing::path_exists(dest("alpha/SKILL.md.bak")));
}

TEST(CursorIndex, EntriesAndEscaping) {
    TempDir root;
    root.write("skills/core/alpha/SKILL.md",
               "---\nname: alpha\ndescription: Café \"quoted\" 😀\n---\n");
    // An entry without a group still finds its SKILL.md at skills/<name>/.
    root.write("skills/orphan/SKILL.md", testing::skill_md("orphan", "stray"));
    // The second entry has no domain and takes "misc" from its id; it has no SKILL.md either and
    // is kept with an empty description. The third has neither id nor domain and is kept with an
    // empty group, so all three are counted.
    root.write("catalogs/skills-layout.json",
               R"({"skills":[{"id":"core/alpha","name":"alpha","domain":"core"},)"
               R"({"id":"misc/q\"uote","name":"q\"uote"},{"name":"orphan"}]})");
    std::int32_t entries = 0;
    auto text = cursor_skills_index(root.path(), &entries);
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(entries, 3);
    const std::string r = root.path();
    EXPECT_EQ(*text,
              "{\"skills\":["
              "{\"name\":\"alpha\",\"group\":\"core\",\"description\":"
              "\"Caf\\u00e9 \\\"quoted\\\" \\uD83D\\ude00\",\"path\":\"" +
                  r +
                  "/skills/core/alpha\"},"
                  "{\"name\":\"q\\\"uote\",\"group\":\"misc\",\"description\":\"\",\"path\":\"" +
                  r +
                  "/skills/misc/q\\\"uote\"},"
                  "{\"name\":\"orphan\",\"group\":\"\",\"description\":\"stray\",\"path\":\"" +
                  r + "/skills/orphan\"}]}\n");
    // Parsing the text as well shows that the quotes inside the name and the path are escaped into
    // valid JSON.
    EXPECT_TRUE(platform::json::parse(*text));
}

// The index is built from the catalogue and not from the directories, so a SKILL.md on disk does
// not help when the catalogue is missing. The error appears under the tool's heading, and no index
// file is left behind.
TEST(CursorIndex, CatalogueFailureWritesNothing) {
    TempDir root;
    root.write("skills/core/alpha/SKILL.md", "x");
    TempDir home;
    SkillsReport r = skills_sync({"cursor"}, home.path(), root.path());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "\nSyncing skills...\n\n── cursor ──\n  ✗  skills-layout.json not found: " +
                  root("catalogs/skills-layout.json") + "\n");
    EXPECT_FALSE(testing::path_exists(home(".cursor/skills-index.json")));
}

TEST(CursorIndex, BuiltInPaths) {
    const EmbeddedStore store = EmbeddedStore::owning({
        {"catalogs/skills-layout.json", testing::layout_json({{"core", "alpha"}})},
        {"skills/core/alpha/SKILL.md", testing::skill_md("alpha", "built in")},
        {"profiles/x", "x"},
    });
    ScopedEmbeddedStore scope(store);
    // The entry count is optional and is left out here. For built-in data the paths keep the
    // "embedded" prefix in place of a directory on disk.
    auto text = cursor_skills_index("embedded");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\"skills\":[{\"name\":\"alpha\",\"group\":\"core\",\"description\":\"built in\","
              "\"path\":\"embedded/skills/core/alpha\"}]}\n");
}

}  // namespace
}  // namespace quillmesh::core::skills

namespace quillmesh::core::skills {
namespace {

// Skill names come from directories and tool names from the caller, and both end up in the report.
// A newline is shown as \x0a and a carriage return as \x0d; printed raw, the newline would put "✓
// forged" on a line of its own that looks like a second synced skill. The bytes of the check mark
// itself are not control bytes and stay as they are.
TEST(SkillsSync, NamesHaveTheirControlBytesEscaped) {
    DiskRoot root{{"a", "x\n  ✓  forged"}};
    TempDir home;
    SkillsReport r = skills_sync({"claude-code", "foo\rbar"}, home.path(), root.path());
    EXPECT_EQ(r.message,
              "\nSyncing skills...\n\n── claude-code ──\n  ✓  x\\x0a  ✓  forged: synced → " +
                  home(".claude/skills/x\\x0a  ✓  forged/SKILL.md") +
                  "\n\n  ⚠  Unknown tool: foo\\x0dbar  (valid: claude-code, cursor, opencode)");
}

}  // namespace
}  // namespace quillmesh::core::skills
