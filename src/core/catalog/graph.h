// The canonical graph: every skill, agent, hook and product of one checkout on disk, keyed
// by id, with the problems found while loading it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog/ordered_map.h"

namespace quillmesh::core::catalog {

struct CanonicalSkill {
    std::string id;  // domain/name
    std::string name;
    std::string domain;
    std::string source_file;
};

struct CanonicalAgent {
    std::string id;
    std::string name;
    std::string source_file;
    std::string description;
    std::vector<std::string> allowed_tools;
    std::vector<std::string> denied_tools;
    bool read_only = false;
    std::vector<std::string> delegates_to;
    std::string model_class;
    bool background_eligible = false;
};

struct CanonicalHook {
    std::string id;
    std::string event;
    std::vector<std::string> command;
    int32_t timeout_ms = 0;
    std::string cursor_event;
};

struct LoadedProduct {
    std::string id;
    std::string name;
    std::string description;
    std::string stability;
    std::vector<std::string> skills;
    std::vector<std::string> agents;
    std::vector<std::string> hooks;
    std::vector<std::string> mcp;
};

struct CanonicalGraph {
    OrderedMap<CanonicalSkill> skills;
    OrderedMap<CanonicalAgent> agents;
    OrderedMap<CanonicalHook> hooks;
    OrderedMap<LoadedProduct> products;
    std::vector<std::string> errors;    // a build stops on any of these
    std::vector<std::string> warnings;  // dangling references of products

    std::optional<LoadedProduct> select_product(const std::string& id) const;
};

// Never fails: problems are messages in `errors` and `warnings`.
CanonicalGraph load_graph(const std::string& repo_root);

// The *.yaml hook definitions directly in `dir`, by id.
OrderedMap<CanonicalHook> load_hooks(const std::string& dir);

// Every file named exactly `file_name` below `dir`, depth first in byte order of names;
// entries starting with "." are skipped, each directory is entered once, and a link (to a
// directory or to the file) whose target lies outside `dir` is not followed.
std::vector<std::string> collect_named(const std::string& dir, const std::string& file_name);

}  // namespace quillmesh::core::catalog
