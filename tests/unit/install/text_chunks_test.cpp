#include "core/install/text_chunks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qi = quillmesh::core::install;

TEST(TextChunks, ViewsStayPutThroughGrowthMovesAndAdoption) {
    qi::TextChunks a;
    std::vector<std::pair<std::string_view, std::string>> seen;
    auto keep = [&](qi::TextChunks& to, std::initializer_list<std::string_view> parts) {
        std::string want;
        for (auto p : parts) want += p;
        seen.emplace_back(to.put(parts), want);
    };
    // Enough paths for several chunks, and one text larger than any chunk.
    for (int i = 0; i < 3000; ++i)
        keep(a, {"/home/u/.claude/skills/", std::to_string(i), "/SKILL.md"});
    keep(a, {std::string(100 * 1024, 'b')});
    keep(a, {"", ""});

    qi::TextChunks b;
    keep(b, {"written before the adoption"});
    b.adopt(std::move(a));
    keep(b, {"written after it"});
    // A list left empty by a move or an adoption writes into chunks of its own.
    keep(a, {"the emptied list again"});
    qi::TextChunks c(std::move(b));
    keep(b, {"the moved-from list again"});
    keep(c, {"the new owner"});

    for (const auto& [view, want] : seen) ASSERT_EQ(view, want);
}
