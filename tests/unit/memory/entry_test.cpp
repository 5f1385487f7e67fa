// What the memory file routes stand on: entries, knowledge-file resolution, the listing and
// the bodies.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>

#include "core/memory/entry.h"
#include "test_support.h"

using namespace quillmesh::core::memory;
using quillmesh::testing::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(MemoryEntry, FromTheStoreTemplates) {
    TempDir t;
    // The heading gives the title, and the table's header and separator rows are passed over, so
    // the snippet is the first data row. "#Build," and "#build" become one tag once the comma is
    // dropped and the case folded. The body stays empty because the flag after "ws" is false.
    auto learn = memory_entry_from_file(
        t.path(), "knowledge/learnings/general.md",
        "# General Learnings\n\n| Date | Learning | Context |\n|------|---|---|\n"
        "| 2024-05-01 | Use pnpm #Build, #build | Session |\n",
        "ws", false, "");
    EXPECT_EQ(learn.title, "General Learnings");
    EXPECT_EQ(learn.kind, "learning");
    EXPECT_EQ(learn.snippet, "| 2024-05-01 | Use pnpm #Build, #build | Session |");
    EXPECT_EQ(learn.tags, std::vector<std::string>{"build"});
    EXPECT_EQ(learn.provenance.timestamp, "2024-05-01");
    EXPECT_EQ(learn.body, "");

    // Here the flag is true, so the body is returned. The title loses its indent and "# ", the
    // HTML comment is passed over for the snippet, and the 200 x's are cut to 160.
    auto proc = memory_entry_from_file(
        t.path(), "knowledge/processes/a.md",
        "  # Process: Ship\n<!-- How -->\n" + std::string(200, 'x') + "\n2024-99-99", "ws", true,
        "ana");
    EXPECT_EQ(proc.title, "Process: Ship");
    EXPECT_EQ(proc.snippet, std::string(160, 'x'));
    // A date is recognised by its shape of digits and dashes, not checked against the calendar.
    EXPECT_EQ(proc.provenance.timestamp, "2024-99-99");
    EXPECT_EQ(proc.provenance.author, "ana");
    // The body is the text untrimmed: 18 bytes of heading line and 13 of comment line make 31,
    // then the 200 x's, then a newline and ten date characters make 11.
    EXPECT_EQ(proc.body.size(), 31u + 200 + 11);

    const std::string file = t.write("knowledge/todos/empty.md", "");
    // Access and modification time are set to 86400 seconds, one day after the epoch, which is the
    // 1970-01-02 expected below. Without a date in the text, the timestamp falls back to the
    // file's modification date, so this file has to exist on disk.
    struct utimbuf times {
        86400, 86400
    };
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
    auto empty = memory_entry_from_file(t.path(), "knowledge/todos/empty.md", "", "ws", false, "");
    // Without a heading the title is the file name less its extension.
    EXPECT_EQ(empty.title, "empty");
    EXPECT_EQ(empty.snippet, "");
    EXPECT_EQ(empty.provenance.timestamp, "1970-01-02");
    // Neither "## a" nor "#b" serves as a title: one is a second-level heading and the other lacks
    // the space after the mark. The snippet is then the whole text without its last newline, not a
    // single line.
    auto headings = memory_entry_from_file(t.path(), "x/n.md", "## a\n#b\n", "ws", false, "");
    EXPECT_EQ(headings.title, "n");
    EXPECT_EQ(headings.snippet, "## a\n#b");
}

TEST(MemoryKind, FromPath) {
    // An archive/ folder in front does not change the kind, and "x/learnings.md" shows that a file
    // name can decide it as well as a folder. Case matters, so "Learnings" falls back to
    // "general".
    struct Row {
        std::string path, kind;
    } rows[] = {{"knowledge/archive/learnings/a.md", "learning"},
                {"x/learnings.md", "learning"},
                {"knowledge/processes/p.md", "process"},
                {"knowledge/todos/pending.md", "todo"},
                {"knowledge/README.md", "general"},
                {"knowledge/Learnings/a.md", "general"}};
    for (const auto& row : rows) EXPECT_EQ(memory_kind_from_path(row.path), row.kind) << row.path;
}

