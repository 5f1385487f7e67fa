// `workspace sync`: loop escalations filed as dated open items in the pending todo list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/workspace/scaffold_texts.h"
#include "core/workspace/text_fields.h"
#include "workspace_fixture.h"

namespace quillmesh::core::workspace {
namespace {

// Feeds small loop reports to `sync` and checks which lines become items, how they are cleaned and
// where they land in the pending list. The first tests cover selection, ordering and repeated
// runs; the later ones put a directory, a FIFO or a link in the list's place and check that it
// survives. Expected items are built from this prefix plus the loop's directory name, a closing
// bracket and the cleaned text. No test sets a date, so the prefix holds only while runs through
// the fixture report that day.
const std::string kItem = "- [ ] 2025-03-04 - [loop:";

TEST(Sync, WhichLinesAreFiledAndHowTheyAreCleaned) {
    struct Case {
        const char* line;
        const char* filed;  // "" for none
    } cases[] = {
        {"## Escalation: token budget exceeded", "Escalation: token budget exceeded"},
        {"ESCALATION needed here", "ESCALATION needed here"},
        {"  - Action Required: rotate keys", "Action Required: rotate keys"},
        {"> - TODO: quoted item", "- TODO: quoted item"},
        {"- > follow-up: after the quote", "follow-up: after the quote"},
        {"escalations: []", "escalations: []"},
        {"TODO: fix", ""},
        {"TODO: fixx", "TODO: fixx"},
        {"todo without colon here", ""},
        {"follow up: no hyphen", ""},
        {"## escalate", ""},
    };
    for (const auto& c : cases) {
        // A new workspace per case keeps items filed earlier out of the message and the list.
        Workspace w;
        w.write("loops/n/report.md", std::string(c.line) + "\n");
        auto r = w.run("sync");
        EXPECT_TRUE(r.ok);
        if (*c.filed == 0) {
            EXPECT_EQ(r.message, "No escalations found in loop reports.") << c.line;
            // With nothing to file, the list must stay byte for byte as the scaffold wrote it.
            EXPECT_EQ(w.read("knowledge/todos/pending.md"), workspace_todos_pending);
        } else {
            EXPECT_EQ(r.message, "Synced 1 escalation(s) into knowledge/todos/pending.md\n  " +
                                     kItem + "n] " + c.filed)
                << c.line;
        }
    }
}

TEST(Sync, FirstRunRerunAndPlacement) {
    Workspace w;
    w.write("loops/b/report.md", "x\n## Escalation: token budget exceeded\n");
    // The repeated line is filed once, but the escalation shared by loops a and b is filed for
    // both, because the loop name is part of the item.
    w.write("loops/b/STATE.md", "TODO: same line twice\nTODO: same line twice\n");
    w.write("loops/a/request.md", "Follow-up: check the nightly run\n");
    w.write("loops/a/report.md", "## Escalation: token budget exceeded\n");
    w.write("loops/file", "TODO: not a loop directory\n");
    auto r = w.run("sync");
    const std::string a1 = kItem + "a] Escalation: token budget exceeded";
    const std::string a2 = kItem + "a] Follow-up: check the nightly run";
    const std::string b1 = kItem + "b] Escalation: token budget exceeded";
    const std::string b2 = kItem + "b] TODO: same line twice";
    // Loop a comes first although b was written first. Within b, report.md precedes STATE.md,
    // which plain byte order would reverse.
    EXPECT_EQ(r.message, "Synced 4 escalation(s) into knowledge/todos/pending.md\n  " + a1 +
                             "\n  " + a2 + "\n  " + b1 + "\n  " + b2);
    EXPECT_EQ(data_of(r), "subcommand=sync;added=4;");
    EXPECT_EQ(w.read("knowledge/todos/pending.md"),
              "# Pending Todos\n\n<!-- Add pending items with date added -->\n" + a1 + "\n" + a2 +
                  "\n" + b1 + "\n" + b2 +
                  "\n<!-- quillmesh memory add --type todo \"description\" -->\n");

    // The four items are already in the list, so nothing is added, and the message is the same as
    // when no line matches.
    r = w.run("sync");
    EXPECT_EQ(r.message, "No escalations found in loop reports.");
    EXPECT_EQ(data_of(r), "subcommand=sync;added=0;");

    // Without the marker, new items follow the text after an added line feed.
    w.write("knowledge/todos/pending.md",
            "# mine\n- [x] 2025-03-04 - [loop:a] Follow-up: check "
            "the nightly run\n");
    // The checked-off entry has the same date, loop and text as a2, but its "[x]" differs from "[
    // ]", so it does not count as already filed and all four are added.
    r = w.run("sync");
    EXPECT_EQ(data_of(r), "subcommand=sync;added=4;");
    EXPECT_EQ(w.read("knowledge/todos/pending.md"),
              "# mine\n- [x] 2025-03-04 - [loop:a] Follow-up: check the nightly run\n\n" + a1 +
                  "\n" + a2 + "\n" + b1 + "\n" + b2 + "\n");
}

TEST(Sync, NothingToDo) {
    Workspace w;
    auto r = w.run("sync");
    // A missing loops/ directory is a different message from one without matches, but both report
    // added=0.
    EXPECT_EQ(r.message, "No loops/ directory found \xE2\x80\x94 nothing to sync.");
    EXPECT_EQ(data_of(r), "subcommand=sync;added=0;");
    testing::make_dirs(w("loops/empty"));
    EXPECT_EQ(w.run("sync").message, "No escalations found in loop reports.");

    // A missing pending list becomes a file that holds only the new items.
    Workspace bare(true);
    // The bare workspace has no knowledge/ directory, so the run must create the parents as well.
    // The separating line feed is written even with no text before it, hence the leading "\n" in
    // the expected content.
    bare.write("loops/n/STATE.md", "escalations: []\n");
    EXPECT_TRUE(bare.run("sync").ok);
    EXPECT_EQ(bare.read("knowledge/todos/pending.md"), "\n" + kItem + "n] escalations: []\n");
}

TEST(Sync, APendingListThatCannotBeReadIsNeverReplaced) {
    Workspace w;
    w.write("loops/n/report.md", "TODO: something to file\n");
    // A directory in its place: nothing can be read, and the write fails.
    std::filesystem::remove(w("knowledge/todos/pending.md"));
    // The remove above frees the name; the one further down succeeds only if the directory is
    // still empty, so the failed run may not have left a file inside it.
    testing::make_dirs(w("knowledge/todos/pending.md"));
    auto r = w.run("sync");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("failed to write todos: ")) << r.message;
    EXPECT_TRUE(r.data.empty());
    std::filesystem::remove(w("knowledge/todos/pending.md"));

