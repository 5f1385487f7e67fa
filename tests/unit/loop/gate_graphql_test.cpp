// GraphQL text read by the language's own rules: what is skipped, what is a token, and which
// fields each operation runs at its root.
#include "core/loop/gate_graphql.h"

#include <gtest/gtest.h>

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;

// The tokens' texts, or "error: ..." when the text is refused.
Strings tokens(std::string_view text) {
    // An error wins over what was read before it: the tokens are dropped and a single "error: ..."
    // string comes back, so a refused row compares the message and its byte offset alone.
    const GraphqlTokens lexed = lex_graphql(text);
    if (!lexed.error.empty()) return {"error: " + lexed.error};
    Strings out;
    for (const auto& t : lexed.tokens) out.push_back(t.text);
    return out;
}

// Offsets in the messages count bytes from zero. In f(x:"open four characters stand before the
// quote, so the unterminated string is reported at byte 4, where it opens, not where the text runs
// out. A control character in a comment is reported at its own place instead: byte 2 in the row
// that starts with #x.
TEST(GraphqlLexer, SkipsExactlyWhatTheLanguageSkips) {
    struct Case {
        std::string text;
        Strings expected;
    };
    // Some texts are split into two adjacent literals because a C++ hex escape takes in every hex
    // digit after it: written in one piece, the b after \x0b would become part of the escape.
    const Case cases[] = {
        // Every line terminator ends a comment: CR alone, CRLF, LF.
        {"a #x\rb", {"a", "b"}},
        {"a #x\r\nb", {"a", "b"}},
        {"a #x\nb", {"a", "b"}},
        {"#only a comment", {}},
        // Commas and byte order marks are ignored wherever they stand.
        {"\xEF\xBB\xBF{a,,b}", {"{", "a", "b", "}"}},
        {"a\xEF\xBB\xBF"
         "b",
         {"a", "b"}},
        // Strings are skipped whole, escapes and all.
        {R"(f(x:"a\"#b") c)", {"f", "(", "x", ":", R"("a\"#b")", ")", "c"}},
        {R"(f(x:"\u00e9\n"))", {"f", "(", "x", ":", R"("\u00e9\n")", ")"}},
        // A block string ends only at an unescaped """, and may hold line terminators.
        {"f(x:\"\"\"a \\\"\"\" } mutation{m}\r\n\"\"\") g",
         {"f", "(", "x", ":", "\"\"\"a \\\"\"\" } mutation{m}\r\n\"\"\"", ")", "g"}},
        {"\"\"", {"\"\""}},
        {"-1 0 1.5e3 2E-2 ... $v !", {"-1", "0", "1.5e3", "2E-2", "...", "$", "v", "!"}},
        // Refused: what the gate cannot read exactly.
        {"f(x:\"open", {"error: an unterminated string at byte 4"}},
        {"f(x:\"a\nb\")", {"error: an unterminated string at byte 4"}},
        {"f(x:\"\"\"a\\\"\"\")", {"error: an unterminated block string at byte 4"}},
        {R"("\q")", {"error: an unknown escape in a string at byte 0"}},
        {R"("\u{41}")", {"error: a \\u escape without four hex digits at byte 0"}},
        {"a\x0b"
         "b",
         {"error: a character that starts no GraphQL token at byte 1"}},
        {"#x\x01y", {"error: a control character in a comment at byte 2"}},
        {"a..b", {"error: a '.' that is no '...' at byte 1"}},
        {"007", {"error: a number with a leading zero at byte 0"}},
        {"1x", {"error: a number run into a name or a '.' at byte 0"}},
        {"\xC3\xA9", {"error: a character that starts no GraphQL token at byte 0"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.expected) << c.text;
}

// The result holds field names, not aliases: a: addComment counts as addComment. The order is not
// the document's, where fragment F, with deleteLabel and mergeBranch, is spread before closeIssue.
// The query's viewer and the nested mergeCommit must stay out, since neither is a root field of
// the mutation.
TEST(GraphqlDocument, MutationRootFieldsWithFragmentsExpanded) {
    const auto doc = read_graphql_document(
        "query Q($n: Int = 3, $l: [String!]! @d) @x { viewer { login } }\n"
        "mutation M { a: addComment(input: {body: \"x\", n: [1, 2.5, null, true, ENUM]}) "
        "{ subject { ... on PullRequest { mergeCommit { oid } } } } "
        "...F ... on Mutation { ... @include(if: true) { closeIssue(input: {}) { x } } } }\n"
        "fragment F on Mutation { deleteLabel(input: {}) { x } ...G }\n"
        "fragment G on Mutation { mergeBranch(input: {}) { x } }");
    // The lists below mean nothing for a document that was not read, so the test stops here on an
    // error.
    ASSERT_EQ(doc.error, "");
    EXPECT_EQ(doc.operation_types, (Strings{"query", "mutation"}));
    EXPECT_EQ(doc.mutation_fields,
              (Strings{"addComment", "closeIssue", "deleteLabel", "mergeBranch"}));
}

// The bodies a document sends: where the body-posting mutations' "body" members stand,
// as literals, as variables, or inside a variable's value or default.
TEST(GraphqlDocument, BodiesOfTheMutationsThatPostOne) {
    struct Case {
        std::string text;
        Strings literals;  // the literals at the offsets found
        // A variable standing directly as a body goes to variables. One passed as a whole input,
        // or as another member such as n:$u, goes to holders, even when its declared type is Int.
        Strings variables, holders;
        // Kept apart from the document's error: the text reads without fault, yet one of its
        // bodies has a form that cannot be marked.
        std::string refusal;
    };
    const Case cases[] = {
        {R"(mutation{addComment(input:{subjectId:"I",body:"hi"}){x}})", {R"("hi")"}, {}, {}, ""},
        {R"(mutation{a:createIssue(input:{title:"t",body:"b"}){x} deleteRef(input:{body:"no"}){x}})",
         {R"("b")"},
         {},
         {},
         ""},
        {R"(mutation($b:String!){addComment(input:{body:$b}){x}})", {}, {"b"}, {}, ""},
        {R"(mutation($i:AddCommentInput!){addComment(input:$i){x}})", {}, {}, {"i"}, ""},
        {R"(mutation($b:String="d",$u:Int=1){addComment(input:{body:$b,n:$u}){x}})",
         {R"("d")"},
         {"b"},
         {"u"},
         ""},
        {R"(mutation($i:AddPullRequestReviewInput={comments:[{body:"c"}]}){addPullRequestReview(input:$i){x}})",
         {R"("c")"},
         {},
         {"i"},
         ""},
        // A field's result, a directive and a query's own arguments send no body.
        {R"(mutation{addComment(input:{body:null}) @x(body:"""y"""){commentEdge{node{body}}}})",
         {},
         {},
         {},
         ""},
        {R"({repository(body:"""x"""){id}})", {}, {}, {}, ""},
        {R"(mutation{addComment(input:{body:"""x"""}){x}})",
         {},
         {},
         {},
         R"(the gate cannot mark a body given as a block string ("""); give it as a quoted string or a variable)"},
        {R"(mutation{updateIssue(input:{body:["x"]}){x}})",
         {},
         {},
         {},
         "the gate cannot mark a body given as '['"},
        {R"(mutation($b:String="""d"""){addComment(input:{body:$b}){x}})",
         {},
         {"b"},
         {},
         R"(the gate cannot mark a body given as a block string ("""); give it as a quoted string or a variable)"},
    };
    for (const auto& c : cases) {
        const auto doc = read_graphql_document(c.text);
        ASSERT_EQ(doc.error, "") << c.text;
        Strings literals;
        // Each offset is that of the opening quote, and the slice runs through the next quote. For
        // "hi" at offset p the next quote is at p+3, which gives a length of 4. An escaped quote
        // would cut the slice short, so the literals expected here hold none.
        for (const auto at : doc.bodies.literals)
            literals.push_back(c.text.substr(at, c.text.find('"', at + 1) + 1 - at));
        EXPECT_EQ(literals, c.literals) << c.text;
        EXPECT_EQ(doc.bodies.variables, c.variables) << c.text;
        EXPECT_EQ(doc.bodies.holders, c.holders) << c.text;
        EXPECT_EQ(doc.bodies.refusal, c.refusal) << c.text;
    }
}

