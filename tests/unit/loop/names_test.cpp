// The two loop-name rules: the strict one of outside requests and the join guard of lookups.
#include <gtest/gtest.h>

#include <string>

#include "core/loop/loop.h"

namespace quillmesh::core::loop {
namespace {

// Runs a table of names through both rules and checks the two verdicts apart, since a name may
// pass the join guard and still fail the strict rule. No row has a name that the strict rule takes
// and the join guard refuses. Both stop at 64 characters: 64 pass, 65 fail.
TEST(LoopNames, StrictAndJoinRules) {
    struct Case {
        std::string name;
        bool valid;
        bool joinable;
    };
    // The row with a NUL gives its length of 3, because a plain literal would end at the NUL and
    // test only "a".
    const Case cases[] = {
        {"daily-triage", true, true},
        {"A.b_c-9", true, true},
        {"a.b.c", true, true},
        {std::string(64, 'x'), true, true},
        {std::string(65, 'x'), false, false},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"a..b", false, false},
        {".hidden", false, true},
        {"-rf", false, true},
        {"a/b", false, false},
        {"a\\b", false, false},
        {"a%2e", false, true},
        {"with space", false, true},
        {std::string("a\0b", 3), false, false},
        {"caf\xC3\xA9", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_loop_name(c.name), c.valid) << c.name;
        EXPECT_EQ(is_joinable_loop_name(c.name), c.joinable) << c.name;
    }
}

}  // namespace
}  // namespace quillmesh::core::loop
