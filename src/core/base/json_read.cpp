/*
 * Reads JSON through the platform parser and turns its faults into messages with a line, a column
 * and an excerpt. parse_json and scan_json take the same path: they reject blank text first, then
 * call the parser, and hand the offset of a syntax fault to located. The offset helpers walk the
 * source text again without checking it, so they need text that has already parsed and a value
 * that came from it.
 */
#include "core/base/json_read.h"

namespace quillmesh::core::base {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_space(const std::string& s, size_t i) {
    while (i < s.size() && is_space(s[i])) ++i;
    return i;
}

// Past the closing quote of the string that opens at s[i].
size_t skip_string(const std::string& s, size_t i) {
    for (++i; i < s.size(); ++i) {
        // Steps over the escaped character too, so the inner quote in "a\"b" does not end the
        // string.
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return s.size();
}

std::string located(const std::string& text, size_t offset, const std::string& reason) {
    size_t line = 1, col = 1;
    // Columns count bytes and restart at 1 after a newline: offset 3 in an opening brace, a
    // newline, a space and an x gives 2:2.
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    // Up to 20 bytes before the fault and 20 from it on; line breaks and tabs then become spaces
    // so the excerpt stays on one line.
    std::string excerpt = text.substr(offset > 20 ? offset - 20 : 0, 40);
    for (char& c : excerpt)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return "\n" + std::to_string(line) + ":" + std::to_string(col) + ": Invalid json: " + reason +
           "\n" + excerpt;
}

}  // namespace

Result<JsonValue> parse_json(const std::string& text) {
    // Also true for text that holds only a byte order mark or white space.
    if (json_root_offset(text) >= text.size())
        return Result<JsonValue>::failure("\n1:1: Invalid json: empty string\n");
    platform::json::SyntaxError syntax;
    auto parsed = platform::json::parse(text, {}, syntax);
    if (parsed) return parsed;
    return Result<JsonValue>::failure(located(text, syntax.offset, "Syntax: " + syntax.reason));
}

Result<std::vector<platform::json::Span>> scan_json(const std::string& text) {
    using R = Result<std::vector<platform::json::Span>>;
    if (json_root_offset(text) >= text.size())
        return R::failure("\n1:1: Invalid json: empty string\n");
    std::vector<platform::json::Span> tape;
    platform::json::SyntaxError syntax;
    if (platform::json::scan(text, {}, tape, syntax)) return tape;
    return R::failure(located(text, syntax.offset, "Syntax: " + syntax.reason));
}

size_t json_root_offset(const std::string& text) {
    size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    return skip_space(text, i);
}

std::vector<size_t> json_child_offsets(const std::string& text, size_t offset, const JsonValue& v) {
    std::vector<size_t> out;
    if (!v.is_object() && !v.is_array()) return out;
    // Starts past the opening bracket. For {"a": 1, "b": [2]} at offset 0 the results are 6 and
    // 14.
    size_t i = offset + 1;
    size_t count = v.is_object() ? v.members.size() : v.items.size();
    for (size_t k = 0; k < count; ++k) {
        i = skip_space(text, i);
        if (v.is_object()) {
            i = skip_space(text, skip_string(text, i));
            i = skip_space(text, i + 1);  // past the colon
        }
        out.push_back(i);
        const JsonValue& child = v.is_object() ? v.members[k].value : v.items[k];
        // The length of the child's source text carries the walk over nested values without
        // looking inside them.
        i = skip_space(text, i + child.raw().size());
        ++i;  // past the comma or the closing bracket
    }
    return out;
}

std::string json_data_error(const std::string& text, size_t offset, const std::string& reason) {
    return located(text, offset, "Data: " + reason);
}

Result<std::string> json_string_field(const JsonValue& value) {
    switch (value.kind) {
        case JsonKind::String:
            return value.text;
        case JsonKind::Null:
            return std::string();
        case JsonKind::Array:
        case JsonKind::Object:
            return std::string(value.raw());
        default:
            return Result<std::string>::failure(std::string("Expected string, but got ") +
                                                json_kind_name(value.kind));
    }
}

JsonValue json_unique_members(const JsonValue& value) {
    JsonValue out = value;
    if (value.is_array()) {
        for (auto& item : out.items) item = json_unique_members(item);
    } else if (value.is_object()) {
        out.members.clear();
        for (const auto& m : value.members) {
            // Nested values are folded first, so repeated names are merged at every depth.
            platform::json::Member folded{m.key, m.raw_key, json_unique_members(m.value)};
            bool replaced = false;
            for (auto& have : out.members) {
                if (have.key == m.key) {
                    // Only the value changes, so the member keeps its first place:
                    // {"a":1,"b":2,"a":3} becomes a with 3, then b with 2.
                    have.value = folded.value;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) out.members.push_back(std::move(folded));
        }
    }
    return out;
}

}  // namespace quillmesh::core::base
