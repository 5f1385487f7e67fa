/*
 * Writes generated files through an OutputTree and lists the files below a directory. A write
 * makes the folder, hands over the bytes, then records and stages the file; a failure in either of
 * the first two steps appends an error and returns with nothing staged. The listing recurses,
 * carrying the identities of the directories it is inside.
 */
#include "core/bundle/artifact.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/bundle/fs_ops.h"

namespace quillmesh::core::bundle {

void write_text_artifact(OutputTree& out, const std::string& path, std::string_view content,
                         const std::string& source, CompilationResult& result, StagedOps& staged,
                         bool at_run_end) {
    if (auto made = out.make_dirs(base::parent_path(path)); !made) {
        result.errors.push_back("mkdir for " + path + " failed: " + made.message());
        return;
    }
    if (auto written =
            at_run_end ? out.write_at_end(path, std::string(content)) : out.write(path, content);
        !written) {
        result.errors.push_back("write " + path + " failed: " + written.message());
        return;
    }
    result.written_files.push_back(path);

    // Asked only once the folder exists, because the tree resolves its root and each directory
    // once and keeps the answer.
    std::string rel = out.relative(path).value_or(base::base_name(path, "/\\"));
    std::string source_digest = source == "generated" ? "n/a" : out.source_digest(source);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // For a file left to the run's end, this digests the bytes kept for it, not those on disk.
    staged.push_back(StagedOp{rel, source, source_digest, out.digest(path)});
}

namespace {

void collect_into(const std::string& dir, std::vector<base::DirIdentity>& ancestors,
                  std::vector<std::string>& out) {
    auto names = base::list_directory(dir);
    if (!names) return;
    // Listing order differs between file systems; the manifests must not.
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        if (name.empty() || name[0] == '.') continue;
        std::string path = base::path_join(dir, name);
        if (auto key = base::directory_identity(path)) {
            // A directory already on the way down is a link back up; entering it never ends.
            if (std::find(ancestors.begin(), ancestors.end(), *key) != ancestors.end()) continue;
            ancestors.push_back(*key);
            collect_into(path, ancestors, out);
            // Only the current chain counts, so a directory linked from two siblings is listed
            // under both paths.
            ancestors.pop_back();
        } else if (base::is_regular_file(path)) {
            out.push_back(path);
        }
    }
}

}  // namespace

std::vector<std::string> collect_all_files(const std::string& dir) {
    std::vector<std::string> out;
    auto key = base::directory_identity(dir);
    if (!key) return out;
    // Starting with dir itself catches a link straight back to the top.
    std::vector<base::DirIdentity> ancestors{*key};
    collect_into(dir, ancestors, out);
    return out;
}

}  // namespace quillmesh::core::bundle
