/*
 * Parses JSON text into a tree of JsonValue and writes such trees back as compact JSON. parse_json
 * drives a recursive-descent Parser whose methods share one cursor and one slot for the first
 * error; a false result travels straight up to parse_json, which turns the error's offset into a
 * line, a column and an excerpt. Every parsed value keeps its exact source slice in raw, which
 * json_write uses for numbers and json_string_field for arrays and objects. Objects keep duplicate
 * members in source order until json_unique_members folds them.
 */
#include "core/install/json_tree.h"

#include <cstdint>
#include <cstdio>

namespace quillmesh::core::install {
namespace {

// Deep documents are refused rather than risking the stack.
constexpr int kMaxDepth = 512;

void line_col(const std::string& text, size_t offset, size_t& line, size_t& col) {
    line = 1;
    col = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
}

std::string excerpt(const std::string& text, size_t offset) {
    // Shows up to 40 bytes, starting 20 before the error: offset 50 gives bytes 30 to 69, offset 5
    // gives 0 to 39. The offset must belong to this text, because substr throws when its start
    // lies past the end.
    size_t from = offset > 20 ? offset - 20 : 0;
    std::string out = text.substr(from, 40);
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return out;
}

std::string format_error(const std::string& text, size_t offset, const std::string& reason) {
    size_t line = 0, col = 0;
    line_col(text, offset, line, col);
    return "\n" + std::to_string(line) + ":" + std::to_string(col) + ": Invalid json: " + reason +
           "\n" + excerpt(text, offset);
}

// Picks the sequence length by range and puts six bits in each following byte: U+20AC becomes E2
// 82 AC. It does not look for surrogates, so string_body replaces those before calling.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// On success each method leaves i just past what it consumed; after a failure i has no meaning and
// only error and error_at count. The text is held by reference and must outlive the parser.
struct Parser {
    const std::string& s;
    size_t i = 0;
    std::string error;
    size_t error_at = 0;

    bool fail(const std::string& reason, size_t at) {
        // The first error wins, since it lies nearest the cause. Returning false lets callers
        // report and leave in one statement.
        if (error.empty()) {
            error = reason;
            error_at = at;
        }
        return false;
    }

    void skip_ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }

    // Compares only the letters of the word. In "truex" the x is left over, and the caller refuses
    // it as trailing data or a missing comma. The kind is the caller's to set.
    bool literal(const char* word, JsonValue& v) {
        size_t start = i;
        for (const char* p = word; *p; ++p, ++i) {
            if (i >= s.size() || s[i] != *p) return fail("Syntax: invalid literal", start);
        }
        v.raw = s.substr(start, i - start);
        return true;
    }

