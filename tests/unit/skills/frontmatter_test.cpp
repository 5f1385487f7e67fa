// The SKILL.md front-matter reader as validation and the listing rely on it.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/catalog/frontmatter.h"

namespace quillmesh::core::catalog {
namespace {

using Map = std::map<std::string, std::string>;

// Each row is parsed on its own and the whole result compared, so an extra key fails a row just as
// a wrong value does.
TEST(SkillFrontmatter, Table) {
    struct Case {
        const char* name;
        std::string text;
        // nullopt means that no front-matter block was found, while an empty Map means a block
        // without keys; the first two rows keep the two apart.
        std::optional<Map> want;
    };
    // Quotes come off as a double pair first and a single pair after it, so "'x'" gives x but
    // '"x"' keeps its double quotes. The block indicator is looked for after that, which is why a
    // quoted > still starts a block. In the blank block row the three lines trim to nothing and
    // are joined with one blank between them, which leaves two blanks.
    const Case cases[] = {
        {"closes at once", "---\n---\n", Map{}},
        {"only dashes", "---", std::nullopt},
        {"never closed", "---\nname: a\n", std::nullopt},
        {"blank line first", "\n---\nname: a\n---\n", std::nullopt},
        {"byte-order mark first", "\xEF\xBB\xBF---\nname: a\n---\n", std::nullopt},
        {"key on the opening line", "--- name: a\n---\n", Map{{"name", "a"}}},
        {"fourth dash and closing variants", "----\nname: a\n----x\n", Map{{"name", "a"}}},
        {"CRLF", "---\r\nname: a\r\ndescription: b\r\n---\r\n",
         Map{{"name", "a"}, {"description", "b"}}},
        {"lone CR", "---\rname: a\r---\r", std::nullopt},
        {"colon in value, no blank", "---\nurl:http://x:1\n---\n", Map{{"url", "http://x:1"}}},
        {"empty values", "---\na:\nb: \"\"\n---\n", Map{{"a", ""}, {"b", ""}}},
        {"double around single", "---\na: \"'x'\"\n---\n", Map{{"a", "x"}}},
        {"single around double", "---\na: '\"x\"'\n---\n", Map{{"a", "\"x\""}}},
        {"quoted block indicator", "---\na: \">\"\n  one\n  two\n---\n", Map{{"a", "one two"}}},
        {"indicator with a comment", "---\na: > # c\n  one\n---\n", Map{{"a", "> # c"}}},
        {"indicator then unindented line", "---\na: |\nb: 1\n---\n", Map{{"a", ""}, {"b", "1"}}},
        {"indicator at the end", "---\na: |-\n---\n", Map{{"a", ""}}},
        {"blank block lines", "---\na: >\n  \n \t\n   \n---\n", Map{{"a", "  "}}},
        {"empty line ends the block", "---\na: >\n  one\n\n  b: 2\n---\n",
         Map{{"a", "one"}, {"b", "2"}}},
        {"nested mapping flattened", "---\nmeta:\n  owner: me\n---\n",
         Map{{"meta", ""}, {"owner", "me"}}},
        {"list items", "---\ntags:\n  - plain\n  - k: v\n---\n", Map{{"tags", ""}, {"- k", "v"}}},
        {"brackets kept", "---\nt: [a, b]\n---\n", Map{{"t", "[a, b]"}}},
        {"last wins", "---\na: 1\na: >\n  2\n---\n", Map{{"a", "2"}}},
        {"hash in value, indented comment", "---\na: x # y\n   # note: no\n---\n",
         Map{{"a", "x # y"}}},
    };
    // EXPECT lets the remaining rows run after a failure, and the name tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(parse_skill_frontmatter(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace quillmesh::core::catalog
