#include "core/base/unicode_lower.h"

#include <gtest/gtest.h>

#include <string>

using quillmesh::core::base::simple_lower;

TEST(SimpleLower, MapsBeyondAscii) {
    EXPECT_EQ(simple_lower("ÀÉÎ-Ωx-ДЁ"), "àéî-ωx-дё");
    EXPECT_EQ(simple_lower("日本"), "日本");
    // Mappings outside the Latin-1, Latin Extended-A, basic Greek and Cyrillic blocks, and
    // ones that change the length of the encoding.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\u0130", "i"},                       // capital I with dot above
        {"\u212A", "k"},                       // Kelvin sign
        {"\u1E9E", "\u00DF"},                  // capital sharp s
        {"\u0386\u0531", "\u03AC\u0561"},      // Greek with tonos, Armenian
        {"\uFF21", "\uFF41"},                  // fullwidth A
        {"\U00010400", "\U00010428"},          // Deseret
        {"A\xC3(\xE2\x82", "a\xC3(\xE2\x82"},  // malformed bytes are kept
        {"\xED\xA0\x80Z", "\xED\xA0\x80z"},    // an encoded surrogate is not decoded
    };
    for (const auto& c : cases) EXPECT_EQ(simple_lower(c.in), c.out) << c.in;
}
