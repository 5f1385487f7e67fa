// Judges one generated GraphQL document of about the given size the way the loop gate judges
// an agent's `gh api graphql` call, for bench/all: many mutation operations, each running
// review and issue mutations whose actions depend on the words the call carries, and a
// fragment spread in every one of them.
// Usage: gate_graphql BYTES
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/loop/gate_graphql.h"

int main(int argc, char** argv) {
    const std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1u << 20;
    std::string doc =
        "fragment F on Mutation { c: addComment(input: {subjectId: \"I_0\", body: \"x\"}) "
        "{ clientMutationId } }\n";
    std::vector<std::string> values;
    for (std::size_t i = 0; doc.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        doc += "mutation M" + n + "($b" + n + ": String = \"draft " + n + "\") {\n  u" + n +
               ": updateIssue(input: {id: \"I_" + n + "\", body: $b" + n +
               "}) { issue { id title } }\n  r" + n +
               ": addPullRequestReview(input: {pullRequestId: \"PR_" + n +
               "\", body: \"looks fine\", event: COMMENT}) { clientMutationId }\n  ...F\n}\n";
        if (i % 64 == 0) values.push_back("b" + n + "=note " + n);
    }
    const auto judged = quillmesh::core::loop::judge_graphql({doc}, values);
    std::printf("%zu bytes: action=%s refusal=%s\n", doc.size(), judged.action.c_str(),
                judged.refusal.c_str());
    return judged.action.empty() ? 1 : 0;
}
