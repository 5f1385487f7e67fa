// YAML text in, compact JSON text (or the exact error message) out.
#include <gtest/gtest.h>

#include <string>

#include "yaml/flow.h"
#include "yaml/json_emit.h"
#include "yaml/reader.h"
#include "yaml/scalar.h"

using namespace quillmesh::yaml;

namespace {

// Checks a YAML reader by feeding it small texts and comparing the whole result as one string.
// Each table row goes through run, which parses the text and gives back either compact JSON or a
// marked error message, so good and bad input share one table and one assertion. Helper functions
// build the inputs that are too large to write out, such as deep nesting and repeated aliases. The
// separate tests at the end call the flow parser, the scalar parser and the JSON writer directly,
// for behaviour that the path through run hides or does not reach.
struct Case {
    // Also becomes the test's name once other characters are turned into underscores, so two rows
    // must still differ after that change.
    const char* name;
    // Owns its text, because several rows are built at startup from temporary strings that a plain
    // pointer would outlive.
    std::string yaml;
    std::string expect;  // JSON text, or "!" followed by the error message
};

// Turns both outcomes into one string. JSON text cannot begin with "!", so an error can never be
// mistaken for a parsed value.
std::string run(const std::string& text) {
    auto v = parse_text(text);
    // The message is kept whole, including its line number, so a row fails if the wording or the
    // reported line changes.
    if (!v) return "!" + v.message();
    return to_json(*v);
}

// Wraps a single 1 in n pairs: deep("[", "]", 2) gives "[[1]]". With brackets the text is already
// compact JSON, so the row with 50 levels uses the same call for input and expected output.
std::string deep(const std::string& open, const std::string& close, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += "1";
    for (int i = 0; i < n; ++i) s += close;
    return s;
}

// Builds n nested keys, each one space deeper than the last, around a final "k: 1". For n = 2 the
// lines are "k:", " k:" and "  k: 1".
std::string deep_block(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(static_cast<size_t>(i), ' ') + "k:\n";
    return s + std::string(static_cast<size_t>(n), ' ') + "k: 1\n";
}

// Each level lists the previous anchor ten times: 10^levels nodes once written out.
std::string alias_bomb(int levels) {
    // The plain string x is the only leaf; every later level is a list of aliases to the level
    // before it.
    std::string s = "l0: &l0 x\n";
    for (int i = 1; i <= levels; ++i) {
        s += "l" + std::to_string(i) + ": &l" + std::to_string(i) + "\n";
        // Refers to the level just finished, so the anchor is already defined when the alias is
        // read; an alias ahead of its anchor reads as null in this reader.
        for (int j = 0; j < 10; ++j) s += "  - *l" + std::to_string(i - 1) + "\n";
    }
    return s;
}

// A long anchored string repeated by aliases: few nodes, but many bytes once written out.
std::string long_string_aliases(size_t length, int aliases) {
    std::string s = "s: &s " + std::string(length, 'x') + "\nl:\n";
    // With 20,000 bytes each, 838 copies make 16,760,000 bytes, just under the 16,777,216 of 16
    // MiB, and one more makes 16,780,000.
    for (int i = 0; i < aliases; ++i) s += "  - *s\n";
    return s;
}

// The rows fix this reader's own rules, which are not always those of the YAML standard: an alias
// without an anchor gives null, and a !!str tag leaves 123 a number. Expected values are JSON
// inside C++ literals, so "\\n" there means the two characters of a JSON escape, while "\n" in the
// input is a real line break. The byte order mark is kept in a literal of its own because the "a"
// after it is a hex digit and would otherwise be read as part of the last \x escape.
const Case kCases[] = {
    // documents and ignorable lines
    {"empty", "", "null"},
    {"blank lines", "\n  \n\n", "null"},
    {"comments only", "# a\n  # b\n", "null"},
    {"markers only", "---\n...\n---\n", "null"},
    {"bom",
     "\xEF\xBB\xBF"
     "a: 1",
     "{\"a\":1}"},
    {"crlf line numbers", "a: 1\r\nb: x\r\n  c: 2", "!yaml: unexpected indentation on line 3"},
    {"lone cr", "a: 1\rb: 2", "{\"a\":1,\"b\":2}"},
    {"markers join documents", "a: 1\n---\nb: 2",
     "!yaml: a second document is not supported on line 2"},
    {"marker with content", "a: 1\n--- b: 2",
     "!yaml: a second document is not supported on line 2"},
    {"directive", "%YAML 1.2\n---\na: 1", "{\"a\":1}"},
    {"directive after content is a key", "a: 1\n%x: 2", "{\"a\":1,\"%x\":2}"},
    {"marker with block scalar", "--- |\n  x", "\"x\\n\""},
    // comments and entries
    // "#" starts a comment only at the start of a line or after a blank.
    {"hash inside a word", "x: a#b", "{\"x\":\"a#b\"}"},
    {"hash ends a word", "x: Supports C# # the language", "{\"x\":\"Supports C#\"}"},
    {"hash in a url", "u: https://x.example/docs#install",
     "{\"u\":\"https://x.example/docs#install\"}"},
    {"comment after a tab", "x: a\t# c", "{\"x\":\"a\"}"},
    {"comment as the whole value", "x: #c\ny: 1", "{\"x\":null,\"y\":1}"},
    {"apostrophe shields comment", "x: it's # c", "{\"x\":\"it's # c\"}"},
    {"comment inside brackets", "x: [a # c]", "{\"x\":[\"a # c\"]}"},
    {"no space after colon", "a:b", "\"a:b\""},
    {"nested colon in value", "a: b: c", "{\"a\":\"b: c\"}"},
    {"space before colon", "a : b", "{\"a\":\"b\"}"},
    {"numeric key stays text", "1: a", "{\"1\":\"a\"}"},
    {"quoted empty key", "'': a", "{\"\":\"a\"}"},
    {"apostrophe in key", "don't: x", "\"don't: x\""},
    {"apostrophe in value", "key: don't", "{\"key\":\"don't\"}"},
    // plain continuation
    {"plain continuation", "a:\n  b\n  c", "{\"a\":\"b c\"}"},
    {"plain continuation blank", "a:\n  b\n\n  c", "{\"a\":\"b\\nc\"}"},
    {"plain continuation comment line", "a:\n  b\n  # x\n  c", "{\"a\":\"b\\nc\"}"},
    {"no continuation on key line", "a: foo\n  bar", "!yaml: unexpected indentation on line 2"},
    {"continued scalar is typed", "x\n  1", "\"x 1\""},
    // sequences and item mappings
    // A list may stand at its key's indentation; a dash line is never a mapping key.
    {"block seq at key indent", "k:\n- a", "{\"k\":[\"a\"]}"},
    {"products at key indent", "products:\n- id: a\n  n: 1\n- id: b\nv: 2",
     "{\"products\":[{\"id\":\"a\",\"n\":1},{\"id\":\"b\"}],\"v\":2}"},
    {"item key list at its indent", "- k:\n  - a\n  m: 1", "[{\"k\":[\"a\"],\"m\":1}]"},
    {"dash line after a value", "a: 1\n- id: b", "!yaml: expected a mapping entry on line 2"},
    {"nested block seq", "k:\n  - a", "{\"k\":[\"a\"]}"},
    {"item mapping", "- key: v\n  k2: w", "[{\"key\":\"v\",\"k2\":\"w\"}]"},
    {"item mapping off by one", "- key: v\n   k2: w", "!yaml: unexpected indentation on line 2"},
    {"item mapping wide dash", "-   key: v\n    k2: v", "!yaml: unexpected indentation on line 2"},
    {"dash dash", "- - a", "[\"- a\"]"},
    // Nothing after the root node may be dropped silently.
    {"sequence ends at non item", "- a\n-b", "!yaml: unexpected content on line 2"},
    {"root ends after sequence", "- a\nb: 1", "!yaml: unexpected content on line 2"},
    {"indented first line", " products:\n  - id: a\nx: 1", "!yaml: unexpected content on line 3"},
    {"content after a comment tail", "a: 1\n# c\n\n- b",
     "!yaml: expected a mapping entry on line 4"},
    {"empty item", "-\n- x", "[null,\"x\"]"},
    {"item nested block", "-\n  a: 1", "[{\"a\":1}]"},
    {"repeated key", "a: 1\nb: 2\na: 3", "!yaml: duplicate key \"a\" on line 3"},
    {"repeated key in a list item", "- k: 1\n  j: 2\n  k: 3",
     "!yaml: duplicate key \"k\" on line 3"},
    {"repeated key nested", "a:\n  b: 1\n  b: 1", "!yaml: duplicate key \"b\" on line 3"},
    {"repeated key in a flow object", "a: 1\nb: {x: 1, x: 2}",
     "!yaml: duplicate key \"x\" in flow object on line 2"},
    {"same key in two mappings", "a:\n  k: 1\nb:\n  k: 2", "{\"a\":{\"k\":1},\"b\":{\"k\":2}}"},
    {"document after an end marker", "a: 1\n...\nb: 2",
     "!yaml: a second document is not supported on line 3"},
    {"end marker closes the document", "a: 1\n...\n# done", "{\"a\":1}"},
    {"marker inside a block scalar", "a: |\n  ---\n  x", "{\"a\":\"---\\nx\\n\"}"},
    {"value error names its line", "a: 1\nb:\n  c: \"\\q\"",
     "!yaml: unknown escape sequence \\q on line 3"},
    {"insertion order", "k:\n  z: 1\n  a: 2", "{\"k\":{\"z\":1,\"a\":2}}"},
    // anchors, aliases, tags
    {"anchors", "a: &x 1\nb: *x\nc: *nope", "{\"a\":1,\"b\":1,\"c\":null}"},
    {"alias before anchor", "b: *x\na: &x 1", "{\"b\":null,\"a\":1}"},
    {"anchored mapping", "a: &m\n  k: v\nb: *m", "{\"a\":{\"k\":\"v\"},\"b\":{\"k\":\"v\"}}"},
    {"alias with extra text", "a: *x extra", "{\"a\":\"extra\"}"},
    {"tag does not type", "a: !!str 123", "{\"a\":123}"},
    {"decorated root", "&a\nb: 1", "!yaml: unexpected content on line 2"},
    {"decorated root alone", "&a", "\"\""},
    {"item anchor", "- &i x\n- *i", "[\"x\",\"x\"]"},
    // quoted scalars
    {"quoted trailing text", "a: 'x' trailing", "!yaml: unterminated quoted string on line 1"},
    {"quoted multi line", "a: \"x\n  y\"", "{\"a\":\"x y\"}"},
    {"quoted comment after close", "a: \"x\n  y\" # c",
     "!yaml: unterminated quoted string on line 1"},
    {"double quoted four lines", "a: \"a\n\n\nb\"", "{\"a\":\"a\\n\\nb\"}"},
    {"double quoted trailing empty", "a: \"a\n\"", "{\"a\":\"a \"}"},
    {"double quoted two empty", "a: \"\n\"", "{\"a\":\"  \"}"},
    {"single doubled quote", "a: 'it''s'", "{\"a\":\"it's\"}"},
    {"single keeps backslash", "a: 'a\\nb'", "{\"a\":\"a\\\\nb\"}"},
    {"escaped slash", "a: \"a\\/b\"", "{\"a\":\"a/b\"}"},
    {"unicode escape", "a: \"\\u00e9\"", "{\"a\":\"\xC3\xA9\"}"},
    {"unknown escape", "a: \"\\x41\"", "!yaml: unknown escape sequence \\x on line 1"},
    {"short unicode", "a: \"\\u12\"", "!yaml: invalid unicode escape on line 1"},
    {"bad hex", "a: \"\\uzz12\"", "!common_parse_uint: syntax error zz12 on line 1"},
    {"underscore in hex", "a: \"\\u1_23\"", "!common_parse_uint: syntax error 1_23 on line 1"},
    {"surrogate pair", "a: \"\\ud83d\\ude00\"", "{\"a\":\"\xF0\x9F\x98\x80\"}"},
    {"lone high surrogate", "a: \"\\ud83dx\"", "{\"a\":\"\xEF\xBF\xBDx\"}"},
    {"lone low surrogate", "a: \"\\ude00\"", "{\"a\":\"\xEF\xBF\xBD\"}"},
    {"two highs", "a: \"\\ud83d\\ud83d\\ude00\"", "{\"a\":\"\xEF\xBF\xBD\xF0\x9F\x98\x80\"}"},
    {"quoted number stays text", "a: \"123\"", "{\"a\":\"123\"}"},
    {"inner quote ends early", "a: \"a\"b\"", "!yaml: unterminated quoted string on line 1"},
    {"closed mid line, more lines follow", "a: \"x\" y\nb: 1\nc: \"2\"",
     "!yaml: unterminated quoted string on line 1"},
    {"backslash before line end", "a: \"x\\\n  y\"",
     "!yaml: unknown escape sequence \\  on line 1"},
    {"doubled quote before line end", "a: 'x''\n  y'", "{\"a\":\"x' y\"}"},
    {"many decorators",
     "a: " +
         [] {
             // Puts a thousand tag and anchor pairs before one value: "!t &a0 !t &a1 " and so on
             // up to a999.
             std::string s;
             for (int i = 0; i < 1000; ++i) s += "!t &a" + std::to_string(i) + " ";
             // The alias names the last anchor, so the row passes only if the whole run of
             // decorators is consumed and a999 is bound to x.
             return s + "x\nb: *a999";
         }(),
     "{\"a\":\"x\",\"b\":\"x\"}"},
    // scalar typing
    {"nulls", "[null, NULL, Null, ~, ~~]", "[null,null,null,null,\"~~\"]"},
    {"bools", "[True, YES, on, Off, NO, y, n]", "[true,true,true,false,false,\"y\",\"n\"]"},
    {"integers", "[007, 017, 0x1F, 0o17, 0b101, 1__0, _, +1, 0]", "[7,17,31,15,5,10,\"_\",1,0]"},
    {"signed", "[-1, -0, -0x10]", "[-1,0,-16]"},
    {"u64 max", "a: 18446744073709551615", "{\"a\":18446744073709551615}"},
    {"u64 overflow", "a: 18446744073709551616", "{\"a\":\"18446744073709551616\"}"},
    {"i64 below min", "a: -9223372036854775809", "{\"a\":-9223372036854775808}"},
    {"i64 far below", "a: -18446744073709551616", "{\"a\":\"-18446744073709551616\"}"},
    {"floats", "[1.5, .5, 5., 1e3, 1_000.5]", "[1.5,0.5,5.0,1000.0,1000.5]"},
    {"float strings", "[1.2.3, '1,000', 12abc, 0x, 0o8, .inf, -.inf, .nan, inf, nan]",
     "[\"1.2.3\",\"1,000\",\"12abc\",\"0x\",\"0o8\",\".inf\",\"-.inf\",\".nan\",\"inf\","
     "\"nan\"]"},
    {"no mantissa digits stay text", "[e, E, ., +e, e+, -e, -.]",
     "[\"e\",\"E\",\".\",\"+e\",\"e+\",\"-e\",\"-.\"]"},
    {"no exponent digits stay text", "[1e, 1e+]", "[\"1e\",\"1e+\"]"},
    {"overflowing float stays text", "a: 1e400", "{\"a\":\"1e400\"}"},
    {"underflow is zero", "a: 1e-400", "{\"a\":0.0}"},
    {"negative zero", "a: -0.0", "{\"a\":-0.0}"},
    // flow values
    {"trailing comma", "[1, 2, ]", "[1,2]"},
    {"lone comma", "[,]", "[\"\"]"},
    {"double comma", "[1,,2]", "[1,\"\",2]"},
    {"empty flow value", "{a: }", "{\"a\":\"\"}"},
    {"empty collections", "a: [ ]\nb: {}", "{\"a\":[],\"b\":{}}"},
    {"flow key without colon", "a: {a, b}", "!yaml: expected `:` in flow object on line 1"},
    {"flow key without colon 2", "a: {a: 1, b}", "!yaml: expected `:` in flow object on line 1"},
    {"flow url key", "{scheme://x: 1}", "{\"scheme\":\"//x: 1\"}"},
    {"nested flow", "[a, [b, c], {d: f}]", "[\"a\",[\"b\",\"c\"],{\"d\":\"f\"}]"},
    {"flow decorators", "[*x, &y z, !t w]", "[\"\",\"z\",\"w\"]"},
    {"flow typing", "[true, null, ~, 1.5, -3, yes]", "[true,null,null,1.5,-3,true]"},
    {"colon in flow scalar", "[a: b]", "[\"a: b\"]"},
    {"flow map spaces", "{a: 1 b: 2}", "{\"a\":\"1 b: 2\"}"},
    {"flow unterminated", "a: [1, 2", "!yaml: unterminated flow collection on line 1"},
    {"flow over lines", "a: [\n  1,\n  2\n]\nb: 3", "{\"a\":[1,2],\"b\":3}"},
    {"apostrophe opens flow quote", "key: [it's, x]",
     "!yaml: unterminated flow collection on line 1"},
    {"whole flow document", "[it's]", "[\"it's\"]"},
    {"flow missing comma", "a: [\"x\" y]", "!yaml: expected `,` or `]` in flow array on line 1"},
    {"flow object bad separator", "a: {a: \"1\" b}",
     "!yaml: expected `,` or `}` in flow object on line 1"},
    {"flow quoted unterminated", "a: [\"x]", "!yaml: unterminated flow collection on line 1"},
    // block scalars
    {"literal clip", "a: |\n  l1\n  l2\n\nb: x", "{\"a\":\"l1\\nl2\\n\",\"b\":\"x\"}"},
    {"literal strip", "a: |-\n  l1\n  l2\n\nb: x", "{\"a\":\"l1\\nl2\",\"b\":\"x\"}"},
    {"literal keep", "a: |+\n  l1\n  l2\n\nb: x", "{\"a\":\"l1\\nl2\\n\\n\",\"b\":\"x\"}"},
    {"folded", "a: >\n  f1\n  f2\n\n  f3", "{\"a\":\"f1 f2\\nf3\\n\"}"},
    {"folded more indented", "a: >\n  f1\n    indented\n  f2", "{\"a\":\"f1   indented f2\\n\"}"},
    {"keep empty", "a: |+\nb: x", "{\"a\":\"\\n\",\"b\":\"x\"}"},
    {"keep two blanks", "a: |+\n\n\nb: x", "{\"a\":\"\\n\\n\",\"b\":\"x\"}"},
    {"indicator ignored", "a: |2\n    x\n  y", "{\"a\":\"  x\\ny\\n\"}"},
    {"less indented line", "a: |\n  x\n b: y", "{\"a\":\" x\\nb: y\\n\"}"},
    {"keep then strip", "a: |-+\n  x\n\n", "{\"a\":\"x\\n\\n\"}"},
    {"block at end", "a: |", "{\"a\":\"\"}"},
    {"block keeps comments", "a: |\n  # not a comment\n  ---",
     "{\"a\":\"# not a comment\\n---\\n\"}"},
    // tabs and nesting
    {"tab indentation", "a:\n\tb: 1", "!yaml: tabs are not supported for indentation on line 2"},
    {"tab after content", "a: b\tc", "{\"a\":\"b\\tc\"}"},
    {"deep flow", "a: " + deep("[", "]", 300), "!yaml: nesting too deep on line 1"},
    {"deep flow document", "\n\n" + deep("[", "]", 300), "!yaml: nesting too deep on line 3"},
    {"deep block", deep_block(300), "!yaml: nesting too deep on line 257"},
    {"alias bomb", alias_bomb(9), "!yaml: aliases expand too far on line 65"},
    // 839 copies of 20,000 bytes pass 16 MiB; the 839th alias stands on line 841.
    {"long string aliases", long_string_aliases(20000, 1000),
     "!yaml: aliases expand too far on line 841"},
    {"flow within limit", deep("[", "]", 50), deep("[", "]", 50)},
};

// Adds no state of its own; the base class supplies GetParam, which returns the row under test.
class ReaderTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderTable, YamlToJson) {
    // Compares the complete text, so key order, number format and error wording all count.
    EXPECT_EQ(run(GetParam().yaml), GetParam().expect);
}

