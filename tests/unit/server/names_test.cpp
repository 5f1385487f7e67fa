// Loop names that requests may use.
#include <gtest/gtest.h>

#include "core/loop/names.h"

namespace quillmesh::core::loop {
namespace {

TEST(LoopNames, StrictRuleOfRequests) {
    // The 64-character name is the longest one listed as accepted; the refused list has one of 65.
    for (std::string name : {std::string("nightly"), std::string("ci.check"), std::string("a"),
                             std::string("A_b-9"), std::string(64, 'x')})
        EXPECT_TRUE(is_valid_loop_name(name)) << name;
    // The length 3 keeps the NUL inside the last string; without it the literal would end at "a",
    // a valid name.
    for (std::string name :
         {std::string(), std::string(65, 'x'), std::string("-x"), std::string(".x"),
          std::string("a..b"), std::string("a/b"), std::string("a\\b"), std::string("a b"),
          std::string("a%20b"), std::string("caf\xC3\xA9"), std::string("a\0b", 3)})
        EXPECT_FALSE(is_valid_loop_name(name)) << name;
}

}  // namespace
}  // namespace quillmesh::core::loop
