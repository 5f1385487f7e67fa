#include "core/base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmesh::core::base {
namespace {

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