    bool hex4(uint32_t& out) {
        if (i + 4 > s.size()) return fail("Syntax: truncated \\u escape", i);
        out = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i++];
            // Each digit shifts in four bits, so "00e9" gives 0xE9.
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return fail("Syntax: invalid \\u escape", i - 1);
        }
        return true;
    }

    // Expects i on the opening quote and leaves it after the closing one. Decoded bytes are
    // appended to out, and bytes from 0x80 up are copied without a UTF-8 check. An unterminated
    // string is reported at its opening quote, not at the end of the text.
    bool string_body(std::string& out) {
        size_t start = i;
        ++i;  // opening quote
        while (true) {
            if (i >= s.size()) return fail("Syntax: unterminated string", start);
            // Unsigned, because with a signed char the bytes from 0x80 up would be negative and
            // fail the control character test below.
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20) return fail("Syntax: control character in string", i);
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i;
                continue;
            }
            ++i;
            if (i >= s.size()) return fail("Syntax: unterminated string", start);
            char e = s[i++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i] == '\\' &&
                        s[i + 1] == 'u') {
                        size_t save = i;
                        i += 2;
                        uint32_t lo = 0;
                        if (!hex4(lo)) return false;
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            i = save;
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xD800 && cp < 0xE000) {
                        // A surrogate without its partner has no valid UTF-8 form, so the
                        // replacement character stands in for it.
                        cp = 0xFFFD;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return fail("Syntax: invalid escape", i - 1);
            }
        }
    }

    // Checks the form but never converts, so large or precise numbers lose nothing; the text
    // itself is the value.
    bool number(JsonValue& v) {
        size_t start = i;
        auto digits = [&]() {
            size_t from = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            return i > from;
        };
        if (i < s.size() && s[i] == '-') ++i;
        // A leading zero must stand alone: in "012" only the 0 is taken, and the caller then
        // refuses the "12" that follows.
        if (i < s.size() && s[i] == '0') {
            ++i;
        } else if (!digits()) {
            return fail("Syntax: invalid number", start);
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (!digits()) return fail("Syntax: invalid number", start);
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (!digits()) return fail("Syntax: invalid number", start);
        }
        v.kind = JsonValue::Kind::Number;
        v.raw = s.substr(start, i - start);
        return true;
    }

    bool value(JsonValue& v, int depth) {
        // The outermost value has depth 0 and each enclosing array or object adds one, so a value
        // at depth 513 is refused.
        if (depth > kMaxDepth) return fail("Syntax: nesting too deep", i);
        skip_ws();
        if (i >= s.size()) return fail("Syntax: unexpected end of input", i);
        // Set after the whitespace, so it points at the value's first byte and suits
        // json_data_error.
        v.offset = i;
        char c = s[i];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            size_t start = i;
            if (!string_body(v.text)) return false;
            // raw keeps the quotes and escapes as written, while text holds the decoded content.
            v.raw = s.substr(start, i - start);
            return true;
        }
        if (c == 't') {
            v.kind = JsonValue::Kind::Boolean;
            v.boolean = true;
            return literal("true", v);
        }
        // Unlike true, false and null leave some fields untouched and rely on how a fresh
        // JsonValue starts, so v must be newly made.
        if (c == 'f') {
            v.kind = JsonValue::Kind::Boolean;
            return literal("false", v);
        }
        if (c == 'n') return literal("null", v);
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return fail(std::string("Syntax: unexpected character '") + c + "'", i);
    }

    bool array(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::Array;
        size_t start = i++;
        skip_ws();
        // The empty array is handled apart because the loop demands a value after "[" and after
        // each comma. That also refuses "[1,]", where value() meets the bracket.
        if (i < s.size() && s[i] == ']') {
            ++i;
            v.raw = s.substr(start, i - start);
            return true;
        }
        while (true) {
            JsonValue item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            skip_ws();
            if (i >= s.size()) return fail("Syntax: unterminated array", start);
            if (s[i] == ',') {
                ++i;
                continue;
            }
            if (s[i] == ']') {
                ++i;
                v.raw = s.substr(start, i - start);
                return true;
            }
            return fail("Syntax: expected ',' or ']'", i);
        }
    }

    bool object(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::Object;
        size_t start = i++;
        skip_ws();
        if (i < s.size() && s[i] == '}') {
            ++i;
            v.raw = s.substr(start, i - start);
            return true;
        }
        while (true) {
            skip_ws();
            // Reached after "{" and after each comma, so a trailing comma as in {"a":1,} fails
            // here.
            if (i >= s.size() || s[i] != '"') return fail("Syntax: expected a member name", i);
            std::string name;
            if (!string_body(name)) return false;
            skip_ws();
            if (i >= s.size() || s[i] != ':') return fail("Syntax: expected ':'", i);
            ++i;
            JsonValue member;
            if (!value(member, depth + 1)) return false;
            v.members.emplace_back(std::move(name), std::move(member));
            skip_ws();
            if (i >= s.size()) return fail("Syntax: unterminated object", start);
            if (s[i] == ',') {
                ++i;
                continue;
            }
            if (s[i] == '}') {
                ++i;
                v.raw = s.substr(start, i - start);
                return true;
            }
            return fail("Syntax: expected ',' or '}'", i);
        }
    }
};

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances, or
// returns U+FFFD and advances one byte for a malformed sequence.
uint32_t next_code_point(const std::string& s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    int len = 0;
    uint32_t cp = 0;
    // Lead bytes C0 and C1 could only begin overlong forms, and those above F4 lie past U+10FFFF,
    // so they fall to the malformed branch.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        unsigned char cc = byte(i + static_cast<size_t>(k));
        if ((cc & 0xC0) != 0x80) {
            // Moves on by one byte only, so a valid character that begins right after the broken
            // lead is still decoded.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses values written longer than needed, such as E0 80 80 for 0, and encoded surrogates,
    // such as ED A0 80 for 0xD800. The two-byte case needs no test because its leads start at C2.
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(len);
    return cp;
}

// Takes one UTF-16 unit, at most 0xFFFF: the width is only a minimum, and the buffer holds six
// characters and the terminator.
void append_u_escape(std::string& out, uint32_t unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
    out += buf;
}

}  // namespace

const JsonValue* JsonValue::find(const std::string& name) const {
    const JsonValue* found = nullptr;
    // Runs through all members without stopping, so the last duplicate wins. The result is null
    // when the name is absent, and otherwise points into this tree, so it is valid only while the
    // tree is unchanged.
    for (const auto& m : members)
        if (m.first == name) found = &m.second;
    return found;
}

