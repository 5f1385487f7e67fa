/*
 * Pins lenient_int with one table: it reads the leading number, honours base prefixes and returns
 * 0 when none can be read. A single underscore between digits is skipped, so "1_000" gives 1000
 * but "10_" gives 0, and values beyond 32 bits stop at the nearest limit.
 */
#include <gtest/gtest.h>

#include "cli/lenient_int.h"

TEST(LenientInt, Table) {
    struct Case {
        const char* text;
        int32_t want;
    } cases[] = {
        {"1_000", 1000},
        {"0x1F", 31},
        {"0X1f", 31},
        {"08", 8},
        {"12abc", 12},
        {"3.5", 3},
        {"1_x", 1},
        {"1__0", 0},
        {"10_", 0},
        {"_1", 0},
        {"-_1", 0},
        {"", 0},
        {"abc", 0},
        {"-42", -42},
        {"+7", 7},
        {"0b101", 5},
        {"0o17", 15},
        {"0x_ff", 255},
        {"0x", 0},
        {"0", 0},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483648LL},
        {"-2147483648", -2147483648LL},
        {"2147483648", 2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(quillmesh::cli::lenient_int(c.text), c.want) << c.text;
}
