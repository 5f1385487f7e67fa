// The memory command's dispatcher, the store writes of add and the todo listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "core/memory/memory.h"
#include "failing_disk.h"
#include "platform/clock/clock.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh;
using namespace quillmesh::core::memory;
using quillmesh::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// 2024-05-01 12:00:00 UTC.
platform::clock::TimePoint may_first() {
    return platform::clock::TimePoint(std::chrono::seconds(1714564800));
}

// Members are built in the order they are declared, so t has to stay above ws, whose value comes
// from it. The fixed clock lets the tests compare whole files that contain the date 2024-05-01.
struct Store : ::testing::Test {
    TempDir t;
    quillmesh::testing::EnvGuard env;
    platform::clock::ScopedFixedTime clock{may_first()};
    std::string ws = t("ws");

    Store() {
        env.sandbox_home(t("home"));
        // The folders below knowledge/ are left out on purpose of the setup: an add has to create
        // the one it needs.
        fs::create_directories(ws + "/knowledge");
    }
    // Passes type and text on unchecked, so refusals can be tested through the dispatcher too. A
    // test that wants a disk error hands in its own fsvc.
    MemoryReport add(const std::string& type, const std::string& text,
                     const std::string& title = "", const core::base::FsService& fsvc = {}) {
        MemoryOptions o;
        o.subcommand = "add";
        o.workspace = ws;
        o.entry_type = type;
        o.content = text;
        o.title = title;
        return run_memory(o, fsvc);
    }
    MemoryReport run(const std::string& sub, bool done = false) {
        MemoryOptions o;
        o.subcommand = sub;
        o.workspace = ws;
        o.show_done = done;
        return run_memory(o);
    }
    std::string read(const std::string& rel) {
        return quillmesh::testing::read_file(ws + "/knowledge/" + rel);
    }
};

// Flattens the pairs in their stored order, so one comparison covers keys, values and order.
std::string data_text(const quillmesh::core::OrderedData& d) {
    std::string s;
    for (const auto& [k, v] : d) s += k + "=" + v + ";";
    return s;
}

TEST_F(Store, LearningsGoNewestFirstBelowTheSeparator) {
    auto first = add("learning", "Use pnpm");
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.message, "Added learning to knowledge/learnings/general.md");
    EXPECT_EQ(data_text(first.data),
              "subcommand=add;type=learning;path=knowledge/learnings/general.md;");
    add("learning", "a | b");
    EXPECT_EQ(
        read("learnings/general.md"),
        "# General Learnings\n\n| Date | Learning | Context |\n|------|----------|---------|\n"
        "| 2024-05-01 | a | b | Session |\n| 2024-05-01 | Use pnpm | Session |\n");
}

TEST_F(Store, ProcessFilesAreNamedByTheirSlugAndAppendSections) {
    auto r = add("process", "run make", "Deploy to Prod!");
    EXPECT_EQ(r.message, "Added process to knowledge/processes/deploy-to-prod.md");
    // The titles differ in case and punctuation but give the same slug, so this adds a section to
    // the existing file. The heading keeps the first title, and sections run oldest first, the
    // reverse of the learnings table.
    add("process", "then tag", "deploy to PROD");
    EXPECT_EQ(read("processes/deploy-to-prod.md"),
              "# Process: Deploy to Prod!\n\n<!-- How-to procedures -->\n"
              "\n## 2024-05-01\n\nrun make\n\n## 2024-05-01\n\nthen tag\n");
    add("process", "x", "???");
    EXPECT_EQ(read("processes/general.md"),
              "# Process: ???\n\n<!-- How-to procedures -->\n\n## 2024-05-01\n\nx\n");
}

TEST_F(Store, TodosGoDirectlyBelowTheMarker) {
    EXPECT_EQ(add("todo", "first").message, "Added todo to knowledge/todos/pending.md");
    add("todo", "second");
    EXPECT_EQ(read("todos/pending.md"),
              "# Pending Todos\n\n<!-- Add pending items with date added -->\n"
              "- [ ] 2024-05-01 - second\n\n- [ ] 2024-05-01 - first\n\n");
    // Without the marker the item goes to the end.
    t.write("ws/knowledge/todos/pending.md", "# mine");
    // The text "# mine" has no newline at its end, so one is added first; otherwise the item would
    // run on in the heading's line. No blank line follows the item here, unlike below the marker.
    add("todo", "third");
    EXPECT_EQ(read("todos/pending.md"), "# mine\n- [ ] 2024-05-01 - third\n");
}

