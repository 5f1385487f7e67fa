/*
 * Checks the JSON writer byte for byte. A table of inputs and expected escapes covers quoting with
 * non-ASCII escaping on, including broken UTF-8; the tests after it cover copying such bytes
 * unchanged and the gate_escapes variant. The rest drive json::Writer through chained calls, where
 * inside an object a key() comes before the value it names, and compare the finished text in
 * compact and pretty form.
 */
#include "platform/json/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = quillmesh::platform::json;

namespace {

struct EscapeCase {
    std::string input;
    // Holds the text without the surrounding quotes; the test adds them, since quote() returns
    // them as part of its result.
    std::string escaped;  // with non-ASCII escaping on
};

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, QuotesByteExactly) {
    EXPECT_EQ(json::quote(GetParam().input, true), "\"" + GetParam().escaped + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, EscapeTable,
    ::testing::Values(EscapeCase{"", ""}, EscapeCase{"plain /\x7f", "plain /\x7f"},
                      EscapeCase{"q\"b\\t\tn\n", "q\\\"b\\\\t\\tn\\n"},
                      EscapeCase{"\b\f\r", "\\b\\f\\r"},
                      EscapeCase{"\x01\x1b\x1f", "\\u0001\\u001b\\u001f"},
                      EscapeCase{"\xc3\xa9", "\\u00e9"},      // é
                      EscapeCase{"\xe2\x82\xac", "\\u20ac"},  // €
                      EscapeCase{"\xf0\x9f\x98\x80",
                                 "\\uD83D\\ude00"},  // U+1F600: upper high, lower low
                      EscapeCase{"\xf4\x8f\xbf\xbf", "\\uDBFF\\udfff"},  // U+10FFFF
                      EscapeCase{"\xc0\x80x", "\\ufffdx"},               // overlong
                      EscapeCase{"\xc1\xbf", "\\ufffd"},
                      EscapeCase{"\xe2"
                                 "ab!",
                                 "\\ufffdab!"},  // a bad group never swallows what follows
                      EscapeCase{"\xed\xa0\x80", "\\ufffd"},      // encoded surrogate
                      EscapeCase{"\xe0\x80\x80", "\\ufffd"},      // overlong 3-byte
                      EscapeCase{"\xf0\x80\x80\x80", "\\ufffd"},  // overlong 4-byte
                      EscapeCase{"\xf4\x90\x80\x80", "\\ufffd"},  // above U+10FFFF
                      EscapeCase{"\xf5"
                                 "abc",
                                 "\\ufffdabc"},
                      EscapeCase{"\xff"
                                 "abcd",
                                 "\\ufffdabcd"},
                      EscapeCase{"caf\xe9 au", "caf\\ufffd au"},  // Latin-1 text
                      EscapeCase{"a\x80\xbf"
                                 "b",
                                 "a\\ufffd\\ufffdb"},  // stray continuation bytes replaced
                      EscapeCase{"end\xe2\x82", "end\\ufffd"}));  // cut group at the end

TEST(JsonQuote, WithoutEscapingNonAsciiBytesAreCopied) {
    // The byte FF is not valid UTF-8 and still passes through unchanged, so with the switch off
    // quote() does not repair its input. The line feed is escaped either way.
    EXPECT_EQ(json::quote("\xc3\xa9\xff\n", false), "\"\xc3\xa9\xff\\n\"");
}

// The gate's records and the hand-built documents spell \b and \f as \u escapes.
TEST(JsonEscape, GateEscapesEveryControlByteAndCopiesTheRest) {
    const json::EscapeOptions gate = json::gate_escapes;
    EXPECT_EQ(json::escaped("\"", gate), "\\\"");
    EXPECT_EQ(json::escaped("\\", gate), "\\\\");
    EXPECT_EQ(json::escaped("a\nb\rc\td", gate), "a\\nb\\rc\\td");
    // The length is given because the literal contains a zero byte; built from the pointer alone,
    // the string would end before it.
    EXPECT_EQ(json::escaped(std::string("\x01\x1b\x00", 3), gate), "\\u0001\\u001b\\u0000");
    EXPECT_EQ(json::escaped("\b\f", gate), "\\u0008\\u000c");
    // Without the options the short forms \b and \f are used, in contrast to the line above.
    EXPECT_EQ(json::escaped("\b\f"), "\\b\\f");
    EXPECT_EQ(json::escaped("caf\xC3\xA9 \x7f ok", gate), "caf\xC3\xA9 \x7f ok");
    // The input is a backslash followed by the letter n, not a line feed, so just the backslash is
    // doubled.
    EXPECT_EQ(json::escaped("\\n", gate), "\\\\n");
}

TEST(JsonEscape, GateQuotesAndEscapes) {
    const json::EscapeOptions gate = json::gate_escapes;
    EXPECT_EQ(json::quote("", gate), "\"\"");
    EXPECT_EQ(json::quote("\x1b", gate), "\"\\u001b\"");
    EXPECT_EQ(json::quote("a\"b\\c\n", gate), "\"a\\\"b\\\\c\\n\"");
}

TEST(JsonWriter, CompactKeepsMemberOrder) {
    json::Writer w;
    // Each call returns the writer, which allows chaining, and the commas come from the writer's
    // own state. Members appear in call order: z stays ahead of a.
    w.begin_object().member("z", "1").member("a", true).member("n", 3);
    w.key("list").begin_array().value("x").null().value(-2).end_array();
    w.key("empty").begin_object().end_object();
    // The text goes in unchanged as the member's value, with no quotes or escapes added, so the
    // caller has to pass valid JSON.
    w.key("raw").raw("{\"k\":[1]}");
    w.end_object();
    EXPECT_EQ(w.str(),
              "{\"z\":\"1\",\"a\":true,\"n\":3,\"list\":[\"x\",null,-2],\"empty\":{},"
              "\"raw\":{\"k\":[1]}}");
}

TEST(JsonWriter, PrettyUsesFourSpacesAndKeepsEmptyContainersShort) {
    json::WriteOptions opt;
    opt.pretty = true;
    json::Writer w(opt);
    w.begin_object().member("a", "b");
    // Array elements sit two levels deep and so get eight spaces. The empty array below stays as
    // [] on its own line, with no break between the brackets.
    w.key("c").begin_array().value(1).value(2.5).end_array();
    w.key("d").begin_array().end_array();
    w.end_object();
    EXPECT_EQ(
        w.str(),
        "{\n    \"a\": \"b\",\n    \"c\": [\n        1,\n        2.5\n    ],\n    \"d\": []\n}");
}

TEST(JsonWriter, EscapingSwitchAppliesToKeysAndValues) {
    json::WriteOptions opt;
    opt.escape_non_ascii = true;
    json::Writer w(opt);
    // The same two bytes serve as key and as value, so a switch that reached one of them alone
    // would show.
    w.begin_object().member("\xc3\xa9", "\xc3\xa9").end_object();
    EXPECT_EQ(w.str(), "{\"\\u00e9\":\"\\u00e9\"}");
}

TEST(JsonWriter, StringListIsOneArrayMember) {
    struct Case {
        bool pretty;
        std::vector<std::string> items;
        const char* want;
    };
    for (const Case& c :
         {Case{false, {}, "{\"l\":[],\"n\":1}"},
          Case{false, {"", "a\"b", "\xc3\xa9"}, "{\"l\":[\"\",\"a\\\"b\",\"\\u00e9\"],\"n\":1}"},
          Case{true, {}, "{\n    \"l\": [],\n    \"n\": 1\n}"},
          Case{true, {"x"}, "{\n    \"l\": [\n        \"x\"\n    ],\n    \"n\": 1\n}"}}) {
        json::WriteOptions opt;
        opt.pretty = c.pretty;
        opt.escape_non_ascii = true;
        json::Writer w(opt);
        // The member n after the list shows that the separator is right once the array has closed,
        // for an empty list as well as a filled one.
        w.begin_object().member("l", c.items).member("n", 1).end_object();
        EXPECT_EQ(w.str(), c.want);
    }
}

}  // namespace
