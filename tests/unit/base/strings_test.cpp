#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/strings.h"
#include "platform/text/escape.h"

namespace quillmesh::core::base {
namespace {

TEST(Trim, OnlyTheSixBlanks) {
    EXPECT_EQ(trim(" \t\n\v\f\rx y\r\n"), "x y");
    EXPECT_EQ(trim("\xC2\xA0x"), "\xC2\xA0x");
    EXPECT_EQ(trim("   "), "");
}

TEST(JoinStrings, PutsTheSeparatorBetweenItemsOnly) {
    using V = std::vector<std::string>;
    EXPECT_EQ(join_strings(V{}, ", "), "");
    EXPECT_EQ(join_strings(V{"a"}, ", "), "a");
    EXPECT_EQ(join_strings(V{"a", "", "c"}, "\n"), "a\n\nc");
}

TEST(OwnerRepo, Shorthand) {
    for (const char* yes : {"acme/widgets", "acme/.github", "my-org/repo.js", "src/main.rs"})
        EXPECT_TRUE(is_owner_repo_shorthand(yes)) << yes;
    for (const char* no : {"acme/", "/acme", ".acme/x", "a/b/c", "acme/wid+x", "acme/wid get",
                           "acme/..", "acme/.", "", "acme"})
        EXPECT_FALSE(is_owner_repo_shorthand(no)) << no;
}

TEST(OwnerRepo, FromPrompt) {
    EXPECT_EQ(resolve_owner_repo_from_prompt("please fix (acme/widgets), thanks"), "acme/widgets");
    EXPECT_EQ(resolve_owner_repo_from_prompt("look at acme/widgets."), "acme/widgets.");
    EXPECT_EQ(resolve_owner_repo_from_prompt("see https://github.com/acme/widgets"), std::nullopt);
    EXPECT_EQ(resolve_owner_repo_from_prompt("two  spaces\tacme/x"), std::nullopt);
    EXPECT_EQ(resolve_owner_repo_from_prompt("x \"acme/y\n\""), "acme/y");
    EXPECT_EQ(resolve_owner_repo_from_prompt(""), std::nullopt);
}

// Report lines are checked eight bytes a step: a control byte anywhere in a line, short or
// long, at a step's edges or in its tail, is escaped, and bytes of other scripts and the ones
// next to the control range are left alone.
TEST(Strings, ReportLinesEscapeEveryControlByte) {
    const std::string clean = "  ✓  Installed: /home/ü/.claude/skills/x/SKILL.md ~ !";
    EXPECT_EQ(join_report_lines({clean, clean}), clean + "\n" + clean);
    for (size_t at = 0; at <= clean.size(); ++at) {
        for (char c : {'\x01', '\x1f', '\x7f', '\t'}) {
            std::string line = clean;
            line.insert(at, 1, c);
            std::string want = clean;
            const char* hex = "0123456789abcdef";
            want.insert(at, std::string("\\x") + hex[(c >> 4) & 15] + hex[c & 15]);
            EXPECT_EQ(join_report_lines({line}), want) << at << " " << int(c);
            EXPECT_EQ(escape_control_bytes(line), want) << at << " " << int(c);
            EXPECT_EQ(escape_control_bytes(line.substr(at > 6 ? at - 6 : 0, 9)),
                      want.substr(at > 6 ? at - 6 : 0, 12))
                << at << " " << int(c);
        }
    }
}

// Listings keep their own tabs and line breaks; every control byte inside a field is escaped,
// tabs and line breaks included.
TEST(Strings, FieldsKeepTheirSeparators) {
    EXPECT_EQ(join_escaped_fields({"a\tb", "\x1b]0;t\x07", ""}), "a\\x09b\t\\x1b]0;t\\x07\t");
    EXPECT_EQ(quillmesh::platform::text::escape_control_bytes_by_field("a\tb\x1b\nc\r\n\t"),
              "a\tb\\x1b\nc\\x0d\n\t");
}

// A JSON reader's excerpt keeps its own two colour codes around the failing value; whatever the
// quoted file brings along, another escape sequence or a lone escape, is escaped.
TEST(Strings, ExcerptsKeepOnlyTheirColourCodes) {
    EXPECT_EQ(quillmesh::platform::text::escape_control_bytes_keeping_colour(
                  "x \033[31mv\033]0;t\007\033[0m\n\033[31m~\033[0m\033\033[3"),
              "x \033[31mv\\x1b]0;t\\x07\033[0m\n\033[31m~\033[0m\\x1b\\x1b[3");
}

using Strings = std::vector<std::string>;

TEST(SplitList, TrimsEachPieceAndDropsEmptyOnes) {
    const struct {
        std::string text, separators;
        Strings want;
    } cases[] = {
        {"", ",", {}},
        {" a , b ,, c ", ",", {"a", "b", "c"}},
        {",a,", ",", {"a"}},
        {"  ,  ", ",", {}},
        {"A,a,A", ",", {"A", "a", "A"}},
        {"\t\v\fa\r\n", ",", {"a"}},
        // Only the six ASCII blanks are trimmed, never a no-break space.
        {"\xC2\xA0x", ",", {"\xC2\xA0x"}},
        {"a\nb", ",", {"a\nb"}},
        {" a, b\n c,,\n", ",\n", {"a", "b", "c"}},
        {"[Read, Grep]", ",\n", {"[Read", "Grep]"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_list(c.text, c.separators), c.want) << c.text;
}

TEST(StripQuotes, DoubleQuotesFirstThenSingleAtEitherEndUnpaired) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("x")", "x"},
        {"'x'", "x"},
        {R"(""x")", "x"},
        {R"("x)", "x"},
        {R"("'x'")", "x"},
        // Single quotes around double quotes keep the double quotes.
        {R"('"x"')", R"("x")"},
        {R"(a"b)", R"(a"b)"},
        {R"(" x ")", " x "},
        {R"("")", ""},
        {"", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(strip_quotes(text), want) << text;
}

}  // namespace
}  // namespace quillmesh::core::base
