// Reading JSON documents the record reader's way on top of the shared JSON value tree:
// errors name the line and column of the fault, and nested values keep their source text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/json/json_value.h"
#include "platform/json/record_reader.h"
#include "platform/result.h"

namespace quillmesh::core::base {

using JsonValue = platform::json::Value;
using JsonKind = platform::json::Kind;

using platform::json::json_kind_name;

// One whole document. Errors read "\n<line>:<col>: Invalid json: <reason>\n<excerpt>",
// the reason being "empty string" or "Syntax: ...".
Result<JsonValue> parse_json(const std::string& text);
// As parse_json, with the same errors, keeping only where each value lies: for readers that walk
// the text with a platform::json::RecordDoc.
Result<std::vector<platform::json::Span>> scan_json(const std::string& text);
// Where the document's top-level value starts.
size_t json_root_offset(const std::string& text);
// Where each item (array) or member value (object) of `v` starts, `v` starting at `offset`.
std::vector<size_t> json_child_offsets(const std::string& text, size_t offset, const JsonValue& v);

// The error text for a value of the wrong shape at `offset`: the reason follows "Data: ".
std::string json_data_error(const std::string& text, size_t offset, const std::string& reason);

// A string member: its text; null -> ""; array or object -> its JSON text; a number or a
// boolean -> "Expected string, but got <kind>".
Result<std::string> json_string_field(const JsonValue& value);

// The tree with repeated member names folded into one (first position, last value).
JsonValue json_unique_members(const JsonValue& value);

}  // namespace quillmesh::core::base
