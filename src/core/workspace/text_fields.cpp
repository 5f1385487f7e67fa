#include "core/workspace/text_fields.h"

#include "core/base/text.h"

namespace quillmesh::core::workspace {

namespace {

// Removes every leading and trailing `q`.
std::string_view strip_char(std::string_view v, char q) {
    while (!v.empty() && v.front() == q) v.remove_prefix(1);
    while (!v.empty() && v.back() == q) v.remove_suffix(1);
    return v;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string yaml_string_field(std::string_view text, std::string_view key) {
    std::string prefix = std::string(key) + ":";
    for (std::string_view raw : base::split_lines(text)) {
        std::string line = base::trim(raw);
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string value = base::trim(std::string_view(line).substr(prefix.size()));
        if (value.empty()) return "";
        if (value == "|" || value == ">") continue;
        std::string_view v = strip_char(value, '"');
        if (v.empty()) return "";
        v = strip_char(v, '\'');
        return std::string(v);
    }
    return "";
}

std::string pack_rel_path(std::string_view root, std::string_view path) {
    std::string prefix = std::string(root) + "/";
    if (path.substr(0, prefix.size()) == prefix) return std::string(path.substr(prefix.size()));
    return std::string(path);
}

std::string first_iso_date(std::string_view text) {
    for (size_t start = 0; start + 10 <= text.size(); ++start) {
        std::string_view w = text.substr(start, 10);
        bool hit = w[4] == '-' && w[7] == '-';
        for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) hit = hit && is_digit(w[i]);
        if (hit) return std::string(w);
    }
    return "";
}

}  // namespace quillmesh::core::workspace
