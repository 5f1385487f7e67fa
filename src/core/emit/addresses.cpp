/*
 * Derives two short strings by cutting text: the schema host from the manifest settings' schema
 * address, and a product id without its prefix.
 */
#include "core/emit/addresses.h"

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

std::string agent_plugins_schema_host() {
    constexpr std::string_view suffix = "/schemas/1.0.0/plugin.schema.json";
    std::string_view url = bundle::PluginManifestSettings{}.schema_url;
    // An address with another ending is returned whole.
    if (url.size() >= suffix.size() && url.substr(url.size() - suffix.size()) == suffix)
        url.remove_suffix(suffix.size());
    return std::string(url);
}

std::string short_product_id(std::string_view id) {
    constexpr std::string_view prefix = "quillmesh-";
    std::string out;
    size_t pos = 0;
    // Text between hits is kept: quillmesh-a-quillmesh-b gives a-b.
    while (true) {
        size_t hit = id.find(prefix, pos);
        if (hit == std::string_view::npos) break;
        out += id.substr(pos, hit - pos);
        pos = hit + prefix.size();
    }
    out += id.substr(pos);
    return out;
}

}  // namespace quillmesh::core::emit
