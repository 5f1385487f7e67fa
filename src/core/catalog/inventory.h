// What a data tree holds: skills per domain, agents and products, with a text report.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/command_result.h"
#include "platform/result.h"

namespace quillmesh::core::catalog {

struct InventoryReport {
    std::string root;  // the directory as given, or "embedded"
    int32_t skill_count = 0;
    int32_t agent_count = 0;
    int32_t product_count = 0;
    int32_t domain_count = 0;
    std::string report;
    // The report for a terminal, each line's control bytes escaped.
    std::string text;
    std::string problem;  // a products catalogue that is there but reads to no product
};

inline constexpr const char* root_missing_message =
    "Cannot locate quillmesh root (set QUILLMESH_ROOT)";

// Inventories the data root the commands would use; fails only when there is none.
Result<InventoryReport> load_inventory();
// "embedded" (exactly) means the built-in tree; any other text is a directory on disk.
InventoryReport load_inventory_at(const std::string& root);
InventoryReport load_inventory_embedded();

// `path` without the first size(base) characters and one separator after them.
std::string rel_under(const std::string& base, const std::string& path);

// The "inventory" command's result: the report as message, root and counts as data.
CommandResult inventory_result(const InventoryReport& inv);

}  // namespace quillmesh::core::catalog
