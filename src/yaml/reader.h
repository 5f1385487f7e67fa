// The YAML subset reader of the catalogue's hand-kept files: one document into a value tree.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "yaml/any.h"

namespace quillmesh::yaml {

// Reads one document. Errors carry "yaml: ..." messages, most with the 1-based line number.
Result<Any> parse_text(std::string_view text);

// Removes a trailing comment (a "#" outside quotes, brackets and braces) and trailing blanks.
std::string strip_comments(std::string_view line);

struct MappingEntry {
    std::string key;
    std::string value;
    bool found = false;
};
// Splits "key: value" at the first colon that stands outside quotes and collections and is
// followed by a blank or ends the text.
MappingEntry split_mapping_entry(std::string_view text);

bool is_block_scalar(std::string_view text);

}  // namespace quillmesh::yaml