// The last argument names each test after its row instead of its index, which keeps names stable
// when rows are added. GoogleTest accepts only letters, digits and underscores here and refuses
// duplicates.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderTable, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n;
    // "lone cr" becomes "lone_cr". The cast to unsigned char matters because std::isalnum is
    // undefined for negative values other than EOF, which a plain char can hold.
    for (char c : std::string(info.param.name))
        n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
});

// Calls the flow parser without the reader around it, so the message carries no line number,
// unlike the errors in the table.
TEST(FlowValue, TrailingContentIsRefused) {
    // The second text shows that a comment after the closing bracket counts as trailing content at
    // this level; the parser does not strip it.
    for (const char* text : {"[a]x", "[a] # c"}) {
        auto v = parse_flow_value(text);
        // Stops the test if parsing succeeded, since the next check needs an error message to
        // read.
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.message(), "yaml: unexpected trailing flow content");
    }
}

// Given the whole scalar, parse_scalar takes the outer quotes as the delimiters and keeps the one
// between them. The same text as a value in a document is an error, as the row "inner quote ends
// early" shows.
TEST(Scalar, InnerDoubleQuoteIsOrdinary) {
    auto v = parse_scalar("\"a\"b\"");
    // Must stop here on failure, because the next line dereferences the result.
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_string(), "a\"b");
}

