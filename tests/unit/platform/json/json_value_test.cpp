/*
 * Checks the JSON parser and the value tree it returns, then the conversions to whole numbers, the
 * parse options, and the scan that checks a text without building the tree. Values keep both their
 * decoded text and their source text, and much of the file pins down which of the two a lookup, a
 * copy or the writer uses. Faults are compared by reason and byte offset, and the scan must report
 * the same ones as the parser. Trees are also written back through json::Writer to show what
 * survives the round trip.
 */
#include "platform/json/json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json = quillmesh::platform::json;

namespace {

TEST(JsonParse, KeepsOrderRawTextAndUndecodedKeys) {
    // The space ahead of the byte-order mark is what makes this text fail; the same document
    // without it parses below.
    auto r = json::parse(
        " \xEF\xBB\xBF{\"b\":1,\"a\":{\"x\": [true, null, -1.5e3]},\"\\u0063\":\"v\"} ");
    ASSERT_FALSE(r.ok());  // a byte-order mark only counts at the very start
    r = json::parse(
        "\xEF\xBB\xBF{\"b\":1,\"a\":{\"x\": [true, null, -1.5e3]},\"\\u0063\":\"v\"}\n");
    ASSERT_TRUE(r.ok()) << r.message();
    const auto& doc = *r;
    ASSERT_EQ(doc.members.size(), 3u);
    EXPECT_EQ(doc.members[0].key, "b");
    EXPECT_EQ(doc.members[1].key, "a");
    EXPECT_EQ(doc.find("a")->raw(), "{\"x\": [true, null, -1.5e3]}");
    EXPECT_EQ(doc.find("c")->string_or(), "v");
    EXPECT_EQ(doc.find_raw_key("\\u0063")->text, "v");
    EXPECT_EQ(doc.find_raw_key("c"), nullptr);
    EXPECT_EQ(doc.find("b")->as_int(), 1);
    const auto& arr = doc.find("a")->find("x")->items;
    ASSERT_EQ(arr.size(), 3u);
    EXPECT_TRUE(arr[0].boolean);
    EXPECT_TRUE(arr[1].is_null());
    EXPECT_EQ(arr[2].text, "-1.5e3");
    EXPECT_EQ(arr[2].as_double(), -1500.0);
    // as_int refuses this spelling although its value, -1500, is whole. json::whole_number, tested
    // further down, does accept exponents.
    EXPECT_EQ(arr[2].as_int(), std::nullopt);
}

TEST(JsonParse, RepeatedKeysAreFoundFirstOrLast) {
    // Decoded, three members are named k, with the values 1, 2 and 3. By source spelling there are
    // two, 1 and 3, and the escaped one has to be asked for as it is written.
    auto r = json::parse(R"({"k":1,"\u006b":2,"other":0,"k":3})");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->find("k")->text, "1");
    EXPECT_EQ(r->find_last("k")->text, "3");
    EXPECT_EQ(r->find_raw_key("\\u006b")->text, "2");
    EXPECT_EQ(r->find_raw_key_last("k")->text, "3");
    EXPECT_EQ(r->find_last("missing"), nullptr);
    EXPECT_EQ(r->find_raw_key_last("missing"), nullptr);
}

TEST(JsonParse, DecodesEscapesAndSurrogates) {
    // The raw literal hands the escapes to the parser undecoded. A surrogate pair joins into one
    // four-byte UTF-8 character, while a surrogate without its partner becomes U+FFFD (EF BF BD)
    // and the text after it is kept.
    auto r = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\uD83D\ude00", "\ud800x", "\udc00"])");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->items[0].text, "\"\\/\b\f\n\r\t");
    EXPECT_EQ(r->items[1].text, "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(r->items[2].text, "\xef\xbf\xbdx");
    EXPECT_EQ(r->items[3].text, "\xef\xbf\xbd");
}

TEST(JsonParse, RefusesMalformedDocuments) {
    for (const char* bad :
         {"", "{", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "01", "1.", "-", "1e", "tru", "\"\x01\"",
          "\"abc", "\"\\x\"", "\"\\u12\"", "{} {}", "[1 2]", "{1:2}", "nul"}) {
        auto r = json::parse(bad);
        EXPECT_FALSE(r.ok()) << bad;
        // EXPECT_FALSE lets the loop go on after a failure, so the message is read only when there
        // is an error to read.
        if (!r.ok()) {
            EXPECT_NE(r.message().find("at offset"), std::string::npos);
        }
    }
}

TEST(JsonParse, EscapeFaultsNameWhereTheyStand) {
    // Offsets count bytes from 0, opening quote included. In the first text the backslash is at 3
    // and the reported 4 is the letter after it; in the second the bad digit g is at 5 and the
    // report points just past it.
    EXPECT_EQ(json::parse("\"ab\\x\"").message(), "invalid escape at offset 4");
    EXPECT_EQ(json::parse("\"\\u12g4\"").message(), "invalid \\u escape at offset 6");
}