const char* json_kind_name(JsonValue::Kind kind) {
    switch (kind) {
        case JsonValue::Kind::Null:
            return "null";
        case JsonValue::Kind::Boolean:
            return "boolean";
        case JsonValue::Kind::Number:
            return "number";
        case JsonValue::Kind::String:
            return "string";
        case JsonValue::Kind::Array:
            return "array";
        case JsonValue::Kind::Object:
            return "object";
    }
    return "null";
}

Result<JsonValue> parse_json(const std::string& text) {
    size_t first = 0;
    while (first < text.size() && (text[first] == ' ' || text[first] == '\t' ||
                                   text[first] == '\n' || text[first] == '\r'))
        ++first;
    // Blank text gets its own message with a fixed position, before a parser is made.
    if (first == text.size())
        return Result<JsonValue>::failure("\n1:1: Invalid json: empty string\n");
    Parser p{text, 0, {}, 0};
    JsonValue v;
    if (p.value(v, 0)) {
        p.skip_ws();
        // The text must be exactly one value: "1 2" parses the 1 and fails at offset 2.
        if (p.i != text.size()) p.fail("Syntax: unexpected data after the value", p.i);
    }
    // The error slot decides, not the result of value(), because trailing data is found after
    // value() has succeeded.
    if (!p.error.empty())
        return Result<JsonValue>::failure(format_error(text, p.error_at, p.error));
    return v;
}

// Shares the parser's format, so a complaint about content differs from one about syntax only in
// its "Data: " lead.
std::string json_data_error(const std::string& text, size_t offset, const std::string& reason) {
    return format_error(text, offset, "Data: " + reason);
}

// Null reads as an empty string, and an array or object gives its source text with the original
// spacing. Booleans and numbers are refused.
Result<std::string> json_string_field(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::String:
            return value.text;
        case JsonValue::Kind::Null:
            return std::string();
        case JsonValue::Kind::Array:
        case JsonValue::Kind::Object:
            return value.raw;
        default:
            return Result<std::string>::failure(std::string("Expected string, but got ") +
                                                json_kind_name(value.kind));
    }
}

// Works at every depth. A repeated name keeps its first position but takes its last value, in line
// with find: {"a":1,"b":2,"a":3} becomes a:3, b:2. The raw text of containers is still the
// original, so the folding shows in members and json_write only.
JsonValue json_unique_members(const JsonValue& value) {
    JsonValue out = value;
    if (value.kind == JsonValue::Kind::Array) {
        for (auto& item : out.items) item = json_unique_members(item);
    } else if (value.kind == JsonValue::Kind::Object) {
        out.members.clear();
        for (const auto& m : value.members) {
            JsonValue folded = json_unique_members(m.second);
            bool replaced = false;
            for (auto& have : out.members) {
                if (have.first == m.first) {
                    have.second = folded;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) out.members.emplace_back(m.first, std::move(folded));
        }
    }
    return out;
}

std::string json_quote(const std::string& text, bool escape_non_ascii) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20)
                        append_u_escape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        if (!escape_non_ascii) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        uint32_t cp = next_code_point(text, i);
        // The reverse of the pairing in string_body: U+1F600 less 0x10000 is 0xF600, whose upper
        // bits give d83d and whose lower ten give de00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
    return out;
}

// Writes without any whitespace. Strings are quoted anew from text, so an escaped slash comes out
// plain. Numbers are written from raw, which keeps 1.0 as 1.0 and means that a number built in
// code must have raw set.
std::string json_write(const JsonValue& value, bool escape_non_ascii) {
    switch (value.kind) {
        case JsonValue::Kind::Null:
            return "null";
        case JsonValue::Kind::Boolean:
            return value.boolean ? "true" : "false";
        case JsonValue::Kind::Number:
            return value.raw;
        case JsonValue::Kind::String:
            return json_quote(value.text, escape_non_ascii);
        case JsonValue::Kind::Array: {
            std::string out = "[";
            for (size_t k = 0; k < value.items.size(); ++k) {
                if (k) out += ',';
                out += json_write(value.items[k], escape_non_ascii);
            }
            return out + "]";
        }
        case JsonValue::Kind::Object: {
            std::string out = "{";
            for (size_t k = 0; k < value.members.size(); ++k) {
                if (k) out += ',';
                out += json_quote(value.members[k].first, escape_non_ascii);
                out += ':';
                out += json_write(value.members[k].second, escape_non_ascii);
            }
            return out + "}";
        }
    }
    return "null";
}

}  // namespace quillmesh::core::install
