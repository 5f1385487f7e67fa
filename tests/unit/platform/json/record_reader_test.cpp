/*
 * Checks the record reader, which decodes JSON text straight into a caller's struct. decode()
 * takes the text, a message prefix, a starting record and a reading function; that function walks
 * the members and hands each value to a typed reader such as read_text or read_string_list. Note
 * and read_note play the caller's part here. The tests fix the wording and position of errors, the
 * accepted spellings of integers, and what happens to repeated, unknown and escaped members.
 */
#include "platform/json/record_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quillmesh::platform::json {
namespace {

// A record of its own, to show the reader serves records other than MCP's.
struct Note {
    std::string title;
    std::vector<std::string> tags;

    struct Map {
        std::vector<std::pair<std::string, std::string>> entries;
        // Appends even when the key is already there, so a test can see every call the reader
        // made, in order.
        void set(std::string k, std::string v) { entries.emplace_back(std::move(k), std::move(v)); }
    } meta;
};

// Returns false with err filled when the value is no object or a member has the wrong type.
bool read_note(const RecordDoc& d, size_t p, size_t end, Note& n, JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    // Names are compared as spelled in the text, without decoding their escapes. A member with an
    // unknown name returns true, so it is passed over and the walk goes on.
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        if (key == "title") return read_text(d, v, vend, n.title, err);
        if (key == "tags") return read_string_list(d, v, vend, n.tags, err);
        if (key == "meta") return read_string_map(d, v, vend, n.meta, err);
        return true;
    });
}

TEST(RecordReader, MessagesTakeTheCallersPrefix) {
    auto plain = decode(R"({"title": 5})", "", Note{}, read_note);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error.message, "Expected string, but got number");
    auto prefixed = decode(R"({"tags": [1]})", "Note: ", Note{}, read_note);
    ASSERT_FALSE(prefixed.ok());
    EXPECT_EQ(prefixed.error.message, "Note: Expected string, but got number");
    // Columns count from 1: in {"tags": [1]} the bracket is column 10 and the offending number
    // column 11.
    EXPECT_EQ(prefixed.error.column, 11);
    // Syntax errors are the parser's own and carry no prefix.
    auto broken = decode("{", "Note: ", Note{}, read_note);
    ASSERT_FALSE(broken.ok());
    // A search limited to position 0 that finds nothing means the message does not begin with the
    // prefix.
    EXPECT_EQ(broken.error.message.rfind("Note: ", 0), std::string::npos);
}

// The member "n" read by read_int32 in `form`: its value, or the reader's message.
std::string int32_of(const std::string& value, IntegerForm form) {
    // The record here is a bare int32_t that starts at -1, so a value that was not stored would
    // come out as "-1" and match no case.
    auto d = decode("{\"n\":" + value + "}", "", int32_t{-1},
                    [&](const RecordDoc& doc, size_t p, size_t, int32_t& n, JsonDecodeError& err) {
                        return doc.each_member(p, [&](std::string_view, size_t v, size_t vend) {
                            return read_int32(doc, v, vend, n, err, form, "n");
                        });
                    });
    return d.ok() ? std::to_string(*d.value) : d.error.message;
}

