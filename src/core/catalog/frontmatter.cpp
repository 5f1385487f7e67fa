#include "core/catalog/frontmatter.h"

#include <vector>

#include "yaml/scalar.h"

namespace quillmesh::core::catalog {

namespace {

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n' && s[i] != '\r') continue;
        lines.push_back(s.substr(start, i - start));
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.push_back(s.substr(start));
    return lines;
}

std::string strip_end_quotes(std::string v) {
    for (char q : {'"', '\''}) {
        size_t b = 0, e = v.size();
        while (b < e && v[b] == q) ++b;
        while (e > b && v[e - 1] == q) --e;
        v = v.substr(b, e - b);
    }
    return v;
}

bool is_block_indicator(const std::string& v) {
    return v == ">" || v == "|" || v == ">-" || v == "|-" || v == ">+" || v == "|+";
}

}  // namespace

std::string trim_text(std::string_view s) {
    return yaml::trim(s);
}

std::optional<std::map<std::string, std::string>> parse_skill_frontmatter(std::string_view text) {
    if (text.size() < 3 || text.substr(0, 3) != "---") return std::nullopt;
    size_t close = text.find("\n---", 3);
    if (close == std::string_view::npos) return std::nullopt;
    auto lines = split_lines(text.substr(3, close - 3));

    std::map<std::string, std::string> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string t = trim_text(lines[i]);
        if (t.empty() || t[0] == '#') continue;
        size_t colon = t.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim_text(std::string_view(t).substr(0, colon));
        std::string value = strip_end_quotes(trim_text(std::string_view(t).substr(colon + 1)));
        if (is_block_indicator(value)) {
            std::string joined;
            bool first = true;
            while (i + 1 < lines.size() && !lines[i + 1].empty() &&
                   (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t')) {
                std::string part = trim_text(lines[++i]);
                if (!first) joined += ' ';
                joined += part;
                first = false;
            }
            out[key] = joined;
            continue;
        }
        if (!key.empty()) out[key] = value;
    }
    return out;
}

}  // namespace quillmesh::core::catalog
