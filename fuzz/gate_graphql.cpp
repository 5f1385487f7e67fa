// The gate's GraphQL reader on arbitrary bytes: a document or an error, never a crash or a
// hang. Every token stands where it says, and marking the bodies a document sends gives a
// document that reads the same way, with each body marked once however often it is marked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/loop/gate_graphql.h"

namespace loop = quillmesh::core::loop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const loop::GraphqlTokens lexed = loop::lex_graphql(text);
    for (const auto& t : lexed.tokens)
        if (text.substr(t.offset, t.text.size()) != t.text) std::abort();
    const loop::GraphqlDocument doc = loop::read_graphql_document(text);
    (void)loop::judge_graphql({std::string(text)}, {"APPROVE"});
    if (!doc.error.empty() || doc.bodies.literals.empty()) return 0;
    const std::string block = "\n\n> \xF0\x9F\xA4\x96 AI-assisted by @a\"\\ in run `r`\n\n";
    const std::string once = loop::graphql_mark_literals(text, doc.bodies.literals, block);
    const loop::GraphqlDocument marked = loop::read_graphql_document(once);
    if (!marked.error.empty() || marked.mutation_fields != doc.mutation_fields ||
        marked.operation_types != doc.operation_types ||
        marked.bodies.literals.size() != doc.bodies.literals.size())
        std::abort();
    if (loop::graphql_mark_literals(once, marked.bodies.literals, block) != once) std::abort();
    return 0;
}
