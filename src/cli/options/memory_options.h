// Options of the memory verbs.
#pragma once

#include <string>
#include <vector>

#include "core/memory/memory.h"
#include "platform/result.h"

namespace quillmesh::cli::options {

Result<core::memory::MemoryOptions> parse_memory_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
