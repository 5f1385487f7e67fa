// One decision per mapping: install, merge missing JSON settings, or leave the file be.
#pragma once

#include <optional>
#include <string>

#include "core/base/json_read.h"
#include "core/install/data_root.h"
#include "core/install/transaction.h"
#include "platform/result.h"

namespace quillmesh::core::install {

using base::JsonValue;

struct JsonMerge {
    JsonValue merged;
    bool changed = false;
};

// Adds the incoming members the existing object lacks, recursing into objects both sides
// hold; nothing the existing object sets is changed or removed.
JsonMerge merge_json_objects_nondestructive(const JsonValue& existing, const JsonValue& incoming);

// The source's members merged into the JSON object file at `dest`; none when either side is
// not a JSON object (or `dest` cannot be read).
std::optional<JsonMerge> merge_json_into_file(const Result<std::string>& source,
                                              const std::string& dest);

// Compact text with top-level names sorted by byte value, nested order kept, numbers as
// written, non-ASCII unescaped, and a final line feed.
std::string render_merged_json(const JsonValue& object);

// "created", "merged", "skip_identical" or "skip_preserve"; stages the write it decides.
Result<std::string> stage_install_mapping(InstallTransaction& tx, const InstallMapping& mapping,
                                          bool force);

}  // namespace quillmesh::core::install