TEST(MemoryHashtags, Words) {
    // Words are parted by spaces, not by tabs or newlines: "#end\nnext" is one word and no tag,
    // while "#tail" after a space is one. Closing punctuation such as "." or ")" is dropped, but a
    // sign inside the word, a leading "(" or "##", or a byte outside ASCII rules it out. Repeats
    // are merged, order is kept, and the list stops at eight.
    struct Row {
        std::string text;
        std::vector<std::string> tags;
    } rows[] = {
        {"#Ops, and #ops", {"ops"}},
        {"##x (#y #a+b #a.b #\xC3\xA9t\xC3\xA9 #", {}},
        {"#a. #b: #c; #d) #e| #42", {"a", "b", "c", "d", "e", "42"}},
        {"#end\nnext #start\n#x #tail", {"tail"}},
        {"#a \n#b", {"a", "b"}},
        {"#1 #2 #3 #4 #5 #6 #7 #8 #9 #10", {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"#a\t#b", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(memory_hashtags(row.text), row.tags) << row.text;
}

// The store for the path cases below. GoogleTest builds a new fixture for each TEST_F, so its
// files are not shared between tests.
struct Knowledge : ::testing::Test {
    TempDir t;
    std::string ws;
    Knowledge() {
        t.write("ws/knowledge/learnings/general.md", "x");
        t.write("ws/knowledge/todos/pending.md", "x");
        t.write("ws/knowledge/archive/learnings/a.md", "x");
        t.write("ws/knowledge/general.md", "x");
        t.write("outside/secret.md", "x");
        // A folder with a markdown name, to show that the ending alone does not make a path an
        // entry.
        fs::create_directories(t("ws/knowledge/learnings/old.md"));
        fs::create_directories(t("outside/dir"));
        // Both links lead out of the workspace: one is itself the file asked for, the other is the
        // folder in which a new file would be made.
        fs::create_symlink(t("outside/secret.md"), t("ws/knowledge/learnings/link.md"));
        fs::create_directory_symlink(t("outside/dir"), t("ws/knowledge/processes"));
        // This comes last because the workspace has to exist to be accepted. The tests build
        // expected paths from the returned text, not from t("ws"), since the resolver's answers
        // start with it.
        ws = *require_memory_workspace(t("ws"));
    }
};

TEST_F(Knowledge, ResolveKnowledgeFile) {
    // Spaces, newlines and slashes in front are stripped before the checks, and a missing file is
    // accepted if its folder qualifies. ".." is refused even inside a name, as in "a..b.md", and
    // so is "%". The row with a NUL gives its length, 21 + 1 + 3 = 25 bytes, because a plain
    // literal would end at the NUL. The error texts tell the stages apart: malformed, outside
    // knowledge/, not markdown, not in an entry folder.
    struct Row {
        std::string path, want;  // want: the error text, or "=" and the path below ws
    } rows[] = {
        {" /knowledge/learnings/general.md \n", "=knowledge/learnings/general.md"},
        {"knowledge/archive/learnings/a.md", "=knowledge/archive/learnings/a.md"},
        {"knowledge/todos/new.md", "=knowledge/todos/new.md"},
        {"", "invalid path"},
        {"  ", "invalid path"},
        {"///", "invalid path"},
        {"knowledge/learnings/../todos/pending.md", "invalid path"},
        {"knowledge/learnings/a..b.md", "invalid path"},
        {"knowledge/learnings/a%2e.md", "invalid path"},
        {std::string("knowledge/learnings/a\0.md", 25), "invalid path"},
        {"learnings/general.md", "path outside knowledge/"},
        {"Knowledge/learnings/general.md", "path outside knowledge/"},
        {"knowledge\\learnings\\general.md", "path outside knowledge/"},
        {"C:/knowledge/learnings/general.md", "path outside knowledge/"},
        {"knowledge/learnings/general.MD", "memory entries are markdown only"},
        {"knowledge/learnings/general.md/", "memory entries are markdown only"},
        {"knowledge/learnings/old.md", "memory entries are markdown only"},
        {"knowledge/general.md", "not a memory entry"},
        {"knowledge/archive/general.md", "not a memory entry"},
        {"knowledge/notes/a.md", "not a memory entry"},
        // Links that lead out of knowledge/: an existing file, and a new file whose
        // directory is a link.
        {"knowledge/learnings/link.md", "path outside knowledge/"},
        {"knowledge/processes/new.md", "path outside knowledge/"},
    };
    // Success and failure share the `want` column, so the "=" is cut off before the path is
    // compared.
    for (const auto& row : rows) {
        auto r = resolve_knowledge_file(ws, row.path);
        if (row.want.starts_with("=")) {
            ASSERT_TRUE(r.ok()) << row.path << ": " << r.message();
            EXPECT_EQ(*r, ws + "/" + row.want.substr(1));
        } else {
            ASSERT_FALSE(r.ok()) << row.path;
            EXPECT_EQ(r.message(), row.want) << row.path;
        }
    }
}

// knowledge/ may be a link to a folder inside the workspace; one leading out is refused,
// naming it.
TEST(KnowledgeFiles, ALinkedKnowledgeRootIsFollowedOnlyInsideTheWorkspace) {
    TempDir t;
    t.write("elsewhere/learnings/a.md", "x");
    t.write("ws/kb/learnings/a.md", "x");
    fs::create_directory_symlink("kb", t("ws/knowledge"));
    const std::string ws = *require_memory_workspace(t("ws"));
    auto inside = resolve_knowledge_file(ws, "knowledge/learnings/a.md");
    ASSERT_TRUE(inside.ok()) << inside.message();
    // The answer names the real folder kb, not the link knowledge.
    EXPECT_EQ(*inside, ws + "/kb/learnings/a.md");
    // This helper takes no workspace: it tidies the text, dropping the doubled slash and the "."
    // step, and keeps the name knowledge/.
    EXPECT_EQ(*knowledge_entry_rel("knowledge//learnings/./a.md"), "knowledge/learnings/a.md");
    fs::remove(t("ws/knowledge"));
    fs::create_directory_symlink(t("elsewhere"), t("ws/knowledge"));
    auto r = resolve_knowledge_file(ws, "knowledge/learnings/a.md");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(),
              "path outside knowledge/: " + ws + "/knowledge: a link leading outside " + ws);
    // The path exists, through the link, but is a file. It gets the same answer as a path that
    // does not exist.
    EXPECT_EQ(require_memory_workspace(t("ws/knowledge/learnings/a.md")).message(),
              "workspace not found");
    EXPECT_EQ(require_memory_workspace(t("none")).message(), "workspace not found");
}

TEST(KnowledgeFiles, ListingCoversTheThreeEntryDirectories) {
    TempDir t;
    t.write("ws/knowledge/todos/pending.md", "x");
    t.write("ws/knowledge/archive/learnings/a.md", "x");
    t.write("ws/knowledge/general.md", "x");
    t.write("ws/knowledge/processes/p.md", "x");
    t.write("ws/knowledge/learnings/z/l.md", "x");
    auto ws = quillmesh::core::base::Dir::open_root(t("ws"));
    ASSERT_TRUE(ws.ok()) << ws.message();
    // The result is in path order, although the files were written in another. Subfolders such as
    // learnings/z/ are walked, while archive/ and files directly in knowledge/ are left out.
    EXPECT_EQ(list_memory_md_files(*ws),
              (std::vector<std::string>{"knowledge/learnings/z/l.md", "knowledge/processes/p.md",
                                        "knowledge/todos/pending.md"}));
    // A workspace without a knowledge/ folder gives an empty list, not an error.
    quillmesh::testing::make_dirs(t("nothing"));
    auto none = quillmesh::core::base::Dir::open_root(t("nothing"));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(list_memory_md_files(*none).empty());
}

TEST(MemoryBodies, CompactWithEveryMember) {
    EXPECT_EQ(memory_list_body({}), "{\"ok\":true,\"entries\":[]}");
    MemoryEntry e;
    // The id of an entry is its path relative to the workspace, the same text as the provenance
    // file.
    e.id = e.provenance.file = "knowledge/todos/pending.md";
    e.kind = "todo";
    e.title = "\xC3\xA9t\xC3\xA9";
    e.snippet = "a\tb\"/";
    e.tags = {"x", "y"};
    e.provenance.project = "ws";
    // The text is compared whole, so the order of the members counts too. UTF-8 and "/" pass
    // through unescaped, tabs and quotes are escaped, and fields that were not set appear as empty
    // strings instead of being left out.
    const std::string entry =
        "{\"id\":\"knowledge/todos/pending.md\",\"kind\":\"todo\",\"title\":\"\xC3\xA9t\xC3\xA9\","
        "\"snippet\":\"a\\tb\\\"/\",\"body\":\"\",\"tags\":[\"x\",\"y\"],\"provenance\":{\"file\":"
        "\"knowledge/todos/pending.md\",\"author\":\"\",\"timestamp\":\"\",\"project\":\"ws\","
        "\"agent\":\"\"}}";
    EXPECT_EQ(memory_list_body({e, e}), "{\"ok\":true,\"entries\":[" + entry + "," + entry + "]}");
    EXPECT_EQ(memory_read_body(e), "{\"ok\":true,\"entry\":" + entry + "}");
    e.tags.clear();
    EXPECT_NE(memory_read_body(e).find("\"tags\":[]"), std::string::npos);

    EXPECT_EQ(memory_search_body({true, "Retry", {}}),
              "{\"ok\":true,\"query\":\"Retry\",\"hits\":[]}");
    EXPECT_EQ(memory_search_body({true, "q", {{"knowledge/a.md", 3, "\x01\xC3\xA9", "general"}}}),
              "{\"ok\":true,\"query\":\"q\",\"hits\":[{\"path\":\"knowledge/a.md\",\"line\":3,"
              "\"snippet\":\"\\u0001\xC3\xA9\",\"kind\":\"general\"}]}");
    EXPECT_EQ(
        memory_write_body({true, "archived knowledge/todos/a.md", "knowledge/archive/todos/a.md"}),
        "{\"ok\":true,\"message\":\"archived knowledge/todos/a.md\",\"path\":"
        "\"knowledge/archive/todos/a.md\"}");
}

}  // namespace