TEST(JsonEmit, FloatsAndControlBytes) {
    // The values sit around the points where the format changes. 999999.9 and 0.0001 are written
    // plainly, while 1000000 and 0.00001 take an exponent of at least two digits. A whole number
    // without an exponent gets ".0", so it still reads as a float, and the sign of negative zero
    // is kept. 0.1 + 0.2 needs all 17 digits to read back as the same double, and 5e-324 is the
    // smallest positive one.
    struct {
        double x;
        const char* json;
    } floats[] = {{1000000.0, "1e+06"},
                  {999999.9, "999999.9"},
                  {0.00001, "1e-05"},
                  {123456789.123, "1.23456789123e+08"},
                  {1.0, "1.0"},
                  {-0.0, "-0.0"},
                  {0.1 + 0.2, "0.30000000000000004"},
                  {123456.789, "123456.789"},
                  {0.0001, "0.0001"},
                  {1.5e-7, "1.5e-07"},
                  {1e100, "1e+100"},
                  {5e-324, "5e-324"}};
    // The added f.x tells which entry failed, since all of them share this line.
    for (const auto& f : floats) EXPECT_EQ(to_json(Any::real(f.x)), f.json) << f.x;
    EXPECT_EQ(to_json(Any::string(std::string("\x01\x1b\x7f\b\t\n\f\r\"\\/", 11))),
              "\"\\u0001\\u001b\x7f\\b\\t\\n\\f\\r\\\"\\\\/\"");
}

}  // namespace
