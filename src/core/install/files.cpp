#include "core/install/files.h"

#include "core/base/file_read.h"
#include "core/base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quillmesh::core::install {

Status remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return Status::failure(std::strerror(errno));
    return ok_status();
}

Status rename_path(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Status::failure(std::strerror(errno));
    return ok_status();
}

bool resolves_inside(const std::string& path, const std::string& real_dir) {
    if (real_dir.empty()) return false;
    std::string real = base::real_path(path);
    return !real.empty() && real.rfind(real_dir + "/", 0) == 0;
}

}  // namespace quillmesh::core::install