TEST(RecordReader, Int32ReadsNumbersAndStringsInEitherForm) {
    struct Case {
        std::string value, whole, plain;
    };
    // The whole form takes any spelling of a whole value, such as 3.0 or 1e3; the plain form wants
    // bare digits with an optional minus. Quoted numbers follow the same rules, and the message
    // shows them without their quotes, so " 3" leaves two spaces after the colon. Values of
    // another type fail by type, whatever the form.
    const Case cases[] = {
        {"7", "7", "7"},
        {"\"7\"", "7", "7"},
        {"-2147483648", "-2147483648", "-2147483648"},
        {"3.0", "3", "invalid n: 3.0"},
        {"1e3", "1000", "invalid n: 1e3"},
        {"\"2.0\"", "2", "invalid n: 2.0"},
        {"1.5", "invalid n: 1.5", "invalid n: 1.5"},
        {"2147483648", "invalid n: 2147483648", "invalid n: 2147483648"},
        {"\"+3\"", "invalid n: +3", "invalid n: +3"},
        {"\"007\"", "invalid n: 007", "invalid n: 007"},
        {"\" 3\"", "invalid n:  3", "invalid n:  3"},
        {"null", "Expected number, but got null", "Expected number, but got null"},
        {"true", "Expected number, but got boolean", "Expected number, but got boolean"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(int32_of(c.value, IntegerForm::whole), c.whole) << c.value;
        EXPECT_EQ(int32_of(c.value, IntegerForm::plain), c.plain) << c.value;
    }
}

TEST(RecordReader, MembersRunInDocumentOrderSoTheLastOccurrenceWins) {
    // The second title and the null tags replace what the first ones stored. The meta entries add
    // up instead, because Note's set() appends, so the later value is at index 1.
    auto d = decode(
        R"({"title": "a", "tags": ["x"], "title": {"n": [1]}, "tags": null, "meta": {"k": "1"},)"
        R"( "meta": {"k": "2"}})",
        "", Note{}, read_note);
    ASSERT_TRUE(d.ok()) << d.error.text();
    EXPECT_EQ(d.value->title, R"({"n": [1]})");  // a nested value is kept as written
    EXPECT_TRUE(d.value->tags.empty());
    ASSERT_EQ(d.value->meta.entries.size(), 2u);
    EXPECT_EQ(d.value->meta.entries[1].second, "2");
}

// Where each error lands, from a check and a walk in one pass: a syntax fault anywhere wins
// over a data fault before it, and positions count lines and tab stops of the text.
TEST(RecordReader, ErrorsNameTheirLineAndColumn) {
    struct Case {
        const char* text;
        const char* message;
        int line;
        int column;
    };
    // In the second case the number under title is a data fault, but the syntax fault at offset 22
    // is reported, as column 23. In the third the tab moves to column 9, the string and its comma
    // fill 9 to 12, and the brace stands at 14. The byte-order mark counts as three columns, which
    // puts the bracket in the fourth at 20.
    const Case cases[] = {
        {"", "empty string", 1, 1},
        {"{\"title\": 5, \"tags\": [}", "invalid value at offset 22", 1, 23},
        {"{\"tags\": [\"a\",\n\t\"b\", {\"x\": 1}]}", "Expected string, but got object", 2, 14},
        {"\xEF\xBB\xBF {\"meta\": {\"k\": [\"v\"]}}", "Expected string, but got array", 1, 20},
        {"[\"a\"]", "Expected object, but got array", 1, 1},
        {"{\"title\": \"\\ud800\"} x", "unexpected text after the document at offset 20", 1, 21},
    };
    for (const auto& c : cases) {
        auto d = decode(c.text, "", Note{}, read_note);
        ASSERT_FALSE(d.ok()) << c.text;
        EXPECT_EQ(d.error.message, c.message) << c.text;
        EXPECT_EQ(d.error.line, c.line) << c.text;
        EXPECT_EQ(d.error.column, c.column) << c.text;
    }
}

TEST(RecordReader, StringsAndKeysDecodeTheirEscapes) {
    // The title nested under other must not reach the record either, since that member is unknown
    // and its content is passed over.
    auto d = decode(R"({"ti\u0074le": "a\"b\u00e9\ud83d\ude00", "tags": ["\\n", "\ud800x"],)"
                    R"( "meta": {"k\\": "v\tw"}, "other": [[{"title": 1}]]})",
                    "", Note{}, read_note);
    ASSERT_TRUE(d.ok()) << d.error.text();
    EXPECT_EQ(d.value->title, "");  // the raw key is not "title"
    ASSERT_EQ(d.value->tags.size(), 2u);
    EXPECT_EQ(d.value->tags[0], "\\n");
    EXPECT_EQ(d.value->tags[1], "\xEF\xBF\xBDx");
    ASSERT_EQ(d.value->meta.entries.size(), 1u);
    // Names in a string map keep their source spelling, here with both backslashes, while the
    // values are decoded: \t becomes a real tab.
    EXPECT_EQ(d.value->meta.entries[0].first, "k\\\\");
    EXPECT_EQ(d.value->meta.entries[0].second, "v\tw");
    auto plain = decode(R"({"title": "a\"b\u00e9\ud83d\ude00"})", "", Note{}, read_note);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value->title, "a\"b\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace quillmesh::platform::json
