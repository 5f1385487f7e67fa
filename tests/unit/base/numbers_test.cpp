/*
 * Tables of fixed pairs pin two conversions between text and numbers: an integer parser that reads
 * as much as makes sense and clamps to 32 bits, and a formatter whose text must read back as the
 * same double.
 */
#include "core/base/numbers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

using quillmesh::core::base::format_double;
using quillmesh::core::base::lenient_int;

namespace {

// A stray tail is dropped, so 12abc gives 12, but a doubled or final underscore voids the whole
// number: 1__0 and 10_ give 0, not 1 or 10.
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
    for (const auto& c : cases) EXPECT_EQ(lenient_int(c.text), c.want) << c.text;
}

TEST(FormatDouble, ShortestRoundTripText) {
    EXPECT_EQ(format_double(0.0), "0.0");
    EXPECT_EQ(format_double(-0.0), "-0.0");
    EXPECT_EQ(format_double(0.1), "0.1");
    EXPECT_EQ(format_double(-2.5), "-2.5");
    EXPECT_EQ(format_double(123456.0), "123456.0");
    EXPECT_EQ(format_double(0.0001), "0.0001");
    EXPECT_EQ(format_double(0.00001), "1e-05");
    EXPECT_EQ(format_double(1e6), "1e+06");
    EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "+inf");
    EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "-inf");
    // Equality is exact on purpose: the text must carry enough digits for strtod to return the
    // same double.
    for (double v : {1.0 / 3, 2e-7, 987654.321, 6.02e23})
        EXPECT_EQ(std::strtod(format_double(v).c_str(), nullptr), v);
}

}  // namespace