TEST_F(Store, RefusedAddsWriteNothing) {
    struct Row {
        std::string type, text, message;
    } rows[] = {
        {"", "x",
         "Usage: quillmesh memory add --type <type> \"content\"\nTypes: learning, process, todo"},
        {"todo", "",
         "Usage: quillmesh memory add --type <type> \"content\"\nTypes: learning, process, todo"},
        {"Learning", "x", "Unknown type: Learning\nValid types: learning, process, todo"},
    };
    for (const auto& row : rows) {
        auto r = add(row.type, row.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, row.message);
        EXPECT_EQ(data_text(memory_result(r).data), "subcommand=;");
    }
    EXPECT_TRUE(fs::is_empty(ws + "/knowledge"));
}

TEST_F(Store, AStoreFileThatCannotBeReadIsNeverWritten) {
    // A directory in the file's place is reported as an error. Taking it for a missing file would
    // mean starting a fresh one where something already stands.
    fs::create_directories(ws + "/knowledge/todos/pending.md");
    auto r = add("todo", "x");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "write failed: cannot read " + ws +
                             "/knowledge/todos/pending.md: not a regular file");
    EXPECT_TRUE(r.data.empty());
    EXPECT_TRUE(fs::is_directory(ws + "/knowledge/todos/pending.md"));
}

TEST_F(Store, AFailedWriteKeepsTheOldTextAndALinkStaysALink) {
    add("learning", "old");
    const std::string before = read("learnings/general.md");
    // New text reaches the store file by a rename, so when that step fails the old text is still
    // whole. The service below holds a bare pointer to disk, which therefore has to outlive the
    // add.
    quillmesh::testing::FailingDisk disk(quillmesh::testing::FailingDisk::Op::rename, 1);
    core::base::FsService failing;
    failing.disk = &disk;
    auto r = add("learning", "new", "", failing);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind(
                  "write failed: cannot write " + ws + "/knowledge/learnings/general.md: ", 0),
              0u)
        << r.message;
    EXPECT_EQ(read("learnings/general.md"), before);
    for (const auto& e : fs::directory_iterator(ws + "/knowledge/learnings"))
        EXPECT_EQ(e.path().filename(), "general.md");  // no temporary file left behind

    // A link inside knowledge/ stays a link; one that leads out is never written through.
    const std::string marker = "<!-- Add pending items with date added -->\n";
    // The outside file holds the marker, so an item written through the link would show up as a
    // change.
    t.write("elsewhere/pending.md", marker);
    fs::create_directories(ws + "/knowledge/todos");
    fs::create_symlink(t("elsewhere/pending.md"), ws + "/knowledge/todos/pending.md");
    auto refused = add("todo", "linked");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "write failed: path outside knowledge/: " + ws +
                                   "/knowledge/todos/pending.md: a link leading outside " + ws);
    EXPECT_EQ(quillmesh::testing::read_file(t("elsewhere/pending.md")), marker);
    fs::remove(ws + "/knowledge/todos/pending.md");
    t.write("ws/knowledge/todos/shared.md", marker);
    // A rename onto pending.md itself would replace the link with a plain file. The new text has
    // to land in the link's target, shared.md, so that both names go on showing the same list.
    fs::create_symlink("shared.md", ws + "/knowledge/todos/pending.md");
    EXPECT_TRUE(add("todo", "linked").ok);
    EXPECT_TRUE(fs::is_symlink(ws + "/knowledge/todos/pending.md"));
    EXPECT_EQ(quillmesh::testing::read_file(ws + "/knowledge/todos/shared.md"),
              marker + "- [ ] 2024-05-01 - linked\n\n");
}

