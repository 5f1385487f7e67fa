#include "core/install/data_root.h"

#include "core/base/data_root.h"
#include "core/base/paths.h"
#include "core/base/store.h"
#include "core/install/files.h"

namespace quillmesh::core::install {
namespace {

std::vector<InstallMapping> as_install_mappings(std::vector<base::FileMapping> files) {
    std::vector<InstallMapping> out;
    out.reserve(files.size());
    for (auto& f : files) out.push_back({std::move(f.source), std::move(f.dest)});
    return out;
}

}  // namespace

std::vector<InstallMapping> map_tree_files(const std::string& src, const std::string& dst) {
    return as_install_mappings(base::map_tree_files(src, dst));
}

std::vector<InstallMapping> data_map_tree_files(const std::string& root, const std::string& src,
                                                const std::string& dst) {
    return as_install_mappings(base::data_map_tree_files(root, src, dst));
}

Result<std::string> read_mapping_source(const std::string& source) {
    if (base::is_embedded_src(source)) {
        auto text = base::embedded_read_file(base::strip_embedded_prefix(source));
        if (!text) return Result<std::string>::failure(text.message());
        return std::string(*text);
    }
    return base::read_text_file(source, user_file_read);
}

bool mapping_source_exists(const std::string& source) {
    if (base::is_embedded_src(source))
        return base::embedded_is_file(base::strip_embedded_prefix(source));
    return base::is_regular_file(source);
}

}  // namespace quillmesh::core::install
