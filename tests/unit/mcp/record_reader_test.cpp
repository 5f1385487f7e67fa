/*
 * Fixes the decoding rules for templates, configuration text, single provider entries and provider
 * maps. Each reader returns either a value or a JsonDecodeError with message, line, column and a
 * marked excerpt, and both halves are checked. Syntax is judged before types, and a type error
 * points at the value that broke the rule. The tolerant cases matter as much as the errors:
 * unknown members are skipped, repeated keys have defined results, and a string member may hold
 * raw JSON.
 */
#include "core/mcp/record_reader.h"

#include <gtest/gtest.h>

#include "core/base/data_root.h"

namespace quillmesh::core::mcp {
namespace {

// Selects the function that decode_error calls, so one table can cover three readers that return
// different types.
enum class Reader { Template, Config, Entry };

// One input with the error it must give. Line and column count from 1 and name the start of the
// offending value.
struct ErrorCase {
    Reader reader;
    std::string text;
    std::string message;
    int line;
    int column;
};

// Runs the chosen reader and returns its error. It uses EXPECT because the fatal ASSERT macros
// work only in functions that return void; if decoding succeeds by mistake, the test fails but
// carries on.
JsonDecodeError decode_error(Reader r, const std::string& text) {
    switch (r) {
        case Reader::Template: {
            auto d = read_mcp_template(text);
            EXPECT_FALSE(d.ok()) << text;
            return d.error;
        }
        case Reader::Config: {
            auto d = read_mcp_config_text(text);
            EXPECT_FALSE(d.ok()) << text;
            return d.error;
        }
        case Reader::Entry: {
            auto d = read_provider_entry(text);
            EXPECT_FALSE(d.ok()) << text;
            return d.error;
        }
    }
    // Each enumerator returns above; this line satisfies the compiler for any other value.
    return {};
}

// Columns point at the value, not at its key: in {"url": 5} the key, colon and space fill columns
// 2 to 8, so the 5 is at 9. A tab counts as eight columns, which puts the same value at 16 on the
// indented second line. Inside an array the failing element is marked, not the array.
TEST(McpRecordReader, DecodeErrorsNameTheKindAndPlaceOfTheFailingValue) {
    const std::vector<ErrorCase> cases = {
        {Reader::Template, "", "empty string", 1, 1},
        {Reader::Template, "[1]", "Data: Expected object, but got array", 1, 1},
        {Reader::Template, "  \"x\"", "Data: Expected object, but got string", 1, 3},
        {Reader::Template, R"({"url": 5})", "Data: Expected string, but got number", 1, 9},
        {Reader::Template, R"({"name": true})", "Data: Expected string, but got boolean", 1, 10},
        {Reader::Template, R"({"args": "x"})", "Data: Expected array, but got string", 1, 10},
        {Reader::Template, R"({"args": ["a", 2]})", "Data: Expected string, but got number", 1, 16},
        {Reader::Template, R"({"env": {"A": 1}})", "Data: Expected string, but got number", 1, 15},
        {Reader::Template, R"({"env": []})", "Data: Expected object, but got array", 1, 9},
        {Reader::Template, R"({"headers": "h"})", "Data: Expected object, but got string", 1, 13},
        {Reader::Template, "{\n\t\"url\": 5}", "Data: Expected string, but got number", 2, 16},
        {Reader::Config, "[]", "Data: Expected object, but got array", 1, 1},
        {Reader::Config, R"({"providers": []})", "Data: Expected object, but got array", 1, 15},
        {Reader::Config, R"({"providers": {"a": null}})", "Data: Expected object, but got null", 1,
         21},
        {Reader::Config, R"({"providers": {"a": {}, "b": {"enabled": null}}})",
         "Data: Expected boolean, but got null", 1, 42},
        {Reader::Entry, R"({"enabled": "true"})", "Data: Expected boolean, but got string", 1, 13},
        {Reader::Entry, R"({"enabled": 1})", "Data: Expected boolean, but got number", 1, 13},
        {Reader::Entry, R"({"required_env": ["A", 3]})", "Data: Expected string, but got number", 1,
         24},
        {Reader::Entry, R"({"required_env": "A"})", "Data: Expected array, but got string", 1, 18},
        {Reader::Entry, R"({"validated_at": false})", "Data: Expected string, but got boolean", 1,
         18},
    };
    for (const auto& c : cases) {
        JsonDecodeError e = decode_error(c.reader, c.text);
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_EQ(e.line, c.line) << c.text;
        EXPECT_EQ(e.column, c.column) << c.text;
    }
}

// Malformed text must give a parser message without the "Data: " prefix of the type rules. "[1] x"
// breaks both kinds of rule, since a template must be an object, and the text after the array has
// to be the error reported.
TEST(McpRecordReader, SyntaxErrorsFailBeforeAnyRecordRule) {
    for (std::string text : {" ", "{\"name\": }", "{\"args\": [1,]}", "[1] x"}) {
        auto d = read_mcp_template(text);
        ASSERT_FALSE(d.ok()) << text;
        EXPECT_EQ(d.error.message.rfind("Data: ", 0), std::string::npos) << d.error.message;
    }
}

TEST(McpRecordReader, ErrorTextMarksTheValueOnItsLine) {
    auto d = read_mcp_template(R"({"url": 5} )");
    ASSERT_FALSE(d.ok());
    // The value is wrapped in terminal codes for red and reset. The second line has eight spaces,
    // the width of the text before the value, and then one tilde for each of its characters.
    const std::string ctx = "{\"url\": \033[31m5\033[0m} \n        \033[31m~\033[0m";
    EXPECT_EQ(d.error.context, ctx);
    EXPECT_EQ(d.error.text(), "\n1:9: Invalid json: Data: Expected string, but got number\n" + ctx);

    // A long line is cut to the last 50 bytes before the value.
    std::string pad(60, ' ');
    // The brace, 60 spaces and the seven characters of the key part make 68 bytes, so the value
    // starts at column 69. Of these the last 50 are kept, 43 spaces and the key part. With the
    // three dots in front, the marker line needs 53 spaces and six tildes for [1, 2].
    auto cut = read_mcp_template("{" + pad + "\"env\": [1, 2]}");
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error.column, 69);
    std::string before = std::string(43, ' ') + "\"env\": ";
    EXPECT_EQ(cut.error.context, "..." + before + "\033[31m[1, 2]\033[0m}\n" +
                                     std::string(53, ' ') + "\033[31m~~~~~~\033[0m");
}

TEST(McpRecordReader, TemplateMembersFollowTheirTypeRules) {
    auto empty = read_mcp_template("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value->name.empty() && empty.value->args.empty() && empty.value->env.empty());

    // A string member that holds an array or object is accepted and keeps its JSON text, spaces
    // included. Numbers and booleans in the same place are errors, as the table above shows.
    auto raw = read_mcp_template(R"({"command": ["a", "b"], "url": {"x": [1, 2]}})");
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.value->command, R"(["a", "b"])");
    EXPECT_EQ(raw.value->url, R"({"x": [1, 2]})");
    EXPECT_TRUE(raw.value->args.empty());

    // null is a valid value for these members and resets them, so a null after a real value clears
    // what was read before.
    auto nulls = read_mcp_template(
        R"({"name":"x","args":["a"],"env":{"A":"1"},"name":null,"args":null,"env":null})");
    ASSERT_TRUE(nulls.ok());
    EXPECT_EQ(nulls.value->name, "");
    EXPECT_TRUE(nulls.value->args.empty());
    EXPECT_TRUE(nulls.value->env.empty());

    // Repeated members differ by type: a second args list replaces the first, while a second env
    // object is merged. A keeps its first position but takes the new value 9, and C is added at
    // the end.
    auto twice = read_mcp_template(
        R"({"args":["a","b"],"args":["c"],"env":{"A":"1","B":"2"},"env":{"C":"3","A":"9"}})");
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice.value->args, std::vector<std::string>{"c"});
    std::vector<std::pair<std::string, std::string>> env = {{"A", "9"}, {"B", "2"}, {"C", "3"}};
    EXPECT_EQ(twice.value->env.entries, env);
}

