// Typed records of the catalogue's YAML documents: the product list (two widths) and one
// hook definition. A document is read as YAML, written as JSON, then mapped onto the record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

struct cJSON;

namespace quillmesh::core::catalog {

struct ProductsFileEntry {
    std::string id;
    std::string name;
};

// distributions/products.yaml as the inventory reads it.
struct ProductsFile {
    std::vector<ProductsFileEntry> products;
};

struct ProductIncludes {
    std::vector<std::string> skills;
    std::vector<std::string> agents;
    std::vector<std::string> hooks;
    std::vector<std::string> mcp;
};

struct ProductsDocEntry {
    std::string id;
    std::string name;
    std::string description;
    std::string stability;
    ProductIncludes includes;
};

// distributions/products.yaml as the canonical graph reads it.
struct ProductsDoc {
    std::vector<ProductsDocEntry> products;
};

struct HookHandler {
    std::vector<std::string> command;
    int32_t timeout_ms = 0;
};

struct HookYaml {
    std::string id;
    std::string event;
    HookHandler handler;
    std::vector<std::pair<std::string, std::string>> platforms;
};

// Readers of a parsed JSON tree; they neither parse nor free it.
Result<ProductsFile> read_products_file(const cJSON* root);
Result<ProductsDoc> read_products_doc(const cJSON* root);
Result<HookYaml> read_hook_yaml(const cJSON* root);

// One YAML document into a record; a null document gives the record's defaults.
template <class T>
Result<T> decode(std::string_view text);

extern template Result<ProductsFile> decode<ProductsFile>(std::string_view);
extern template Result<ProductsDoc> decode<ProductsDoc>(std::string_view);
extern template Result<HookYaml> decode<HookYaml>(std::string_view);

// The message for JSON text that cJSON refused at `fail_pos`, with nearby text as context.
std::string json_decode_failure(std::string_view json, size_t fail_pos);

}  // namespace quillmesh::core::catalog
