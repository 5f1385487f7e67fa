// The line readers and path helpers of the workspace's small text files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/base/paths.h"
#include "core/workspace/text_fields.h"
#include "test_support.h"

namespace quillmesh::core::workspace {
namespace {

// Checks the line-based readers and the path helpers with tables of inputs and expected results,
// and the helpers that touch the disk with small temporary trees. The readers follow a narrow line
// grammar of their own rather than full YAML, so the tables also fix what they ignore. The disk
// tests build their trees step by step, and later expectations rely on files written earlier in
// the same test. This pair of input and expected result serves the single-field and the date
// tables, where an empty expectation means nothing was found.
struct FieldCase {
    const char* text;
    const char* want;
};

TEST(YamlStringField, FollowsTheLineGrammar) {
    // One double quote is stripped from either end first, then one single quote, without checking
    // that they pair up. So "'x'" inside double quotes becomes x, but double quotes inside single
    // ones survive, as the double pass has already gone by. A bare "|" or ">" lets the search go
    // on to later lines, while an empty value ends it.
    const FieldCase cases[] = {
        {"name: x", "x"},
        {"  name: x\n", "x"},                          // any indentation
        {"- name: x", ""},                             // list items never match
        {"name:\nname: y", ""},                        // the first, empty, value wins
        {"name: |\n  text\n", ""},                     // block scalars are never read
        {"name: |\n  text\nname: z", "z"},             // ...but a later line may supply one
        {"name: >\nname: z", "z"},                     //
        {"name: |-", "|-"},                            // indicator with modifier is a value
        {"name: \"quoted\"", "quoted"},                //
        {"name: value # comment", "value # comment"},  // comments stay
        {"name:tight", "tight"},                       // no space after the colon
        {"names: long\nname: short", "short"},         // a longer key does not match
        {"Name: x", ""},                               // case-sensitive
        {"name: \"open", "open"},                      // quotes stripped one by one
        {"name: a\"b\"", "a\"b"},                      //
        {"name: '\"both\"'", "\"both\""},              // single outside double keeps double
        {"name: \"'x'\"", "x"},                        //
        {"name: \"\"", ""},                            //
        {"name: \"''\"", ""},                          //
        {"name: first\r\nname: second", "first"},      // CR LF lines
        {"title: t\rname: cr", "cr"},                  // lone CR splits
        {"outer:\n  inner: |\n    name: nested\n", "nested"},
        {"", ""},
    };
    // An absent key and an empty value give the same result, so a caller cannot tell them apart.
    for (const auto& c : cases) EXPECT_EQ(yaml_string_field(c.text, "name"), c.want) << c.text;
}

TEST(PackRelPath, StripsTheRootAndOneSeparatorOnly) {
    // The root must be followed by a separator to match. That keeps /wsx from passing as /ws, and
    // it is why a root of "/ws/" fails: the next character is "p", not a second separator. A path
    // that does not match comes back unchanged.
    const struct {
        const char* root;
        const char* path;
        const char* want;
    } cases[] = {
        {"/ws", "/ws/packs/x.yaml", "packs/x.yaml"},
        {"/ws", "/ws", "/ws"},
        {"/ws", "/ws/", ""},
        {"/ws/", "/ws/packs/x.yaml", "/ws/packs/x.yaml"},  // a trailing separator never matches
        {"/ws", "/wsx/packs/x.yaml", "/wsx/packs/x.yaml"},
        {"/ws", "/other/x.yaml", "/other/x.yaml"},
        {"/ws", "relative/x.yaml", "relative/x.yaml"},
    };
    for (const auto& c : cases) EXPECT_EQ(pack_rel_path(c.root, c.path), c.want) << c.path;
}

TEST(PackRelPath, UndoesAJoinUnderTheRoot) {
    EXPECT_EQ(pack_rel_path("/ws", base::path_join("/ws", "packs/team/review.yaml")),
              "packs/team/review.yaml");
}

TEST(FirstIsoDate, ReturnsTheFirstQualifyingWindow) {
    // A ten-character window moves along one position at a time. In "12024-01-02" the first
    // window, "12024-01-0", fails and the second gives 2024-01-02. Only digits and dashes are
    // checked, so month 13 passes, and neighbouring characters do not matter.
    const FieldCase cases[] = {
        {"updated 2024-03-05T10:00", "2024-03-05"},
        {"12024-01-02", "2024-01-02"},
        {"2024-13-45", "2024-13-45"},
        {"2024-1-05", ""},
        {"2024-1-05 2024-01-05", "2024-01-05"},
        {"2024-01-0", ""},
        {"", ""},
        {"x2024/01/05 1999-12-31 2000-01-01", "1999-12-31"},
        {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-01-05", ""},  // digits of other scripts do not count
    };
    for (const auto& c : cases) EXPECT_EQ(first_iso_date(c.text), c.want) << c.text;
}

using testing::TempDir;

TEST(WorkspaceText, ExtractFrontmatter) {
    // A fence is a line that equals "---" once surrounding blanks are trimmed, and both fences are
    // required. Lines between them keep their indentation but are joined with plain line feeds, so
    // CR LF input comes out as LF. A byte order mark before the first fence prevents the match.
    struct Case {
        const char* text;
        const char* block;
    } cases[] = {
        {"---\nname: a\n---\nbody", "name: a"},
        {"---\r\nname: a\r\nx: 1\r\n---\r\n", "name: a\nx: 1"},
        {"  ---  \n  indented: kept\n\n---", "  indented: kept\n"},
        {"---\n---\nbody", ""},
        {"----\nname: a\n---\n", ""},
        {"--- x\nname: a\n---\n", ""},
        {"\xEF\xBB\xBF---\nname: a\n---\n", ""},
        {"---\nname: a\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_frontmatter(c.text), c.block) << c.text;
}

TEST(WorkspaceText, YamlStringList) {
    using L = std::vector<std::string>;
    // A line in column 0 that is not an item closes the list, while an indented one is passed
    // over: "  # note" keeps it open and "# note" ends it. The key opens the list again if it
    // recurs without a value. Unlike the single-field reader, this one keeps single quotes.
    // Duplicates and empty items are kept as well.
    struct Case {
        const char* text;
        L items;
    } cases[] = {
        {"skills:\n  - \"a\"\n  - \"b\"\n\n  - 'c'\nloops:\n  - d\n", {"a", "b", "'c'"}},
        {"skills: [a, b]\n  - c\n", {}},
        {"skills: plain\n", {}},
        {"skills: |\n- top\n", {"top"}},
        {"skills:\n  - a\n  # note\n  - b\nother: 1\n  - c\n", {"a", "b"}},
        {"skills:\n  - a\n# note\n  - b\n", {"a"}},
        {"skills:\n  -x\n  - a\n-y\n  - b\n", {"a"}},
        {"skills:\n  - a\nskills:\n  - b\n", {"a", "b"}},
        {"skills:\n  - a\nskills: x\n  - b\n", {"a"}},
        {"skills:\n  - a\n  - a\n  - \"\"\n", {"a", "a", ""}},
        {"nested:\n  skills:\n    - deep\n", {"deep"}},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_string_list(c.text, "skills"), c.items) << c.text;
}

TEST(WorkspaceText, SafeNames) {
    for (const char* ok : {"reviewer", "a.b", "my persona", ".hidden"})
        EXPECT_TRUE(is_safe_name(ok)) << ok;
    // Two dots are refused anywhere, even in "a..b", where they are no path part. The explicit
    // length of 3 is needed for the last entry, since a plain literal would end at the NUL and
    // test just "a".
    for (std::string bad : {std::string("../x"), std::string("a/b"), std::string("a\\b"),
                            std::string(".."), std::string("a..b"), std::string("a\0b", 3)})
        EXPECT_FALSE(is_safe_name(bad)) << bad;
    EXPECT_EQ(persona_path("/w", "rev"), "/w/personas/rev.md");
    // An unsafe name yields no path at all, so callers have to test the result before using it.
    EXPECT_FALSE(persona_path("/w", "../AGENTS"));
}

TEST(WorkspaceText, ResolvePackFile) {
    TempDir w;
    const std::string root = w.path();
    // The lookups run in a deliberate order: each file added below changes which candidate wins
    // for the same name "dev".
    EXPECT_FALSE(resolve_pack_file(root, "dev"));
    w.write("packs/dev.yaml", "x");
    EXPECT_EQ(resolve_pack_file(root, "dev"), w("packs/dev.yaml"));
    testing::make_dirs(w("packs/dev"));  // a directory of the name is passed over
    EXPECT_EQ(resolve_pack_file(root, "dev"), w("packs/dev.yaml"));
    w.write("dev", "root file");
    // A file directly under the root now takes precedence over packs/dev.yaml.
    EXPECT_EQ(resolve_pack_file(root, "dev"), w("dev"));
    EXPECT_EQ(resolve_pack_file(root, "packs/dev.yaml"), w("packs/dev.yaml"));
    EXPECT_EQ(resolve_pack_file(root, w("packs/dev.yaml")), w("packs/dev.yaml"));
    // An existing path is not enough: it must be a file.
    EXPECT_FALSE(resolve_pack_file(root, w("packs")));
    // Parent-directory parts stay allowed for packs.
    w.write("ws/AGENTS.md", "");
    // This finds the root-level dev file written above, and the result keeps its ".." part
    // unresolved.
    EXPECT_EQ(resolve_pack_file(w("ws"), "../dev"), w("ws/../dev"));
    // No packs/x.yaml was ever written: this helper only builds the path and does not look at the
    // disk.
    EXPECT_EQ(resolve_pack_abs(root, "packs/x.yaml"), w("packs/x.yaml"));
    EXPECT_EQ(resolve_pack_abs(root, "/abs/x.yaml"), "/abs/x.yaml");
}

TEST(WorkspaceText, ListYamlRel) {
    TempDir w;
    // A directory that does not exist gives an empty list, not an error.
    EXPECT_TRUE(list_yaml_rel(w.path(), w("packs")).empty());
    w.write("packs/b.yaml", "");
    w.write("packs/a.yml", "");
    w.write("packs/C.YAML", "");
    w.write("packs/team/a.yaml", "");
    w.write("packs/dir.yaml/inner.yaml", "");
    w.write("packs/.yaml", "");
    // The suffix must be exactly .yaml in lower case, which drops a.yml and C.YAML but accepts a
    // file named just ".yaml". The directory dir.yaml is searched without being listed itself.
    // Results are sorted and relative to the root, not to the directory searched.
    EXPECT_EQ(list_yaml_rel(w.path(), w("packs")),
              (std::vector<std::string>{"packs/.yaml", "packs/b.yaml", "packs/dir.yaml/inner.yaml",
                                        "packs/team/a.yaml"}));
}

TEST(WorkspaceText, CountsAndSizes) {
    TempDir w;
    EXPECT_EQ(count_files(w("missing")), 0);
    EXPECT_EQ(approx_size(w("missing")), 0);
    w.write("k/a.md", "12345");
    w.write("k/.hidden", "1");
    w.write("k/sub/b.md", "");
    testing::make_dirs(w("k/empty"));
    // The two walks differ on a plain file: it counts as 0 files but has its own size of 5.
    EXPECT_EQ(count_files(w("k/a.md")), 0);
    // Hidden and empty files count, the empty directory does not; the sizes add up to 5 + 1 + 0 =
    // 6.
    EXPECT_EQ(count_files(w("k")), 3);
    EXPECT_EQ(approx_size(w("k/a.md")), 5);
    EXPECT_EQ(approx_size(w("k")), 6);
}

TEST(WorkspaceText, WalksStopAtDirectoryLinkCycles) {
    TempDir w;
    w.write("knowledge/todos/pending.md", "1234");
    w.write("knowledge/x.yaml", "");
    ASSERT_EQ(::symlink("..", w("knowledge/todos/up").c_str()), 0);
    ASSERT_EQ(::symlink(".", w("knowledge/self").c_str()), 0);
    // A link to a directory that is not an ancestor is walked like any directory.
    w.write("other/o.md", "12");
    ASSERT_EQ(::symlink(w("other").c_str(), w("knowledge/other").c_str()), 0);
    // The three files are pending.md, x.yaml and o.md, the last reached through its link, with 4 +
    // 0 + 2 bytes. Walking a cycle even once would raise both numbers.
    EXPECT_EQ(count_files(w("knowledge")), 3);
    EXPECT_EQ(approx_size(w("knowledge")), 6);
    EXPECT_EQ(list_yaml_rel(w.path(), w("knowledge")),
              std::vector<std::string>{"knowledge/x.yaml"});
}

TEST(WorkspaceText, ReadStrip) {
    TempDir w;
    w.write("a", "  \n reviewer \n\n");
    testing::make_dirs(w("d"));
    EXPECT_EQ(read_strip(w("a")), "reviewer");
    // A directory and a missing file both read as empty text, the same as a blank file.
    EXPECT_EQ(read_strip(w("d")), "");
    EXPECT_EQ(read_strip(w("missing")), "");
}

}  // namespace
}  // namespace quillmesh::core::workspace
