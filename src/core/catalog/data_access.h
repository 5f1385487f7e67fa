// The few file-system and data-store operations the catalogue needs, kept in one place so
// they can be pointed at the shared base layer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace quillmesh::core::catalog {

// Joins with "/" as text, so an absolute right side never replaces the left one.
std::string join_path(const std::string& dir, const std::string& name);
// The text before the last separator ("/" when present, else "\"), "." when there is none.
std::string parent_dir(const std::string& path);
// The text after the last separator.
std::string base_name(const std::string& path);

bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);
// Regular files only, up to a size cap.
Result<std::string> read_text_file(const std::string& path);
// Entry names in ascending byte order, so results do not depend on the file system;
// none when the directory cannot be listed.
std::optional<std::vector<std::string>> list_dir(const std::string& path);

// Identity of a directory (device and inode), used to stop walks at symbolic-link cycles.
struct DirId {
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    bool operator==(const DirId&) const = default;
};
std::optional<DirId> dir_id(const std::string& path);

// The built-in data tree ("embedded") as the catalogue reads it.
struct EmbeddedView {
    std::function<std::vector<std::string>()> keys;  // every stored file path, in store order
    std::function<std::vector<std::string>(const std::string&)> ls;  // sorted unique names
    std::function<bool(const std::string&)> is_dir;
    std::function<std::optional<std::string>(const std::string&)> read_file;
};
EmbeddedView builtin_embedded_view();

// The data root the commands use when none is given; none when nothing is found.
std::optional<std::string> locate_data_root();

}  // namespace quillmesh::core::catalog
