/*
 * Locates the fixture catalogue and the golden trees, loads the fixture graph and product, and
 * reads or replaces produced trees. Paths start from QUILLMESH_FIXTURES, which the build has to
 * define as a string. A directory is read into a map from relative path to file contents, and the
 * golden update writes its files from that same map.
 */
#include "emit_support.h"

#include <filesystem>

#include "test_support.h"

namespace quillmesh::testing::emit {

namespace fs = std::filesystem;

std::string fixture_catalog() {
    return std::string(QUILLMESH_FIXTURES) + "/emit/catalog";
}

std::string golden_dir(const std::string& target) {
    return std::string(QUILLMESH_FIXTURES) + "/emit/golden/" + target;
}

core::catalog::CanonicalGraph fixture_graph() {
    return core::catalog::load_graph(fixture_catalog());
}

core::catalog::LoadedProduct fixture_product() {
    // The product is copied out before the temporary graph is destroyed.
    return *fixture_graph().select_product("quillmesh-demo");
}

std::map<std::string, std::string> read_tree(const std::string& dir, bool skip_provenance) {
    std::map<std::string, std::string> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::string rel = fs::relative(entry.path(), dir).generic_string();
        if (skip_provenance && fs::path(rel).filename() == ".provenance.json") continue;
        out[rel] = read_file(entry.path().string());
    }
    return out;
}

void maybe_update_golden(const std::string& target, const std::string& dir) {
    if (!std::getenv("QUILLMESH_UPDATE_GOLDEN")) return;
    const std::string golden = golden_dir(target);
    // Cleared first so that files no longer produced do not linger. dir is read only afterwards
    // and so must lie outside the golden tree.
    fs::remove_all(golden);
    fs::create_directories(golden);
    for (const auto& [rel, text] : read_tree(dir, false)) {
        fs::create_directories(fs::path(golden + "/" + rel).parent_path());
        std::FILE* f = std::fopen((golden + "/" + rel).c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

}  // namespace quillmesh::testing::emit