    // Opening a FIFO for reading normally blocks until a writer appears, so the run has to turn it
    // down without waiting, or this test hangs.
    ASSERT_EQ(::mkfifo(w("knowledge/todos/pending.md").c_str(), 0644), 0);
    r = w.run("sync");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("failed to read todos: ")) << r.message;
    struct stat st;
    // lstat looks at the entry itself: it must still be the FIFO, not a regular file put in its
    // place.
    ASSERT_EQ(::lstat(w("knowledge/todos/pending.md").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(Sync, ALinkedPendingListStaysALinkButNeverLeadsOut) {
    Workspace w;
    w.write("loops/n/report.md", "TODO: something to file\n");
    // This file lies in the fixture's temporary directory but outside the workspace root, so
    // following the link would change something the workspace does not own.
    const std::string outside = w.t.write("shared/pending.md", "# shared\n");
    std::filesystem::remove(w("knowledge/todos/pending.md"));
    ASSERT_EQ(::symlink(outside.c_str(), w("knowledge/todos/pending.md").c_str()), 0);
    auto refused = w.run("sync");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message,
              "failed to write todos: path outside workspace: " + w("knowledge/todos/pending.md") +
                  ": a link leading outside " + w.root);
    EXPECT_EQ(testing::read_file(outside), "# shared\n");

    std::string target = w.write("shared/pending.md", "# shared\n");
    std::filesystem::remove(w("knowledge/todos/pending.md"));
    ASSERT_EQ(::symlink("../../shared/pending.md", w("knowledge/todos/pending.md").c_str()), 0);
    EXPECT_TRUE(w.run("sync").ok);
    // The new text must go through the link. Renaming a finished file over the link's path would
    // replace the link and leave the target unchanged.
    EXPECT_TRUE(std::filesystem::is_symlink(w("knowledge/todos/pending.md")));
    EXPECT_EQ(testing::read_file(target), "# shared\n\n" + kItem + "n] TODO: something to file\n");
}

}  // namespace
}  // namespace quillmesh::core::workspace