TEST(McpRecordReader, KeysAreMatchedAsWrittenAndReferencesStayUnexpanded) {
    auto d = read_mcp_template(
        R"({"Name":"a","ENV":5,"n\u0061me":"b","name":"c\u00e9","headers":{"X\u0041":"Bearer ${TOKEN}"},
            "_comment_windows_wsl_fallback":{"command":"cmd","args":["/c"]}})");
    ASSERT_TRUE(d.ok()) << d.error.text();
    EXPECT_EQ(d.value->name, "c\xC3\xA9");
    ASSERT_EQ(d.value->headers.size(), 1u);
    EXPECT_EQ(d.value->headers.entries[0].first, "X\\u0041");
    EXPECT_EQ(d.value->headers.entries[0].second, "Bearer ${TOKEN}");
    EXPECT_EQ(d.value->command, "");
    EXPECT_TRUE(d.value->args.empty());
}

TEST(McpRecordReader, EveryBuiltInTemplateReads) {
    for (const auto& id : base::data_ls("embedded", "embedded/mcp/templates")) {
        for (std::string file : {"config.template.json", "config.local.template.json"}) {
            std::string path = "embedded/mcp/templates/" + id + "/" + file;
            // A provider need not ship both variants, so a missing file is skipped and not counted
            // as a failure.
            if (!base::data_is_file("embedded", path)) continue;
            auto text = base::data_read_file("embedded", path);
            ASSERT_TRUE(text);
            auto d = read_mcp_template(*text);
            EXPECT_TRUE(d.ok()) << path << d.error.text();
            if (d.ok()) {
                // The name inside the template must equal the directory it lies in.
                EXPECT_EQ(d.value->name, id);
            }
        }
    }
    auto notion =
        base::data_read_file("embedded", "embedded/mcp/templates/notion/config.template.json");
    ASSERT_TRUE(notion);
    auto d = read_mcp_template(*notion);
    ASSERT_TRUE(d.ok());
    // A template may do without command and args; both are then empty and no error is raised.
    EXPECT_TRUE(d.value->command.empty());
    EXPECT_TRUE(d.value->args.empty());
}

