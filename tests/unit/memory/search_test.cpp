// The markdown listing, the search and the inject block.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <set>

#include "core/base/dir.h"
#include "core/memory/entry.h"
#include "core/memory/memory.h"
#include "platform/fs/beneath.h"
#include "real_path_calls.h"
#include "test_support.h"

using namespace quillmesh::core::memory;
using quillmesh::testing::TempDir;
namespace fs = std::filesystem;

namespace {

MemoryOptions query(const std::string& q) {
    MemoryOptions o;
    o.query = q;
    return o;
}

TEST(ListMdFiles, DepthFirstInByteOrderWithoutFollowingCycles) {
    TempDir t;
    // The match on .md is case-sensitive, so UPPER.MD and x.Md stay out, while a file named just
    // .md counts. Byte order puts '.' (0x2E) before 'R' (0x52) and 'R' before 'a' (0x61), hence
    // .md, README.md, archive.
    for (const char* f : {"k/todos/pending.md", "k/archive/learnings/a.md", "k/README.md",
                          "k/learnings/general.md", "k/learnings/UPPER.MD", "k/learnings/x.Md",
                          "k/.md", "k/processes/b.md", "k/processes/a.txt"})
        t.write(f, "x");
    // This link points at its own ancestor and would recurse without end if followed. The next one
    // points at a sibling, which is no cycle, so b.md is listed twice, under processes and under
    // zz: a directory met again by another path is not dropped.
    fs::create_directory_symlink(t("k"), t("k/learnings/loop"));
    fs::create_directory_symlink(t("k/processes"), t("k/zz"));
    const std::string k = t("k");
    EXPECT_EQ(list_md_files(k),
              (std::vector<std::string>{k + "/.md", k + "/README.md", k + "/archive/learnings/a.md",
                                        k + "/learnings/general.md", k + "/processes/b.md",
                                        k + "/todos/pending.md", k + "/zz/b.md"}));
    EXPECT_TRUE(list_md_files(t("none")).empty());
    EXPECT_TRUE(list_md_files(t("k/README.md")).empty());
}

// The store is polled by clients: the root's real path is taken once, when it is opened, and
// only a link the kernel stops at (absolute, or climbing out) costs a resolution of its own. Links
// follow the writers' rule: one that stays inside the workspace, relative or absolute, is followed;
// one leading out is passed over, and so is a whole knowledge/ that leads out.
TEST(ListMdFiles, TheStoreIsReadByTheWritersLinkRule) {
    TempDir t;
    for (const char* f :
         {"ws/knowledge/learnings/a.md", "ws/knowledge/learnings/deep/b.md",
          "ws/knowledge/processes/c.md", "ws/knowledge/todos/pending.md", "ws/knowledge/todos/d.md",
          "ws/knowledge/other/f.md", "ws/notes/g.md", "outside/h.md", "outside/learnings/i.md"})
        t.write(f, "needle\n");
    fs::create_symlink(t("ws/knowledge/todos/d.md"), t("ws/knowledge/todos/e.md"));
    fs::create_symlink("../../notes/g.md", t("ws/knowledge/todos/g.md"));
    fs::create_symlink(t("outside/h.md"), t("ws/knowledge/todos/h.md"));
    fs::create_symlink("../../../outside/h.md", t("ws/knowledge/todos/h2.md"));
    auto ws = quillmesh::core::base::Dir::open_root(t("ws"));
    ASSERT_TRUE(ws.ok()) << ws.message();
    // Read after open_root, so the root's own resolution is not in the difference.
    const long before = quillmesh::testing::real_path_calls();
    const auto files = list_memory_md_files(*ws);
    EXPECT_EQ(quillmesh::testing::real_path_calls() - before, 3);  // e, h and h2
    EXPECT_EQ(files, (std::vector<std::string>{
                         "knowledge/learnings/a.md", "knowledge/learnings/deep/b.md",
                         "knowledge/processes/c.md", "knowledge/todos/d.md", "knowledge/todos/e.md",
                         "knowledge/todos/g.md", "knowledge/todos/pending.md"}));
    EXPECT_EQ(search_memory_files(*ws, "needle").hits.size(), files.size());

    // The ws handle stays open while knowledge/ is swapped below it, so the listing cannot rest on
    // what was found at opening. outside/learnings/i.md holds a needle and would turn up if the
    // link were followed.
    fs::rename(t("ws/knowledge"), t("ws/kb"));
    fs::create_directory_symlink(t("outside"), t("ws/knowledge"));
    EXPECT_TRUE(list_memory_md_files(*ws).empty());
    EXPECT_TRUE(search_memory_files(*ws, "needle").hits.empty());
    MemoryReport searched = memory_search(t("ws/knowledge"), query("needle"));
    EXPECT_NE(searched.message.find("(knowledge/ directory not found)"), std::string::npos)
        << searched.message;
    // An absolute link to a folder inside is followed like a relative one.
    fs::remove(t("ws/knowledge"));
    fs::create_directory_symlink(t("ws/kb"), t("ws/knowledge"));
    EXPECT_EQ(list_memory_md_files(*ws), files);
}

TEST(MemorySearch, ContextWindowsOverflowAndHits) {
    TempDir t;
    const std::string k = t("ws/knowledge");
    t.write("ws/knowledge/a.md", "one\r\nretry two\r\n  \nfour RETRY\nfive retry\nsix\n");
    t.write("ws/knowledge/b.md", "q\nq\nq\nq\nq\nq\nq");
    t.write("ws/knowledge/c.md", "quiet");
    auto r = memory_search(k, query("Retry"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message,
              "\n=== Searching: Retry ===\n\n"
              "  knowledge/a.md:\n  1: one\n  2: retry two\n  3: \n"
              "  3: \n  4: four RETRY\n  5: five retry\n"
              "  4: four RETRY\n  5: five retry\n  6: six\n\n");
    EXPECT_EQ(*r.data.find("hits"), "1");

    // Seven lines match in b.md but five windows are printed, the last being 4-6, and the other 7
    // - 5 = 2 matches are told as a number. At the file's start the window shrinks to 1-2.
    auto many = memory_search(k, query("Q"));
    EXPECT_NE(many.message.find("  knowledge/b.md:\n  1: q\n  2: q\n  1: q\n  2: q\n  3: q\n"),
              std::string::npos);
    EXPECT_NE(many.message.find("  6: q\n    ... and 2 more matches\n\n  knowledge/c.md:\n"
                                "  1: quiet\n\n"),
              std::string::npos)
        << many.message;
    EXPECT_EQ(*many.data.find("hits"), "2");
}

TEST(MemorySearch, FoldsUnicodeCaseAndKeepsSpaces) {
    TempDir t;
    const std::string k = t("ws/knowledge");
    t.write("ws/knowledge/a.md", "c'\xC3\xA9t\xC3\xA9 chaud\nretry later");
    EXPECT_EQ(*memory_search(k, query("\xC3\x89T\xC3\x89")).data.find("hits"), "1");
    // The leading space is part of the query. In the file, retry opens its line with no space
    // before it, so a trimmed query would match and this one does not.
    auto spaced = memory_search(k, query(" retry"));
    EXPECT_EQ(spaced.message, "\n=== Searching:  retry ===\n\n  (no results found)\n");
    EXPECT_EQ(*spaced.data.find("hits"), "0");
}

TEST(MemorySearch, UsageAndMissingStore) {
    auto usage = memory_search("/nonexistent", MemoryOptions{});
    EXPECT_FALSE(usage.ok);
    EXPECT_EQ(usage.message, "Usage: quillmesh memory search \"query\"");
    EXPECT_TRUE(usage.data.empty());
    // With the query left empty, content is searched for instead. A missing store still counts as
    // a successful search without results.
    MemoryOptions by_content;
    by_content.content = "x";
    auto missing = memory_search("/nonexistent/knowledge", by_content);
    EXPECT_TRUE(missing.ok);
    EXPECT_EQ(missing.message, "\n=== Searching: x ===\n\n  (knowledge/ directory not found)\n");
}

TEST(MemorySearch, FinishesOnALinkToItsOwnParent) {
    TempDir t;
    t.write("ws/knowledge/a.md", "x marks");
    fs::create_directory_symlink(t("ws/knowledge"), t("ws/knowledge/up"));
    EXPECT_EQ(*memory_search(t("ws/knowledge"), query("x")).data.find("hits"), "1");
}

TEST(MemoryReaders, NoLinkLeadsAReaderOutOfTheKnowledgeTree) {
    TempDir t;
    t.write("outside/learnings/general.md",
            "| Date | Learning | Context |\n| 2024-01-01 | secret x | s |\n");
    t.write("outside/pending.md", "- [ ] 2024-01-01 secret x\n");
    t.write("ws/AGENTS.md", "");
    t.write("ws/knowledge/inside.md", "x marks\n");
    fs::create_directories(t("ws/knowledge/todos"));
    fs::create_directory_symlink(t("outside/learnings"), t("ws/knowledge/learnings"));
    fs::create_symlink(t("outside/pending.md"), t("ws/knowledge/todos/pending.md"));
    const std::string k = t("ws/knowledge");
    EXPECT_EQ(list_md_files(k), std::vector<std::string>{k + "/inside.md"});
    auto found = memory_search(k, query("x"));
    EXPECT_EQ(*found.data.find("hits"), "1");
    EXPECT_EQ(found.message.find("secret"), std::string::npos) << found.message;
    EXPECT_EQ(memory_inject(k).message.find("secret"), std::string::npos);
    MemoryOptions todo;
    todo.subcommand = "todo";
    todo.workspace = t("ws");
    EXPECT_EQ(run_memory(todo).message.find("secret"), std::string::npos);
}

// Only what is not there reads as no knowledge: a workspace that cannot be opened, or a file
// behind a link that cannot be checked, fails the summary with the reason.
TEST(MemoryInject, WhatCannotBeReadIsToldNotTakenAsEmpty) {
    TempDir t;
    t.write("ws/knowledge/inside.md", "- [ ] 2024-01-01 one\n");
    fs::create_directories(t("ws/knowledge/todos"));
    fs::create_symlink("../inside.md", t("ws/knowledge/todos/pending.md"));
    const std::string k = t("ws/knowledge");
    EXPECT_NE(memory_inject(k).message.find("- [ ] 2024-01-01 one"), std::string::npos);
    {
        quillmesh::platform::fs::set_beneath_available(false);
        const auto r = memory_inject(k);
        quillmesh::platform::fs::set_beneath_available(true);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.message.find("cannot read " + k + "/todos/pending.md: "), std::string::npos)
            << r.message;
        EXPECT_NE(r.message.find("cannot be checked here"), std::string::npos) << r.message;
    }
    {
        // No descriptor left: the workspace itself cannot be opened.
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
        // dup returns the lowest free descriptor. With that number as the soft limit, the next
        // open fails with EMFILE, while descriptors already open keep working. If 0 to 4 are in
        // use, dup gives 5, and a limit of 5 leaves no number free.
        const int lowest = ::dup(0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const auto r = memory_inject(k);
        // The limit goes back up before the checks, so that later code, such as the directory
        // cleanup, can open files again. The hard limit was not touched, so raising the soft one
        // needs no privilege.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "cannot read " + t("ws") + ": " + std::strerror(EMFILE));
    }
}

TEST(MemoryInject, EmptyStore) {
    // Neither the directory nor its parent exists, and that counts as empty, unlike a workspace
    // that is there but cannot be opened.
    auto r = memory_inject("/nonexistent/knowledge");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message,
              "<!-- quillmesh memory inject -->\n\n## Knowledge Base Summary\n\n"
              "(knowledge base is empty)\n<!-- end quillmesh memory inject -->");
    EXPECT_EQ(*r.data.find("subcommand"), "inject");
}

TEST(MemoryInject, SectionsWithTheirCaps) {
    TempDir t;
    std::string todos = "- [x] done\n  - [ ] indented\n";
    // Sixteen open items meet a cap of 15, so t16 is dropped. The done and the indented item above
    // use up none of the cap.
    for (int i = 1; i <= 16; ++i) todos += "- [ ] t" + std::to_string(i) + "\n";
    t.write("k/todos/pending.md", todos);
    std::string learnings =
        "| Date | Learning | Context |\n|------|---|---|\n|2024-01-01 | x |\n"
        "| x | not dated |\n";
    // The rows run from 2024-01-11 to 2024-01-21 and the first ten from the top are kept, so
    // position decides and not date: the latest row falls out. The two rows above them are
    // skipped, one for lacking a space after the bar, one for having no date.
    for (int i = 1; i <= 11; ++i) learnings += "| 2024-01-" + std::to_string(10 + i) + " | l |\n";
    t.write("k/learnings/general.md", learnings);
    // a.md comes before a-b.md in the result although '-' (0x2D) sorts before '.' (0x2E), which
    // fits an order by name without the suffix. The printed paths start with knowledge/ even
    // though the directory here is k.
    t.write("k/processes/a-b.md", "");
    t.write("k/processes/a.md", "");
    t.write("k/processes/notes.txt", "");
    std::string want =
        "<!-- quillmesh memory inject -->\n\n## Knowledge Base Summary\n\n"
        "### Pending Todos\n\n";
    for (int i = 1; i <= 15; ++i) want += "- [ ] t" + std::to_string(i) + "\n";
    want +=
        "\n### Recent Learnings\n\n| Date | Learning | Context |\n|------|----------|---------|\n";
    for (int i = 1; i <= 10; ++i) want += "| 2024-01-" + std::to_string(10 + i) + " | l |\n";
    want +=
        "\n### Known Processes\n\n- `knowledge/processes/a.md`\n- `knowledge/processes/a-b.md`\n"
        "\n<!-- end quillmesh memory inject -->";
    EXPECT_EQ(memory_inject(t("k")).message, want);
}

TEST(MemoryInject, TheCutNeverSplitsACharacter) {
    TempDir t;
    // Each item line is 6 + 4 bytes; the block passes 2000 bytes inside a two-byte letter.
    std::string todos;
    // A line is 6 + 200 + 1 = 207 bytes, so 15 of them pass the limit. One-byte letters can be cut
    // anywhere, which gives exactly 2000, and the closing marker is lost with the tail.
    for (int i = 0; i < 15; ++i) todos += "- [ ] " + std::string(200, 'x') + "\n";
    t.write("k/todos/pending.md", todos);
    std::string exact = memory_inject(t("k")).message;
    ASSERT_EQ(exact.size(), 2000u);
    EXPECT_EQ(exact.find("<!-- end"), std::string::npos);

    // Lines of two-byte letters after an odd or an even lead: one of the two puts byte 2000
    // inside a letter, and the cut then drops that letter whole.
    std::set<size_t> sizes;
    for (int lead = 0; lead < 2; ++lead) {
        std::string letters;
        for (int i = 0; i < 15; ++i) {
            letters += "- [ ] " + std::string(i == 0 ? lead : 0, 'x');
            for (int j = 0; j < 100; ++j) letters += "\xC3\xA9";
            letters += "\n";
        }
        t.write("k/todos/pending.md", letters);
        std::string cut = memory_inject(t("k")).message;
        sizes.insert(cut.size());
        // C3 is the first byte of the letter, so ending on it would mean half a letter. Without
        // the cast, a signed char would be negative and never equal C3.
        EXPECT_NE(static_cast<unsigned char>(cut.back()), 0xC3u);
    }
    EXPECT_EQ(sizes, (std::set<size_t>{1999, 2000}));
}

}  // namespace