TEST(JsonParse, SyntaxErrorNamesReasonAndOffsetApart) {
    struct Case {
        const char* text;
        const char* reason;
        size_t offset;
    };
    for (const Case& c : {Case{"", "unexpected end of text", 0}, Case{"[1,]", "invalid value", 3},
                          Case{"\xEF\xBB\xBF{} x", "unexpected text after the document", 6},
                          Case{"\"ab\\x\"", "invalid escape", 4}}) {
        // Filled with stale values, so a failing parse that forgot to set the reason or the offset
        // would show. The byte-order mark counts in offsets: 3 bytes for it, 2 for the braces and
        // 1 for the space put the x at 6.
        json::SyntaxError e{"stale", 99};
        auto r = json::parse(c.text, json::ParseOptions{}, e);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(e.reason, c.reason) << c.text;
        EXPECT_EQ(e.offset, c.offset) << c.text;
        EXPECT_EQ(r.message(), e.reason + " at offset " + std::to_string(e.offset));
    }
    json::SyntaxError untouched{"kept", 7};
    ASSERT_TRUE(json::parse("{}", json::ParseOptions{}, untouched).ok());
    EXPECT_EQ(untouched.reason, "kept");
}

TEST(JsonParse, NestingLimit) {
    // 300 levels lie past the default limit and within an explicit 400. The next test nests 201
    // levels under the default, so the limit has to stay between the two.
    std::string deep(300, '[');
    deep += std::string(300, ']');
    EXPECT_FALSE(json::parse(deep).ok());
    EXPECT_TRUE(json::parse(deep, 400).ok());
}

// Deeply nested documents must not copy their text once per level: every value's raw text is
// a view into the one copy the root holds, and outlives the caller's buffer.
TEST(JsonParse, RawTextOfNestedValuesSharesOneCopy) {
    std::string text;
    // Each level adds about 1 KB around the next, roughly 200 KB in all. A separate copy of the
    // raw text at every level would come to some 20 MB.
    for (int i = 0; i < 200; ++i) text += "{\"pad\":\"" + std::string(1000, 'x') + "\",\"n\":";
    text += "[1, \"two\"]" + std::string(200, '}');
    auto r = json::parse(text);
    // Overwrites the bytes but keeps the length, because text.size() is still compared with the
    // root's size below.
    text.assign(text.size(), '#');  // the parse must not depend on the caller's bytes
    ASSERT_TRUE(r.ok()) << r.message();
    const std::string_view root = r->raw();
    ASSERT_EQ(root.size(), text.size());
    const json::Value* v = &*r;
    for (int depth = 0; depth < 200; ++depth) {
        v = v->find("n");
        ASSERT_NE(v, nullptr);
        // Both ends of the nested view must lie inside the root's view, which shows that it points
        // into the same buffer and not into a copy.
        EXPECT_GE(v->raw().data(), root.data());
        EXPECT_LE(v->raw().data() + v->raw().size(), root.data() + root.size());
    }
    EXPECT_EQ(v->raw(), "[1, \"two\"]");
    json::Value copy = v->items[1];  // copies keep their text after the tree is gone
    // Replaces the tree that v points into, so v must not be used after this line; the copy has to
    // hold on to the text by itself.
    r = json::parse("0");
    EXPECT_EQ(copy.raw(), "\"two\"");
}

TEST(JsonParse, RoundTripsThroughTheWriter) {
    std::string text = "{\"k\":[1,2.50,\"\\u00e9\"],\"e\":{},\"n\":null,\"f\":false}";
    auto r = json::parse(text);
    ASSERT_TRUE(r.ok());
    json::WriteOptions opt;
    opt.escape_non_ascii = true;
    json::Writer w(opt);
    json::write_value(w, *r);
    EXPECT_EQ(w.str(), text);
}

}  // namespace

