// Options of the memory verbs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillmesh::cli::options {

struct MemoryOptions {
    std::string subcommand;
    std::string workspace;
    std::string entry_type;  // learning, process or todo
    std::string title;
    std::string content;  // entry text of add
    std::string query;    // search words; the command line fills it like content
    int32_t stale_after = 0;
    bool fix = false;
    bool show_done = false;
};

Result<MemoryOptions> parse_memory_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
