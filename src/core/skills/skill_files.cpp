/*
 * Reads a skill file under the catalogue's size cap, checking the file type before the read, and
 * starts its error messages with the path.
 */
#include "core/skills/skill_files.h"

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/catalog/catalog.h"

namespace quillmesh::core::skills {

Result<std::string> read_skill_file(const std::string& path) {
    if (!base::is_regular_file(path))
        return Result<std::string>::failure(path + ": not a regular file");
    return base::read_text_file(path,
                                {.max_bytes = catalog::max_catalog_bytes, .prefix = path + ": "});
}

}  // namespace quillmesh::core::skills
