/*
 * Finds the root directory that may hold the matrix file and returns the file's text as the
 * command's message. matrix_result looks the root up, matrix_result_at reads below a given root,
 * and both fall back to the same not-found answer.
 */
#include "core/diag/matrix.h"

#include "core/base/constants.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"

namespace quillmesh::core::diag {

namespace {

bool has_dir(const std::string& dir, const char* name) {
    return base::is_directory(base::path_join(dir, name));
}

}  // namespace

// The first hit wins: the two variables need skills or docs below them, a directory found by
// walking up needs both skills and loops, and the current directory needs just docs.
std::string lookup_matrix_root() {
    for (const char* name : {"QUILLMESH_ROOT", "AI_WORKSPACE"}) {
        std::string v = base::trim(base::env_or_empty(name));
        if (!v.empty() && (has_dir(v, "skills") || has_dir(v, "docs"))) return v;
    }
    auto checkout = base::walk_up_from_cwd(
        [](const std::string& d) { return has_dir(d, "skills") && has_dir(d, "loops"); });
    if (checkout) return *checkout;
    std::string cwd = base::current_dir();
    if (!cwd.empty() && has_dir(cwd, "docs")) return cwd;
    return "";
}

// Still ok, so a missing matrix does not fail the command; `found` tells the cases apart. A file
// that cannot be read gets this answer too.
CommandResult matrix_not_found_result(const std::string& path) {
    CommandResult r;
    r.command = "matrix";
    r.ok = true;
    r.message = "Matrix not found. Run the research pipeline first.\nExpected at: " + path;
    r.data.set("found", "false");
    r.data.set("path", path);
    return r;
}

CommandResult matrix_result_at(const std::string& root) {
    const std::string path = base::path_join(root, base::matrix_rel);
    auto text = base::read_regular_file(path);
    if (!text) return matrix_not_found_result(path);
    CommandResult r;
    r.command = "matrix";
    r.ok = true;
    r.message = *text.text;
    r.data.set("found", "true");
    r.data.set("path", path);
    return r;
}

CommandResult matrix_result() {
    const std::string root = lookup_matrix_root();
    if (root.empty()) return matrix_not_found_result(std::string(base::matrix_rel));
    return matrix_result_at(root);
}

}  // namespace quillmesh::core::diag
