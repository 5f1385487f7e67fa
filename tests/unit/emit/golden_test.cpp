// Every target compiled from the fixture catalogue must produce exactly its golden tree and
// exactly its notes (golden/<target>.notes). Run with QUILLMESH_UPDATE_GOLDEN=1 to rewrite the
// golden copies after an intended change, then review the diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/compile/compile_target.h"
#include "core/compile/targets.h"
#include "emit_support.h"
#include "test_support.h"

namespace quillmesh::testing::emit {
namespace {

using core::bundle::CompilationResult;

// Scanning resumes after the inserted text, so a replacement that contains the search string is
// not replaced again. The search string must not be empty: it would match at every position and
// the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

std::string notes_text(const CompilationResult& r, const std::string& out_root) {
    std::string t = "target: " + r.target + "\nproduct: " + r.product + "\n";
    // A heading is printed even for an empty list, and items keep their order, so a reordered note
    // counts as a difference. The output root is a temporary path; putting @OUT@ in its place
    // keeps the text comparable between runs.
    auto section = [&](const char* name, const std::vector<std::string>& items) {
        t += std::string(name) + ":\n";
        for (const auto& item : items) t += "  " + replace_all(item, out_root, "@OUT@") + "\n";
    };
    section("emitted", r.emitted);
    section("transformed", r.transformed);
    section("omitted", r.omitted);
    section("unsupported", r.unsupported);
    section("warnings", r.warnings);
    section("errors", r.errors);
    section("written", r.written_files);
    return t;
}

class GoldenTree : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTree, FixtureProductMatchesGoldenTreeAndNotes) {
    // The compile gets the raw parameter while the golden paths use the canonical name, so the
    // muse case checks that the alias is accepted and that its output equals the golden tree of
    // muse-code.
    const std::string canonical = core::compile::normalize_emit_target(GetParam());
    FixtureVersion version;
    TempDir tmp;
    auto graph = fixture_graph();
    ASSERT_TRUE(graph.errors.empty()) << graph.errors.front();
    auto product = *graph.select_product("quillmesh-demo");

    const std::string out_root = tmp("out");
    auto result =
        core::compile::compile_target(GetParam(), graph, product, out_root, fixture_catalog());
    EXPECT_EQ(result.target, canonical);
    const std::string notes = notes_text(result, out_root);
    const std::string notes_path = golden_dir(canonical) + ".notes";
    maybe_update_golden(canonical, out_root);
    // Rewriting has to come before the reads below, which then compare the run with its own
    // output. The stream is a temporary, closed at the end of the statement, so read_file sees the
    // whole text.
    if (std::getenv("QUILLMESH_UPDATE_GOLDEN"))
        std::ofstream(notes_path, std::ios::binary) << notes;

    EXPECT_EQ(notes, read_file(notes_path));
    auto produced = read_tree(out_root, false);
    auto golden = read_tree(golden_dir(canonical), false);
    // Two empty trees would agree in both loops below, so an absent golden tree has to fail here.
    ASSERT_FALSE(golden.empty()) << "no golden tree for " << canonical;
    for (const auto& [rel, text] : golden) {
        auto it = produced.find(rel);
        if (it == produced.end()) {
            ADD_FAILURE() << "missing " << rel;
            continue;
        }
        EXPECT_EQ(it->second, text) << rel;
    }
    // The loop above finds missing and changed files; this opposite pass finds files the golden
    // tree does not have.
    for (const auto& [rel, text] : produced) EXPECT_TRUE(golden.count(rel)) << "unexpected " << rel;

    // Every file the compile wrote is in the manifest under its own target.
    std::string provenance = read_file(tmp("out/quillmesh-demo/.provenance.json"));
    EXPECT_NE(provenance.find("\"target\":\"" + canonical + "\""), std::string::npos);
    for (const auto& written : result.written_files) {
        if (written.ends_with("/.provenance.json")) continue;
        // Cuts by length, so a written path has to start with the output root; the manifest holds
        // the rest, relative to that root.
        std::string rel = written.substr(tmp("out/").size());
        EXPECT_NE(provenance.find("\"path\":\"" + rel + "\""), std::string::npos) << rel;
    }
}

// "muse" is the short name of muse-code; the others are canonical.
INSTANTIATE_TEST_SUITE_P(Targets, GoldenTree,
                         ::testing::Values("claude-code", "cursor", "opencode", "muse",
                                           "agent-plugins", "copilot-cli", "copilot-repository",
                                           "windsurf", "pi", "gemini-cli", "codex"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so claude-code becomes claude_code.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace quillmesh::testing::emit
