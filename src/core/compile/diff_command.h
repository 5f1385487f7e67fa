// `diff`: what a fresh compile of the chosen targets would add to or change in the
// committed plugin trees.
#pragma once

#include <string>
#include <vector>

#include "core/base/command_result.h"

namespace quillmesh::core::compile {

struct DiffOptions {
    std::string target;       // empty: the three Tier-1 targets
    std::string product;      // empty: every product
    std::string plugins_dir;  // empty: <repo>/plugins
};

struct DiffEntry {
    std::string target;
    std::string product;
    std::vector<std::string> added;
    std::vector<std::string> changed;
    std::vector<std::string> removed;  // kept empty: a diff compiles fewer targets than a build
    bool clean = false;
    std::string error;
};

struct DiffReport {
    bool ok = true;
    std::vector<DiffEntry> entries;
    std::string message;
};

struct TreeDiff {
    std::vector<std::string> added;
    std::vector<std::string> changed;
    std::vector<std::string> removed;
};

DiffReport run_diff(const DiffOptions& options);
CommandResult diff_result(const DiffReport& report);

TreeDiff diff_product_trees(const std::string& compiled_dir, const std::string& committed_dir);
// First 12 hex digits of the SHA-256 of the file, or "missing" when it cannot be read.
std::string diff_file_digest(const std::string& path);

}  // namespace quillmesh::core::compile
