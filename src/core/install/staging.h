// One decision per mapping: install, merge missing JSON settings, or leave the file be.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/base/json_read.h"
#include "core/base/paths.h"
#include "core/install/data_root.h"
#include "core/install/transaction.h"
#include "platform/result.h"
#include "platform/text/text_map.h"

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

// What a destination is as a plan sees it; links are not followed.
enum class DestinationKind { missing, link, directory, file };

// Tells what each destination of a plan is, asking the file system about each path once at
// most: the directory that holds destinations is listed once, a directory below a missing
// one is known missing without a look, and only an entry the listing cannot type costs a
// look of its own.
class DestinationProbe {
  public:
    DestinationKind kind(std::string_view path);

  private:
    struct Dir {
        bool exists = false;
        bool listed = false;  // false for a directory that exists but cannot be read
        std::vector<base::DirEntry> entries;  // sorted by name
    };
    const Dir& dir(std::string_view path);
    bool missing(std::string_view path);  // the path is known not to exist

    platform::text::TextMap<Dir> dirs_;
    platform::text::TextMap<bool> missing_;
    // Directories known missing, each with a trailing "/": whatever lies below is missing too.
    std::vector<std::string> missing_roots_;
    std::string last_path_;
    const Dir* last_ = nullptr;
};

// "created", "merged", "skip_identical" or "skip_preserve"; stages the write it decides.
// A probe shared by one plan's mappings saves each a look at the file system.
Result<std::string> stage_install_mapping(InstallTransaction& tx, const InstallMapping& mapping,
                                          bool force, DestinationProbe* probe = nullptr);

}  // namespace quillmesh::core::install
