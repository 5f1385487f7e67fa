#include "core/catalog/data_access.h"

#include <algorithm>
#include <cstdint>

#include "core/base/file_read.h"
#include "core/base/text.h"

namespace quillmesh::core::catalog {

namespace {
// Catalogue files are small; anything larger is not one of ours.
constexpr std::uint64_t max_read_bytes = 16ULL * 1024 * 1024;
}  // namespace

static size_t last_separator(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash != std::string::npos ? slash : path.rfind('\\');
}

std::string parent_dir(const std::string& path) {
    size_t sep = last_separator(path);
    return sep == std::string::npos ? "." : path.substr(0, sep);
}

std::string base_name(const std::string& path) {
    size_t sep = last_separator(path);
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

Result<std::string> read_text_file(const std::string& path) {
    base::FileRead r = base::read_regular_file(path, max_read_bytes);
    if (r) return std::move(*r.text);
    return Result<std::string>::failure(path + ": " + base::read_failure_text(r));
}

std::optional<std::vector<std::string>> list_dir(const std::string& path) {
    auto names = base::list_directory(path);
    if (names) std::sort(names->begin(), names->end());
    return names;
}

}  // namespace quillmesh::core::catalog
