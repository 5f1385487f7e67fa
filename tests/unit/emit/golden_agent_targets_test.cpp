// Compiles the fixture catalogue for each target and compares the product tree and the
// compile's notes with the committed golden copy. Run with QUILLMESH_UPDATE_GOLDEN=1 to
// rewrite the golden copies after an intended change, then review the diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/build/compile.h"
#include "core/catalog/graph.h"
#include "test_support.h"

namespace fs = std::filesystem;
using quillmesh::core::build::CompilationResult;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

namespace {

// The golden copies lie beside the catalogue and not inside it, so rewriting them cannot change
// the input of the next compile.
const std::string catalog_root = std::string(QUILLMESH_FIXTURES) + "/emit/agent_targets/catalog";
const std::string golden_root = std::string(QUILLMESH_FIXTURES) + "/emit/agent_targets/golden";

// Every file below root, hidden ones included, by "/"-joined relative path.
std::map<std::string, std::string> tree_files(const std::string& root) {
    // Sorted by path, so failures and rewrites come in the same order on each run, whatever order
    // the file system returns.
    std::map<std::string, std::string> files;
    // A missing directory gives an empty map instead of an exception. The test turns an empty
    // golden tree into a failure of its own.
    if (!fs::is_directory(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Directories are skipped, so an empty directory in either tree goes unnoticed.
        if (!entry.is_regular_file()) continue;
        files[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path().string());
    }
    return files;
}

// Creates missing parent directories and replaces existing content. Binary mode keeps line ends as
// produced, so a rewritten golden file matches byte for byte.
void write_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// `from` must not be empty, or the loop would not end. The search resumes behind the inserted
// text, so a replacement that contains `from` is not replaced again: "aa" with a to aa gives
// "aaaa".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// Turns the result into one text that can be compared between runs. The temporary output root
// differs each time, so /tmp/t/out/p/AGENTS.md is written as @OUT@/p/AGENTS.md. Headings appear
// even for empty lists, and items keep their order, so a mere reordering shows up as a difference.
std::string notes_text(const CompilationResult& r, const std::string& out_root) {
    std::string t = "target: " + r.target + "\nproduct: " + r.product + "\n";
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

class EmitGolden : public ::testing::TestWithParam<std::string> {
  protected:
    // Runs once, before the first test of the suite. The last argument of setenv replaces a value
    // already in the environment, and the new value stays set for the rest of the process.
    static void SetUpTestSuite() {
        // Pins the version written into manifests to the catalogue's own VERSION file.
        setenv("QUILLMESH_ROOT", catalog_root.c_str(), 1);
    }
};

TEST_P(EmitGolden, TreeAndNotesMatchGoldenCopy) {
    const std::string target = GetParam();
    auto graph = quillmesh::core::catalog::load_graph(catalog_root);
    // The streamed text is evaluated only when the assertion fails, so front() is not called on an
    // empty list.
    ASSERT_TRUE(graph.errors.empty()) << graph.errors.front();
    auto product = graph.select_product("quillmesh-fixture");
    ASSERT_TRUE(product);

    TempDir tmp;
    const std::string out_root = tmp("out");
    CompilationResult result =
        quillmesh::core::build::compile_target(target, graph, *product, out_root, catalog_root);

    // Manifests name their sources relative to the catalogue, so they compare as they are.
    auto produced = tree_files(out_root);
    const std::string notes = notes_text(result, out_root);

    const std::string golden_dir = golden_root + "/" + target;
    // Kept next to the tree and not in it, as tree_files() would otherwise count the notes as an
    // expected product file.
    const std::string golden_notes = golden_root + "/" + target + ".notes";
    // Any value turns the rewrite on, even "0" or an empty one, because only the presence of the
    // variable is tested.
    if (std::getenv("QUILLMESH_UPDATE_GOLDEN")) {
        // Clears the old tree first, so files the target no longer produces do not linger as
        // expected ones.
        fs::remove_all(golden_dir);
        for (const auto& [path, content] : produced) write_file(golden_dir + "/" + path, content);
        write_file(golden_notes, notes);
        // Returns from the test and marks it skipped, so a rewriting run cannot pass for a
        // successful comparison.
        GTEST_SKIP() << "golden copy of " << target << " rewritten";
    }

    EXPECT_EQ(notes, read_file(golden_notes));
    auto expected = tree_files(golden_dir);
    // Without this, an empty golden tree and a compile that wrote nothing would agree and pass.
    ASSERT_FALSE(expected.empty()) << "no golden tree at " << golden_dir;
    // This pass finds missing and changed files. Extra ones need the second loop, which goes
    // through the produced tree.
    for (const auto& [path, content] : expected) {
        auto it = produced.find(path);
        if (it == produced.end()) {
            ADD_FAILURE() << "not produced: " << path;
            continue;
        }
        EXPECT_EQ(it->second, content) << "differs: " << path;
    }
    for (const auto& [path, content] : produced)
        EXPECT_TRUE(expected.count(path)) << "not in the golden tree: " << path;
}

INSTANTIATE_TEST_SUITE_P(Targets, EmitGolden,
                         ::testing::Values("copilot-cli", "copilot-repository", "windsurf", "pi",
                                           "gemini-cli", "codex"),
                         [](const auto& info) {
                             // A copy, since the name is edited. GoogleTest accepts only letters,
                             // digits and underscores here, so copilot-cli becomes copilot_cli.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
