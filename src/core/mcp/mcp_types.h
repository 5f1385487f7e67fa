// The records of the MCP providers family: server templates, registry entries, the user's
// provider configuration and the report every subcommand answers with.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillmesh::core::mcp {

// A string-keyed map that keeps the order in which keys first appeared.
template <class V>
struct OrderedEntries {
    std::vector<std::pair<std::string, V>> entries;

    V* find(const std::string& key) {
        for (auto& e : entries)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    const V* find(const std::string& key) const {
        for (const auto& e : entries)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    // A known key keeps its place and takes the new value.
    void set(const std::string& key, V value) {
        if (V* v = find(key)) {
            *v = std::move(value);
            return;
        }
        entries.emplace_back(key, std::move(value));
    }
    bool erase(const std::string& key) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->first == key) {
                entries.erase(it);
                return true;
            }
        }
        return false;
    }
    bool empty() const { return entries.empty(); }
    size_t size() const { return entries.size(); }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }
};

// mcp/templates/<id>/config.template.json as read.
struct McpTemplateJson {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    OrderedEntries<std::string> env;
    std::string transport;
    std::string url;
    OrderedEntries<std::string> headers;
    std::string auth;
};

// One provider's entry in mcp-config.json. Holds variable names only, never values.
struct McpProviderCfg {
    bool enabled = false;
    std::vector<std::string> required_env;
    std::string validated_at;
};

// Keys are provider ids exactly as written between the quotes of the file.
using McpProviderMap = OrderedEntries<McpProviderCfg>;

struct McpConfig {
    McpProviderMap providers;
};

// The four keys of mcp/registry/<id>.yaml the system reads.
struct McpRegistryMeta {
    std::string id;
    std::string display_name;
    std::string package;
    std::vector<std::string> env;
};

struct McpReport {
    bool ok = false;
    std::string message;
    int count = 0;
    // The message for a terminal, each line's control bytes escaped; "" when it needs none.
    std::string text;
};

}  // namespace quillmesh::core::mcp
