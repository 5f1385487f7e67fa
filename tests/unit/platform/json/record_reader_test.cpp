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
        void set(std::string k, std::string v) { entries.emplace_back(std::move(k), std::move(v)); }
    } meta;
};

bool read_note(const RecordDoc& d, size_t p, size_t end, Note& n, JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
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
    EXPECT_EQ(prefixed.error.column, 11);
    // Syntax errors are the parser's own and carry no prefix.
    auto broken = decode("{", "Note: ", Note{}, read_note);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error.message.rfind("Note: ", 0), std::string::npos);
}

TEST(RecordReader, MembersRunInDocumentOrderSoTheLastOccurrenceWins) {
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
    auto d = decode(R"({"ti\u0074le": "a\"b\u00e9\ud83d\ude00", "tags": ["\\n", "\ud800x"],)"
                    R"( "meta": {"k\\": "v\tw"}, "other": [[{"title": 1}]]})",
                    "", Note{}, read_note);
    ASSERT_TRUE(d.ok()) << d.error.text();
    EXPECT_EQ(d.value->title, "");  // the raw key is not "title"
    ASSERT_EQ(d.value->tags.size(), 2u);
    EXPECT_EQ(d.value->tags[0], "\\n");
    EXPECT_EQ(d.value->tags[1], "\xEF\xBF\xBDx");
    ASSERT_EQ(d.value->meta.entries.size(), 1u);
    EXPECT_EQ(d.value->meta.entries[0].first, "k\\\\");
    EXPECT_EQ(d.value->meta.entries[0].second, "v\tw");
    auto plain = decode(R"({"title": "a\"b\u00e9\ud83d\ude00"})", "", Note{}, read_note);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value->title, "a\"b\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace quillmesh::platform::json
