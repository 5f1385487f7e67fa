// The YAML subset reader of the catalogue's hand-kept files: one document into a value tree.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "yaml/any.h"

namespace quillmesh::yaml {

struct ReadOptions {
    // An alias read before any anchor of its name fails the document instead of reading as
    // null: for files where a value must never vanish unnoticed.
    bool unknown_alias_fails = false;
};

// Reads one document. Errors carry "yaml: ..." messages, most with the 1-based line number.
Result<Any> parse_text(std::string_view text, const ReadOptions& options = {});

// A value to write after "key: " in a block mapping that reads back as the same string: the
// plain text when it does, else double-quoted.
std::string block_value_text(std::string_view value);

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