// A repeated id replaces the whole entry but stays where it first appeared. The second b names
// neither enabled nor required_env, so both return to their defaults instead of keeping the first
// entry's values. This differs from env in a template, where repeated objects are merged. B is
// another key, because case matters.
TEST(McpRecordReader, ProviderMapKeepsFirstPositionAndReplacesWholeEntries) {
    auto d = read_provider_map(
        R"({"b":{"required_env":["X"],"enabled":true},"a":{},"B":{"validated_at":{"t": 1}},"b":{"validated_at":null,"extra":[1,{"x":2}]}})");
    ASSERT_TRUE(d.ok()) << d.error.text();
    const auto& m = *d.value;
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.entries[0].first, "b");
    EXPECT_FALSE(m.entries[0].second.enabled);
    EXPECT_TRUE(m.entries[0].second.required_env.empty());
    EXPECT_EQ(m.entries[1].first, "a");
    EXPECT_EQ(m.entries[2].first, "B");
    EXPECT_EQ(m.entries[2].second.validated_at, R"({"t": 1})");

    auto escaped = read_provider_map(R"({"a\"b":{"enabled":true}})");
    ASSERT_TRUE(escaped.ok());
    // Keys come out with their backslashes, the same spelling that the configuration writer puts
    // back into the file.
    EXPECT_EQ(escaped.value->entries[0].first, "a\\\"b");
}

}  // namespace
}  // namespace quillmesh::core::mcp
