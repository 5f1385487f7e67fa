// GraphQL documents read by the language's own lexical and grammar rules, as the GraphQL
// endpoint reads them, and the gate action of the mutations they run. A document the reader
// cannot read exactly is never guessed at: the caller refuses the call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::core::loop {

enum class GraphqlTokenKind { punctuator, name, int_value, float_value, string_value };

struct GraphqlToken {
    GraphqlTokenKind kind = GraphqlTokenKind::punctuator;
    std::string text;  // as written; a string's quotes included
};

struct GraphqlTokens {
    std::vector<GraphqlToken> tokens;
    std::string error;  // why the text is no sequence of GraphQL tokens; "" when it is
};

// Tokens of the text; white space, line terminators (LF, CR, CRLF), commas, byte order marks
// and comments are skipped. Control bytes other than tab and line terminators are refused
// everywhere, strings and comments included.
GraphqlTokens lex_graphql(std::string_view source);

struct GraphqlOperation {
    std::string type;  // "query", "mutation" or "subscription"
    // The fields the operation runs at its root: aliases dropped, fragment spreads and inline
    // fragments replaced by their fields.
    std::vector<std::string> root_fields;
};

struct GraphqlDocument {
    std::string error;  // why the document cannot be read exactly; "" when it is read
    std::vector<GraphqlOperation> operations;
    std::vector<std::string> names;  // every name in the document, enum values included
};

// An executable document: operations and fragments only.
GraphqlDocument read_graphql_document(std::string_view source);

// The action of one root field of a mutation; `said` tells whether the call carries a word
// (an enum value such as APPROVE or CLOSED) anywhere it could reach that field.
std::string graphql_mutation_action(std::string_view field,
                                    const std::function<bool(std::string_view)>& said);

struct GraphqlJudgement {
    std::string action;  // every mutation's action, joined as gate actions are; "" for queries only
    std::string refusal;  // why the gate cannot judge the call; "" when it can
};

// A call that sends each of `documents` with the variable texts `values`.
GraphqlJudgement judge_graphql(const std::vector<std::string>& documents,
                               const std::vector<std::string>& values);

}  // namespace quillmesh::core::loop
