// A small JSON value tree that remembers the text each value was written with, so
// numbers survive a read-modify-write untouched and nested values can be handed on
// verbatim. Objects keep every member in document order, repeats included.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace quillmesh::core::install {

struct JsonValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;   // decoded text of a string
    std::string raw;    // the value exactly as written in the document
    size_t offset = 0;  // where the value starts in the document
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    bool is_object() const { return kind == Kind::Object; }
    // The last member with that name, or nullptr.
    const JsonValue* find(const std::string& name) const;
};

// "array", "object", "string", "number", "boolean" or "null".
const char* json_kind_name(JsonValue::Kind kind);

// Parses one complete JSON document. Errors read
// "\n<line>:<col>: Invalid json: <reason>\n<excerpt>".
Result<JsonValue> parse_json(const std::string& text);

// The reader's error text for a value of the wrong shape found at `offset` of `text`;
// `reason` is e.g. "Expected object, but got array".
std::string json_data_error(const std::string& text, size_t offset, const std::string& reason);

// A string member read the record reader's way: string -> its text, null -> "",
// array/object -> its JSON text; number or boolean -> "Expected string, but got <kind>".
Result<std::string> json_string_field(const JsonValue& value);

// Copies the tree with repeated member names folded into one (first position, last value).
JsonValue json_unique_members(const JsonValue& value);

// A JSON string literal with quotes. Control characters always escaped; non-ASCII
// characters as lowercase \u escapes (UTF-16) when `escape_non_ascii` is set.
std::string json_quote(const std::string& text, bool escape_non_ascii);

// Compact text of a value; numbers keep their written form.
std::string json_write(const JsonValue& value, bool escape_non_ascii);

}  // namespace quillmesh::core::install
