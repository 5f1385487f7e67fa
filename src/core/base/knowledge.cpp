#include "core/base/knowledge.h"

#include "core/base/file_read.h"
#include "core/base/paths.h"

namespace quillmesh::core::base {

std::string read_knowledge_file(const std::string& kdir, std::string_view rel) {
    const std::string path = path_join(kdir, rel);
    if (!resolves_within(path, kdir)) return "";
    return read_text_file(path, {.max_bytes = knowledge_file_cap}).value_or("");
}

}  // namespace quillmesh::core::base
