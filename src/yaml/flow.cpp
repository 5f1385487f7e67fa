/*
 * Tracks over raw text whether flow brackets and quotes are still open, and parses a flow value
 * such as `[1, {a: b}]` into an Any tree. The parser is recursive descent: parse_value picks a
 * reader by the first character that is not a space, and the sequence and mapping readers call it
 * back for their elements. They share `pos`, which a successful reader leaves just past what it
 * consumed. The first failure goes up through the callers and ends the parse.
 */
#include "yaml/flow.h"

#include "yaml/scalar.h"

namespace quillmesh::yaml {

// Nothing is reset here, so a quote or bracket opened in one call is still open in the next.
// Brackets inside quotes are not counted, and a count drops below zero when closers outnumber
// openers.
void FlowBalance::scan(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_double) {
            // The flag outlives the call, so a backslash that ends one text still covers the first
            // character of the next.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_double = false;
        } else if (in_single) {
            if (c == '\'') {
                if (i + 1 < text.size() && text[i + 1] == '\'')
                    ++i;
                else
                    in_single = false;
            }
        } else if (c == '"') {
            in_double = true;
        } else if (c == '\'') {
            in_single = true;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            --brackets;
        } else if (c == '{') {
            ++braces;
        } else if (c == '}') {
            --braces;
        }
    }
}

namespace {

struct FlowParser {
    std::string_view text;
    size_t pos = 0;
    int depth = 0;

    bool at_end() const { return pos >= text.size(); }

    void skip_spaces() {
        while (pos < text.size() && is_wide_space(static_cast<unsigned char>(text[pos]))) ++pos;
    }

    // Expects `pos` on the opening quote. It only finds the closing one, then hands the slice with
    // both quotes to parse_quoted_string: for `'it''s'` the doubled quote at 3 and 4 is skipped,
    // the slice is all 7 characters and `pos` becomes 7.
    Result<std::string> parse_quoted_flow_string() {
        char q = text[pos];
        size_t i = pos + 1;
        while (i < text.size()) {
            if (q == '\'' && text[i] == '\'') {
                if (i + 1 < text.size() && text[i + 1] == '\'') {
                    i += 2;
                    continue;
                }
                break;
            }
            if (q == '"' && text[i] == '\\') {
                i += 2;
                continue;
            }
            if (q == '"' && text[i] == '"') break;
            ++i;
        }
        // Skipping an escape can carry `i` past the end, so a text that ends in a backslash is
        // caught here too.
        if (i >= text.size())
            return Result<std::string>::failure("yaml: unterminated quoted flow string");
        auto s = parse_quoted_string(text.substr(pos, i + 1 - pos));
        pos = i + 1;
        return s;
    }

    // Brackets opened inside the scalar are counted, so their commas and closers stay part of it:
    // `f[0,1], b` stops at the second comma and yields `f[0,1]`. A closer without an opener here
    // belongs to the enclosing collection and is left unread.
    Result<Any> parse_plain() {
        size_t start = pos;
        int brackets = 0, braces = 0;
        while (pos < text.size()) {
            char c = text[pos];
            if (c == ',' && brackets == 0 && braces == 0) break;
            if (c == ']') {
                if (brackets == 0) break;
                --brackets;
            } else if (c == '}') {
                if (braces == 0) break;
                --braces;
            } else if (c == '[') {
                ++brackets;
            } else if (c == '{') {
                ++braces;
            }
            ++pos;
        }
        return parse_scalar(trim(text.substr(start, pos - start)));
    }

    Result<Any> parse_sequence() {
        ++pos;
        std::vector<Any> items;
        while (true) {
            skip_spaces();
            if (at_end()) return Result<Any>::failure("yaml: unterminated flow array");
            // Also reached after a comma, which is why `[1, 2,]` is accepted and has two items.
            if (text[pos] == ']') {
                ++pos;
                return Any::array(std::move(items));
            }
            auto v = parse_value();
            if (!v) return v;
            items.push_back(std::move(*v));
            skip_spaces();
            if (at_end()) return Result<Any>::failure("yaml: unterminated flow array");
            if (text[pos] == ',') {
                ++pos;
                continue;
            }
            if (text[pos] == ']') {
                ++pos;
                return Any::array(std::move(items));
            }
            return Result<Any>::failure("yaml: expected `,` or `]` in flow array");
        }
    }

    Result<Any> parse_mapping() {
        ++pos;
        AnyMap map;
        while (true) {
            skip_spaces();
            if (at_end()) return Result<Any>::failure("yaml: unterminated flow object");
            if (text[pos] == '}') {
                ++pos;
                return Any::map(std::move(map));
            }
            skip_spaces();
            if (at_end()) return Result<Any>::failure("yaml: unexpected end of flow key");
            std::string key;
            if (text[pos] == '"' || text[pos] == '\'') {
                auto k = parse_quoted_flow_string();
                if (!k) return k.error();
                key = std::move(*k);
            } else {
                size_t colon = text.find(':', pos);
                // Without a colon the key runs to the end of the text, and the check for `:` below
                // then reports the failure.
                size_t end = colon == std::string_view::npos ? text.size() : colon;
                key = trim(text.substr(pos, end - pos));
                pos = end;
            }
            skip_spaces();
            if (at_end() || text[pos] != ':')
                return Result<Any>::failure("yaml: expected `:` in flow object");
            ++pos;
            auto v = parse_value();
            if (!v) return v;
            // AnyMap::set would silently replace the earlier value, so a repeat is refused first.
            // Quoted and plain keys compare by their text: `{a: 1, "a": 2}` fails.
            if (map.find(key))
                return Result<Any>::failure("yaml: duplicate key \"" + key + "\" in flow object");
            map.set(key, std::move(*v));
            skip_spaces();
            if (at_end()) return Result<Any>::failure("yaml: unterminated flow object");
            if (text[pos] == ',') {
                ++pos;
                continue;
            }
            if (text[pos] == '}') {
                ++pos;
                return Any::map(std::move(map));
            }
            return Result<Any>::failure("yaml: expected `,` or `}` in flow object");
        }
    }

    Result<Any> parse_value() {
        skip_spaces();
        if (at_end()) return Result<Any>::failure("yaml: unexpected end of flow value");
        char c = text[pos];
        if (c == '"' || c == '\'') {
            auto s = parse_quoted_flow_string();
            if (!s) return s.error();
            return Any::string(std::move(*s));
        }
        if (c == '[' || c == '{') {
            // Checked before descending, so at most max_nesting_depth collections are open at once
            // and a long run of `[` cannot exhaust the call stack. Siblings do not add up, since
            // the depth is given back after each collection.
            if (depth >= max_nesting_depth)
                return Result<Any>::failure(std::string(flow_too_deep_message));
            ++depth;
            auto v = c == '[' ? parse_sequence() : parse_mapping();
            --depth;
            return v;
        }
        return parse_plain();
    }
};

}  // namespace

Result<Any> parse_flow_value(std::string_view text) {
    FlowParser p{text};
    auto v = p.parse_value();
    if (!v) return v;
    p.skip_spaces();
    // One value must fill the whole text: `[1] x` parses the array, then fails on the `x`.
    if (!p.at_end()) return Result<Any>::failure("yaml: unexpected trailing flow content");
    return v;
}

}  // namespace quillmesh::yaml
