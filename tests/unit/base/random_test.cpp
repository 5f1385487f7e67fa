#include <gtest/gtest.h>

#include <set>

#include "core/base/random.h"

namespace quillmesh::core::base {
namespace {

TEST(Random, HexOfTheAskedLengthAndNoRepeats) {
    for (int digits : {1, 8, 16, 17, 40}) {
        std::string h = random_hex(digits);
        EXPECT_EQ(h.size(), static_cast<size_t>(digits));
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    }
    // Ids drawn back to back, as two jobs started in the same clock tick would be.
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(random_u64());
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace quillmesh::core::base