TEST(GraphqlDocument, MarkingPutsTheBlockInEachLiteralOnce) {
    const std::string text =
        R"(mutation{a:addComment(input:{body:"x\"y"}){x} b:addComment(input:{body:""}){x}})";
    const auto doc = read_graphql_document(text);
    // The real line feeds and the quote in @a"b are there to be escaped: put into a GraphQL string
    // as they stand, either would break it.
    const std::string block = "\n\n> \xF0\x9F\xA4\x96 AI-assisted by @a\"b in run `r`\n\n";
    const std::string once = graphql_mark_literals(text, doc.bodies.literals, block);
    const std::string escaped = R"(\n\n> )"
                                "\xF0\x9F\xA4\x96"
                                R"( AI-assisted by @a\"b in run `r`\n\n)";
    // The block goes right after the opening quote, ahead of the text already there, and an empty
    // body becomes the block alone.
    EXPECT_EQ(once, R"(mutation{a:addComment(input:{body:")" + escaped +
                        R"(x\"y"}){x} b:addComment(input:{body:")" + escaped + R"("}){x}})");
    // Offsets must be read afresh after marking, because the first insertion moves everything
    // behind it, the second literal included.
    const auto again = read_graphql_document(once);
    ASSERT_EQ(again.error, "");
    // A second marking with the same block must change nothing, so marking a call twice does not
    // stack the notice.
    EXPECT_EQ(graphql_mark_literals(once, again.bodies.literals, block), once);
}

TEST(GraphqlDocument, DocumentsTheGateCannotReadAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "expected an operation at the end"},
        {"x", "expected an operation or a fragment where it reads 'x'"},
        {"mutation{...F}", "fragment 'F' is not defined"},
        {"mutation{...F} fragment F on M{...F}", "fragment 'F' spreads itself"},
        {"{a} fragment F on M{a} fragment F on M{b}", "fragment 'F' is defined twice"},
        {"mutation{}", "expected a name where it reads '}'"},
        {"{a(x:$v)}", ""},
        {"query($v:Int=$w){a}", "expected a constant value where it reads '$'"},
        {"type Query{a:Int}", "expected an operation or a fragment where it reads 'type'"},
        {"fragment on on M{a}", "expected a fragment name where it reads 'on'"},
        {"{a", "expected a name at the end"},
    };
    // An empty expected error means the document is accepted, as with {a(x:$v)}, whose variable is
    // never declared.
    for (const auto& [text, error] : cases)
        EXPECT_EQ(read_graphql_document(text).error, error) << text;
    EXPECT_EQ(read_graphql_document(std::string(500, '[')).error,
              "expected an operation or a fragment where it reads '['");
    // Here the brackets stand where a value is allowed, so the reader does descend and the depth
    // limit has to stop it. None of the 500 is closed, yet the depth is what gets reported.
    EXPECT_EQ(read_graphql_document("{a(x:" + std::string(500, '[') + ")}").error,
              "nesting deeper than 128");
}

}  // namespace
}  // namespace quillmesh::core::loop
