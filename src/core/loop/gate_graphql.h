// GraphQL documents read by the language's own lexical and grammar rules, as the GraphQL
// endpoint reads them, and the gate action of the mutations they run. A document the reader
// cannot read exactly is never guessed at: the caller refuses the call.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillmesh::core::loop {

enum class GraphqlTokenKind { punctuator, name, int_value, float_value, string_value };

struct GraphqlToken {
    GraphqlTokenKind kind = GraphqlTokenKind::punctuator;
    std::string text;        // as written; a string's quotes included
    std::size_t offset = 0;  // where it starts in the source
};

struct GraphqlTokens {
    std::vector<GraphqlToken> tokens;
    std::string error;  // why the text is no sequence of GraphQL tokens; "" when it is
};

// Tokens of the text; white space, line terminators (LF, CR, CRLF), commas, byte order marks
// and comments are skipped. Control bytes other than tab and line terminators are refused
// everywhere, strings and comments included.
GraphqlTokens lex_graphql(std::string_view source);

// Where a document sends text the agent wrote: the "body" members in the arguments of the
// mutations that post a comment, a review, an issue or a pull request, and in the defaults of
// the variables they use.
struct GraphqlBodies {
    std::vector<std::size_t> literals;   // byte offsets of quoted strings sent as a body
    std::vector<std::string> variables;  // variables sent as a body
    std::vector<std::string> holders;    // variables whose value may hold a "body" member
    std::string refusal;                 // a body the gate cannot mark; "" when there is none
};

struct GraphqlDocument {
    std::string error;  // why the document cannot be read exactly; "" when it is read
    std::vector<std::string> operation_types;  // "query", "mutation" or "subscription", in order
    // The distinct fields the document's mutations and subscriptions run at their root:
    // aliases dropped, fragment spreads and inline fragments replaced by their fields.
    std::vector<std::string> mutation_fields;
    std::unordered_set<std::string> names;  // every name in the document, enum values included
    GraphqlBodies bodies;
};

// An executable document: operations and fragments only.
GraphqlDocument read_graphql_document(std::string_view source);

// The action of one root field of a mutation; `said` tells whether the call carries a word
// (an enum value such as APPROVE or CLOSED) anywhere it could reach that field.
std::string graphql_mutation_action(std::string_view field,
                                    const std::function<bool(std::string_view)>& said);

// Why the gate refuses a mutation that changes who may reach what (a repository's teams, an
// organisation's or enterprise's members and roles, a project's collaborators, an issue's
// repository); "" for any other.
std::string graphql_access_refusal(std::string_view field);

struct GraphqlJudgement {
    std::string action;  // every mutation's action, joined as gate actions are; "" for queries only
    std::string refusal;  // why the gate cannot judge the call; "" when it can
};

// The document with `block` in front of the text of each quoted string at `literals` that
// does not carry the attribution marker already.
std::string graphql_mark_literals(std::string_view source, std::vector<std::size_t> literals,
                                  std::string_view block);

// A call that sends each of `documents` with the variable texts `values`.
GraphqlJudgement judge_graphql(const std::vector<std::string>& documents,
                               const std::vector<std::string>& values);

}  // namespace quillmesh::core::loop
