// The skill front-matter reader on arbitrary bytes: a map or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/catalog/frontmatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)quillmesh::core::catalog::parse_skill_frontmatter(text);
    return 0;
}