// A separator directly below the header is passed over, blank lines after that are dropped, and
// the row goes in before what follows. Without a header the row goes to the end of the text. A
// missing newline is supplied, or the row would join the line before it.
TEST(PrependTableRow, RowLandsAtTheTopOfTheTable) {
    const std::string h = "| Date | Learning | Context |";
    struct Row {
        const char* name;
        std::string text, want;
    } rows[] = {
        {"separator", h + "\n|---|---|\n| old |\n", h + "\n|---|---|\nROW\n| old |\n"},
        {"no separator", h + "\n| old |\n", h + "\nROW\n| old |\n"},
        {"no header", "# t", "# t\nROW\n"},
        {"header ends file", "x\n" + h, "x\n" + h + "\nROW\n"},
        {"header then newline", h + "\n", h + "\nROW\n"},
        {"separator without newline", h + "\n| :--- | - |", h + "\n| :--- | - |\nROW\n"},
        {"blank lines before rows vanish", h + "\n|--|\n\n\n| old |\n",
         h + "\n|--|\nROW\n| old |\n"},
        {"blank line after header", h + "\n\n| old |\n", h + "\nROW\n| old |\n"},
        {"init form", "# L\n<!-- c -->\n" + h + "\n|------|\n",
         "# L\n<!-- c -->\n" + h + "\n|------|\nROW\n"},
        {"prose below header", h + "\ntext\n", h + "\nROW\ntext\n"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(insert_table_row(row.text, h, "ROW"), row.want) << row.name;
}

TEST(ProcessSlug, KeepsLowerCaseLettersAndDigits) {
    struct Row {
        std::string title, slug;
    } rows[] = {{"Deploy to Prod!", "deploy-to-prod"},
                {"  CI / CD setup  ", "ci-cd-setup"},
                {"Release 2.1", "release-2-1"},
                {"???", "general"},
                {"\xC3\xA9t\xC3\xA9", "t"},
                {"\xC3\xA9\xC3\xA9", "general"},
                {"", "general"},
                {"a--B", "a-b"}};
    for (const auto& row : rows) EXPECT_EQ(process_slug(row.title), row.slug) << row.title;
}

TEST_F(Store, TodoListing) {
    // Three cases have their own answer: no file, a file without items, and a file whose items are
    // done.
    EXPECT_EQ(run("todo").message, "(no todos file found)");
    // An item starts in the first column and has a character between its brackets, so neither line
    // here counts.
    t.write("ws/knowledge/todos/pending.md", "# t\n  - [ ] indented\n- []x\n");
    EXPECT_EQ(run("todo").message, "(no todos found)");
    // The carriage return is stripped, text directly after the box is accepted, and both x and X
    // mean done, which leaves two open items.
    t.write("ws/knowledge/todos/pending.md",
            "- [ ]\r\n- [x] shipped\n- [ ]x\n  - [ ] indented\n- [X] Done too\n");
    auto open = run("todo");
    EXPECT_EQ(open.message, "\nPending Todos:\n\n  - [ ]\n  - [ ]x\n");
    EXPECT_EQ(data_text(open.data), "subcommand=todo;pending=2;");
    EXPECT_EQ(run("todo", true).message,
              "\nPending Todos:\n\n  - [ ]\n  - [ ]x\n\n\nCompleted Todos:\n\n  - [x] shipped\n"
              "  - [X] Done too\n");
    t.write("ws/knowledge/todos/pending.md", "- [x] a\n");
    auto done_only = run("todo");
    EXPECT_EQ(done_only.message, "(no pending todos)");
    EXPECT_EQ(data_text(done_only.data), "subcommand=todo;pending=0;");
    // With nothing open, the pending heading is left out rather than printed above an empty list.
    EXPECT_EQ(run("todo", true).message, "\nCompleted Todos:\n\n  - [x] a\n");
}

TEST_F(Store, DispatchAnswersUnknownWordsAndAMissingWorkspace) {
    for (const char* word : {"pending", "Help"}) {
        auto r = run(word);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, std::string("Unknown memory subcommand: ") + word +
                                 "\nRun 'quillmesh memory --help' for usage.");
        EXPECT_EQ(data_text(r.data), std::string("subcommand=") + word + ";");
    }
    // The workspace is looked up before the word and its arguments are checked: pending is unknown
    // and add has no type, yet both get the workspace message.
    for (const char* word : {"add", "search", "inject", "review", "todo", "pending"}) {
        MemoryOptions o;
        o.subcommand = word;
        o.workspace = t("nowhere");
        auto r = run_memory(o);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message,
                  "Error: workspace not found.\nSet QUILLMESH_WORKSPACE or run from inside a "
                  "workspace directory.");
    }
}

TEST_F(Store, AWorkspaceFoundByWalkingUpGivesARelativePath) {
    quillmesh::testing::CwdGuard cwd(ws);
    // With these two variables unset and no workspace in the options, the lookup has to start from
    // the working directory.
    env.unset("QUILLMESH_WORKSPACE");
    env.unset("HARNESS_DIR");
    MemoryOptions o;
    o.subcommand = "add";
    o.entry_type = "learning";
    o.content = "x";
    auto r = run_memory(o);
    // The next line dereferences what find returns, so a missing path has to end the test here.
    ASSERT_TRUE(r.data.find("path"));
    EXPECT_EQ(*r.data.find("path"), "knowledge/learnings/general.md");
}

}  // namespace
