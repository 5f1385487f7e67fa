// Knowledge notes of realistic shape for the tests of costs that grow with the store: lines
// of words drawn from a small vocabulary, with every seventh line a near copy of an earlier
// one, so duplicates exist among many distinct notes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmesh::testing {

inline std::vector<std::string> generated_notes(size_t count, std::uint32_t seed = 1) {
    static const char* words[] = {
        "use",    "pnpm",    "never",  "cache",   "build",  "tests",   "deploy", "config",
        "review", "rebase",  "branch", "merge",   "lint",   "format",  "docker", "compose",
        "retry",  "timeout", "token",  "secret",  "rotate", "schema",  "index",  "query",
        "shard",  "replica", "queue",  "worker",  "log",    "metric",  "alert",  "trace",
        "flaky",  "pin",     "node",   "python",  "rust",   "go",      "cargo",  "vendor",
        "always", "prefer",  "avoid",  "release", "tag",    "version", "bump",   "notes"};
    constexpr size_t vocabulary = sizeof words / sizeof *words;
    std::uint32_t state = seed;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    std::vector<std::string> notes;
    for (size_t i = 0; i < count; ++i) {
        if (i % 7 == 6 && !notes.empty()) {
            std::string copy = notes[next() % notes.size()];
            copy += next() % 2 ? " again" : "s";
            notes.push_back(copy);
            continue;
        }
        std::string line;
        const size_t n = 6 + next() % 10;
        for (size_t w = 0; w < n; ++w) {
            if (w) line += ' ';
            line += words[next() % vocabulary];
        }
        notes.push_back(line);
    }
    return notes;
}

}  // namespace quillmesh::testing