namespace {

TEST(JsonWholeNumber, Table) {
    // A fraction part must be zero unless the exponent takes it up: 2.5E1 is 25, but 3.5 is
    // refused. A negative exponent instead cuts toward zero, so 25e-1 gives 2 and 5e-1 gives 0.
    // Values past the 64-bit range give nothing, yet 0e999999 is simply 0.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"0", 0},
        {"-7", -7},
        {"3.0", 3},
        {"-2.00", -2},
        {"1e3", 1000},
        {"2.5E1", 25},
        {"25e-1", 2},
        {"5e-1", 0},
        {"1e+2", 100},
        {"0e999999", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"1e19", std::nullopt},
        {"1e400", std::nullopt},
        {"3.5", std::nullopt},
        {"", std::nullopt},
        {"01", std::nullopt},
        {"+1", std::nullopt},
        {"1.", std::nullopt},
        {"1e", std::nullopt},
        {"1_000", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(json::whole_number(text), value) << text;
}

TEST(JsonWholeNumber, Int32KeepsOnlyTheSigned32BitRangeOfNumbersAndStrings) {
    // 4294967295 would fit an unsigned 32-bit number; it must be refused and not wrap to -1.
    const std::pair<std::string, std::optional<int32_t>> cases[] = {
        {"2147483647", INT32_MAX},     {"-2147483648", INT32_MIN},   {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt}, {"4294967295", std::nullopt}, {"1e3", 1000},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(json::whole_int32(text), value) << text;
        EXPECT_EQ(json::int32_value(*json::parse(text)), value) << text;
        // The same digits inside a JSON string must give the same answer as the bare number.
        EXPECT_EQ(json::int32_value(*json::parse("\"" + text + "\"")), value) << text;
    }
    for (const char* other : {"null", "true", "[1]", "{}"})
        EXPECT_EQ(json::int32_value(*json::parse(other)), std::nullopt) << other;
}

TEST(JsonParse, ByteOrderMarkCanBeRefused) {
    const std::string text = "\xEF\xBB\xBF{}";
    EXPECT_TRUE(json::parse(text));
    json::ParseOptions strict;
    strict.skip_bom = false;
    EXPECT_FALSE(json::parse(text, strict));
    EXPECT_TRUE(json::parse("{}", strict));
}

TEST(JsonParse, UniqueKeysRefusesARepeatedNameAtAnyDepth) {
    json::ParseOptions unique;
    unique.unique_keys = true;
    // Decoded names are compared, so an escaped spelling is the same name.
    for (const char* bad :
         {R"({"a":1,"a":2})", R"({"a":1,"\u0061":2})", R"({"x":[{"b":true,"c":0,"b":false}]})"}) {
        auto r = json::parse(bad, unique);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_NE(r.message().find("repeated member name"), std::string::npos) << r.message();
        EXPECT_TRUE(json::parse(bad).ok()) << "kept without the option: " << bad;
    }
    // The same name in sibling objects is no repetition.
    EXPECT_TRUE(json::parse(R"({"a":{"k":1},"b":{"k":2},"k":3})", unique).ok());
}

TEST(JsonScan, AgreesWithTheParserUnderEveryOption) {
    // Faults and escapes inside strings at every place around the check's eight-byte steps,
    // in values and in member names, and a string that ends with the text.
    std::vector<std::string> texts;
    // Positions 0 to 17 put each fragment at every offset of two full eight-byte steps and at the
    // start of a third.
    for (size_t at = 0; at < 18; ++at) {
        for (std::string_view bad :
             {"\x01", "\\q", "\\u12", "\\ud800", "\\ud800\\u0041", "\"", "\\\"", "\t"}) {
            std::string body = std::string(at, 'a') + std::string(bad) + "bcdefghij";
            texts.push_back("[\"" + body + "\"]");
            // Using the same name twice gives the unique_keys option something to refuse, also
            // when the name contains escapes.
            texts.push_back("{\"" + body + "\":1,\"" + body + "\":2}");
            // Has no closing quote of its own, so the text ends inside the string unless the
            // fragment closes it early.
            texts.push_back("[\"" + body);
        }
    }
    json::ParseOptions raw;
    raw.raw_control_chars = true;
    json::ParseOptions unique;
    unique.unique_keys = true;
    json::ParseOptions surrogates;
    surrogates.lone_surrogate_error = true;
    for (const auto& options : {json::ParseOptions{}, raw, unique, surrogates}) {
        for (const auto& text : texts) {
            // Both errors start out equal, so the comparisons below also hold for texts that are
            // accepted, where there is no fault to report.
            json::SyntaxError parsed_error, scanned_error;
            const bool parsed = json::parse(text, options, parsed_error).ok();
            std::vector<json::Span> tape;
            ASSERT_EQ(json::scan(text, options, tape, scanned_error), parsed) << text;
            EXPECT_EQ(scanned_error.reason, parsed_error.reason) << text;
            EXPECT_EQ(scanned_error.offset, parsed_error.offset) << text;
        }
    }
}

TEST(JsonWrite, NormalisedNumbersDropFractionAndExponentOfWholeValues) {
    struct Case {
        const char* in;
        const char* as_written;
        const char* normalised;
    };
    for (const Case& c :
         {Case{"2.0", "2.0", "2"}, Case{"1e2", "1e2", "100"}, Case{"-0.0", "-0.0", "0"},
          Case{"1E9", "1E9", "1000000000"}, Case{"0.5", "0.5", "0.5"}, Case{"2.50", "2.50", "2.5"},
          Case{"-7", "-7", "-7"}}) {
        // Wrapped in an array so that the number is written as an element. The plain writer
        // repeats the source spelling; the normalised one turns 1e2 into 100, drops the sign of
        // -0.0 and shortens 2.50 to 2.5.
        auto v = json::parse(std::string("[") + c.in + "]");
        ASSERT_TRUE(v.ok()) << c.in;
        json::Writer plain, norm;
        json::write_value(plain, *v);
        json::write_value(norm, *v, json::NumberStyle::normalised);
        EXPECT_EQ(plain.str(), std::string("[") + c.as_written + "]");
        EXPECT_EQ(norm.str(), std::string("[") + c.normalised + "]");
    }
}

}  // namespace
