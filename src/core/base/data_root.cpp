/*
 * Answers questions about folders and files from either the built-in store or the disk, choosing
 * by the root argument alone. For the store, a path first loses its "embedded" prefix and becomes
 * a key; for the disk it is used as given. The tree mappings turn a source folder into pairs of
 * source and destination, and the disk side of that rests on one sorted recursive walk.
 */
#include "core/base/data_root.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/store.h"

namespace quillmesh::core::base {

namespace {

bool is_store(std::string_view root) {
    return root == embedded_root;
}

// Nine characters are the eight of "embedded" and one separator, so "embedded2/x" does not match;
// the bare word is left to the callers to test.
bool has_embedded_prefix(std::string_view path) {
    return path.size() >= 9 && path.substr(0, 8) == embedded_root &&
           (path[8] == '/' || path[8] == '\\');
}

}  // namespace

std::string strip_embedded_prefix(std::string_view path) {
    if (path == embedded_root) return "";
    if (has_embedded_prefix(path)) {
        // Backslashes are changed in the part after the prefix only; a path without the prefix
        // keeps its own.
        std::string rest(path.substr(9));
        std::replace(rest.begin(), rest.end(), '\\', '/');
        return rest;
    }
    return std::string(path);
}

bool is_embedded_src(std::string_view path) {
    return path == embedded_root || has_embedded_prefix(path);
}

bool data_is_dir(std::string_view root, const std::string& path) {
    if (!is_store(root)) return is_directory(path);
    std::string rel = strip_embedded_prefix(path);
    // An empty key stands for the top of the store, which is asked about through a call of its
    // own.
    if (rel.empty()) return embedded_is_valid_root();
    return embedded_is_dir(rel);
}

bool data_is_file(std::string_view root, const std::string& path) {
    if (!is_store(root)) return is_file(path);
    return embedded_is_file(strip_embedded_prefix(path));
}

Result<std::string> data_read_file(std::string_view root, const std::string& path) {
    if (is_store(root)) {
        auto text = embedded_read_file(strip_embedded_prefix(path));
        if (!text) return text.error();
        return std::string(*text);
    }
    // A directory fails the read itself, with EISDIR.
    return read_text_file(
        path, {.prefix = "read failed: " + path + ": ", .wording = ReadWording::system_only});
}

std::vector<std::string> data_ls(std::string_view root, const std::string& path) {
    if (is_store(root)) return embedded_ls(strip_embedded_prefix(path));
    if (path.empty()) return {};
    return list_directory(path).value_or(std::vector<std::string>{});
}

std::vector<FileMapping> data_map_tree_files(std::string_view root, const std::string& src,
                                             const std::string& dst) {
    if (!is_store(root)) return map_tree_files(src, dst);
    std::vector<FileMapping> out;
    std::string rel = strip_embedded_prefix(src);
    if (!embedded_is_dir(rel)) return out;
    // The closing slash keeps a neighbour out: "a/" matches "a/x" but not "ab/x".
    const std::string prefix = rel + "/";
    // Keys are sorted, so the directory's files are one range in path order.
    auto files = embedded_store().with_prefix(prefix);
    out.reserve(files.size());
    for (const EmbeddedFile& file : files) {
        // With rel "a" and the key "a/b/f", f is "b/f", the source "embedded/a/b/f" and the
        // destination b/f below dst.
        std::string_view f = file.key.substr(prefix.size());
        std::string source = "embedded/" + rel;
        if (!rel.empty()) source += "/";
        source += f;
        out.push_back({std::move(source), path_join(dst, std::string(f))});
    }
    return out;
}

std::vector<FileMapping> map_tree_files(const std::string& src, const std::string& dst) {
    std::vector<FileMapping> out;
    if (!is_directory(src)) return out;
    for (const std::string& rel : list_rel_files(src))
        out.push_back({path_join(src, rel), path_join(dst, rel)});
    return out;
}

std::vector<std::string> list_rel_files(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    if (!is_directory(root)) return out;
    // With an error code the walk does not throw; an error ends it, and the files found so far are
    // returned.
    std::error_code ec;
    // Directory links are not entered, so a link cycle cannot make the walk endless.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code st_ec;
        // Both tests follow links: a link to a folder is left out like a folder, a dangling link
        // because its target does not exist, and a link to a file stays in.
        if (fs::is_directory(it->path(), st_ec) || !fs::exists(it->path(), st_ec)) continue;
        std::string rel = it->path().lexically_relative(root).generic_string();
        if (rel.empty() || rel == ".." || rel.rfind("../", 0) == 0) continue;
        if (rel.ends_with(".provenance.json")) continue;
        out.push_back(std::move(rel));
    }
    // The iterator gives entries in no set order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace quillmesh::core::base
