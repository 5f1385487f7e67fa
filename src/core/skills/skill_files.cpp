#include "core/skills/skill_files.h"

#include "core/base/text.h"
#include "core/catalog/data_access.h"

namespace quillmesh::core::skills {

Result<std::string> read_skill_file(const std::string& path) {
    if (!base::is_regular_file(path))
        return Result<std::string>::failure(path + ": not a regular file");
    return catalog::read_text_file(path);
}

}  // namespace quillmesh::core::skills
