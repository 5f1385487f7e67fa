/*
 * Turns the block between an opening --- and the next line that begins with --- into a flat map,
 * working line by line without a YAML parser. Each line is cut at its first colon, and a value
 * that is just a block indicator takes in the indented lines below it.
 */
#include "core/catalog/frontmatter.h"

#include <vector>

#include "core/base/strings.h"
#include "yaml/scalar.h"

namespace quillmesh::core::catalog {

namespace {

bool is_block_indicator(const std::string& v) {
    return v == ">" || v == "|" || v == ">-" || v == "|-" || v == ">+" || v == "|+";
}

}  // namespace

std::string trim_text(std::string_view s) {
    return yaml::trim(s);
}

std::optional<std::map<std::string, std::string>> parse_skill_frontmatter(std::string_view text) {
    if (text.size() < 3 || text.substr(0, 3) != "---") return std::nullopt;
    // The search starts at 3 so that the line feed ending the opening line can match: "---\n---"
    // gives close = 3 and an empty map, not none.
    size_t close = text.find("\n---", 3);
    if (close == std::string_view::npos) return std::nullopt;
    auto lines = base::split_lines(text.substr(3, close - 3));

    std::map<std::string, std::string> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string t = trim_text(lines[i]);
        if (t.empty() || t[0] == '#') continue;
        size_t colon = t.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim_text(std::string_view(t).substr(0, colon));
        std::string value = base::strip_quotes(trim_text(std::string_view(t).substr(colon + 1)));
        if (is_block_indicator(value)) {
            std::string joined;
            bool first = true;
            // The inner loop advances i, so continuation lines are not read again as keys. An
            // empty or unindented line ends the value; "  a" and "  b" below "text: >" give "a b".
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
