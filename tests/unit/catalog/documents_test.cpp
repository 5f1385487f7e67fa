// Typed readers of the product catalogue and hook files: defaults, mistyped members and the
// exact messages.
#include <gtest/gtest.h>

#include <string>

#include "core/catalog/documents.h"

using namespace quillmesh::core::catalog;

namespace {

// Returns an empty string when decoding succeeds, so a case that expects a message also fails if
// the input is accepted by mistake.
template <class T>
std::string error_of(const std::string& yaml) {
    auto r = decode<T>(yaml);
    return r ? "" : r.message();
}

TEST(Documents, ProductsFileDefaultsAndShapes) {
    // Empty text, null and even a top-level list all read as a catalogue without products. A bare
    // word does not; it is the first error case below.
    for (const char* yaml : {"", "# only a comment\n", "products:\n", "- a\n- b\n", "~"}) {
        auto r = decode<ProductsFile>(yaml);
        ASSERT_TRUE(r) << yaml << ": " << r.message();
        EXPECT_TRUE(r->products.empty()) << yaml;
    }
    // A list given for a string field is kept as its compact JSON text, and null becomes an empty
    // string. Numbers and booleans are rejected instead, as the next test shows.
    auto r = decode<ProductsFile>("products:\n  - id: a\n    name: [a, b]\n  - ID: x\n  - id: ~\n");
    ASSERT_TRUE(r) << r.message();
    ASSERT_EQ(r->products.size(), 3u);
    EXPECT_EQ(r->products[0].id, "a");
    EXPECT_EQ(r->products[0].name, "[\"a\",\"b\"]");
    EXPECT_EQ(r->products[1].id, "");  // keys are case-sensitive
    EXPECT_EQ(r->products[2].id, "");
}

TEST(Documents, ErrorMessages) {
    // Messages quote the value after YAML typing, not as written: "yes" is reported as true. One
    // bad product fails the whole file, as the case with a valid first item and id 7 shows.
    struct {
        const char* yaml;
        std::string message;
    } cases[] = {
        {"word", "Json element is not an object: \"word\""},
        {"products:\n  - word", "Json element is not an object: \"word\""},
        {"products: word", "Json element is not an array: \"word\""},
        {"products:\n  - id: 42", "type mismatch for field 'id', expecting `string` type, got: 42"},
        {"products:\n  - id: yes",
         "type mismatch for field 'id', expecting `string` type, got: true"},
        {"products:\n  - id: a\n  - id: 7\n",
         "type mismatch for field 'id', expecting `string` type, got: 7"},
        {"products:\n  - name: 1.5",
         "type mismatch for field 'name', expecting `string` type, got: 1.5"},
        {"a: foo\n  bar", "yaml: unexpected indentation on line 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<ProductsFile>(c.yaml), c.message) << c.yaml;

    // The fuller document type has to give the same wording for its nested and additional fields.
    EXPECT_EQ(error_of<ProductsDoc>("products:\n  - id: a\n    includes:\n      skills: core/x"),
              "Json element is not an array: \"core/x\"");
    EXPECT_EQ(error_of<ProductsDoc>("products:\n  - id: a\n    stability: 3"),
              "type mismatch for field 'stability', expecting `string` type, got: 3");
    EXPECT_EQ(error_of<ProductsDoc>("products:\n  - id: a\n    description: false"),
              "type mismatch for field 'description', expecting `string` type, got: false");
}

TEST(Documents, ProductsDocIncludes) {
    // Three lenient paths: a number inside skills becomes an empty string but keeps its position,
    // an mcp key without a value is an empty list, and a list where includes should be an object
    // gives empty includes.
    auto r = decode<ProductsDoc>(
        "products:\n  - id: p\n    includes:\n      skills: [1, core/x]\n      mcp:\n"
        "  - id: q\n    includes: [a]\n");
    ASSERT_TRUE(r) << r.message();
    ASSERT_EQ(r->products.size(), 2u);
    EXPECT_EQ(r->products[0].includes.skills, (std::vector<std::string>{"", "core/x"}));
    EXPECT_TRUE(r->products[0].includes.mcp.empty());
    EXPECT_TRUE(r->products[1].includes.skills.empty());
}

TEST(Documents, HookYaml) {
    auto r = decode<HookYaml>(
        "id: guard\nevent: tool.before\nhandler:\n  command: [bash, x.sh]\n  timeout_ms: 2.9\n"
        "platforms:\n  cursor: 1\n  codex: native\n");
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->handler.command, (std::vector<std::string>{"bash", "x.sh"}));
    // The fraction is cut off, not rounded: 2.9 gives 2.
    EXPECT_EQ(r->handler.timeout_ms, 2);
    ASSERT_EQ(r->platforms.size(), 2u);
    // Platforms keep file order, cursor before codex, where a sorted map would swap them. The
    // number 1 is tolerated as an empty string rather than reported.
    EXPECT_EQ(r->platforms[0], (std::pair<std::string, std::string>{"cursor", ""}));
    EXPECT_EQ(r->platforms[1].second, "native");

    // Null, an absent field and a list in place of the handler all give 0. Quoted digits are
    // parsed as a number, and a value beyond the range of int32_t, such as 1e12, stops at
    // INT32_MAX.
    struct {
        const char* yaml;
        int32_t timeout;
    } timeouts[] = {{"handler:\n  timeout_ms: 5000", 5000},
                    {"handler:\n  timeout_ms: ~", 0},
                    {"handler: {}", 0},
                    {"handler:\n  timeout_ms: '750'", 750},
                    {"handler:\n  timeout_ms: 1e12", INT32_MAX},
                    {"handler: [a]", 0}};
    for (const auto& t : timeouts) {
        auto h = decode<HookYaml>(t.yaml);
        ASSERT_TRUE(h) << t.yaml << ": " << h.message();
        EXPECT_EQ(h->handler.timeout_ms, t.timeout) << t.yaml;
    }

    // A boolean or an empty string is an error here, although null and '750' are accepted.
    EXPECT_EQ(error_of<HookYaml>("handler:\n  timeout_ms: true"),
              "type mismatch for field 'timeout_ms', expecting `int` type, got: true");
    EXPECT_EQ(error_of<HookYaml>("handler:\n  timeout_ms: ''"),
              "type mismatch for field 'timeout_ms', expecting `int` type, got: \"\"");
    EXPECT_EQ(error_of<HookYaml>("handler: run"), "Json element is not an object: \"run\"");
    // A list is refused for platforms, while the same shape for handler was accepted above.
    EXPECT_EQ(error_of<HookYaml>("platforms: [a]"), "Json element is not an object: [\"a\"]");
    // Both fields are wrong, but just the first, id, is reported.
    EXPECT_EQ(error_of<HookYaml>("id: 1\nevent: 2"),
              "type mismatch for field 'id', expecting `string` type, got: 1");
}

TEST(Documents, JsonFailureContext) {
    // At offset 0 the message carries no excerpt of the text.
    EXPECT_EQ(json_decode_failure("x", 0), "failed to decode JSON string");
    EXPECT_EQ(json_decode_failure("{\"a\":+inf}", 5), "failed to decode JSON string: {\"a\":+inf}");
    std::string long_text = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,bad]";
    // Offset 37 is the b of "bad". The excerpt starts at index 14, 23 characters earlier, and runs
    // to the end of the text.
    EXPECT_EQ(json_decode_failure(long_text, 37),
              "failed to decode JSON string: ,8,9,10,11,12,13,14,15,bad]");
    // Offset 9 is the x on the third line. The excerpt begins at index 4, the start of the second
    // line, so the first line is dropped even though it is close by.
    EXPECT_EQ(json_decode_failure("[1,\n2,\n3,x]", 9), "failed to decode JSON string: 2,\n3,x]");
}

}  // namespace
