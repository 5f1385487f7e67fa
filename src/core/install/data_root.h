// The installer's view of a data root ("embedded" or a directory): its mapping record and
// the reads of mapping sources.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/constants.h"
#include "core/base/embed_catalog.h"
#include "core/install/text_chunks.h"
#include "platform/result.h"

namespace quillmesh::core::install {

using base::empty_tool_list_message;

// One file to place: a disk path or "embedded/<store path>", and where it goes. The paths
// are views into the InstallMappings that holds the mapping.
struct InstallMapping {
    std::string_view source;
    std::string_view destination;
    // The store file of an embedded source, found when the mapping was made.
    const base::EmbeddedFile* file = nullptr;
};

// A tool's mappings in install order. The paths are written into one buffer the list owns,
// grown by whole chunks so that views stay put: a plan costs no allocation per file.
class InstallMappings {
  public:
    InstallMappings() = default;
    InstallMappings(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
    InstallMappings(const InstallMappings& other);
    InstallMappings& operator=(const InstallMappings& other);
    InstallMappings(InstallMappings&&) noexcept = default;
    InstallMappings& operator=(InstallMappings&&) noexcept = default;

    // Adds a mapping whose source and destination are each the concatenation of the parts.
    void add(std::initializer_list<std::string_view> source,
             std::initializer_list<std::string_view> destination,
             const base::EmbeddedFile* file = nullptr) {
        std::string_view s = paths_.put(source);
        items_.push_back({s, paths_.put(destination), file});
    }
    void append(InstallMappings&& more);

    const InstallMapping* begin() const { return items_.data(); }
    const InstallMapping* end() const { return items_.data() + items_.size(); }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const InstallMapping& operator[](size_t i) const { return items_[i]; }

  private:
    TextChunks paths_;
    std::vector<InstallMapping> items_;
};

// Whether a path is one of a plan's destinations, without a copy of each path: views into
// the mappings, valid as long as they are.
class MappedDestinations {
  public:
    explicit MappedDestinations(const InstallMappings& mappings);
    bool contains(std::string_view path) const;

  private:
    std::vector<std::string_view> sorted_;
};

InstallMappings map_tree_files(const std::string& src, const std::string& dst);
InstallMappings data_map_tree_files(const std::string& root, const std::string& src,
                                    const std::string& dst);
// Every store file whose key starts with `prefix` (a directory and "/"), its key's rest
// appended to `lead` (as path_join_lead gives it) for the destination. Returns where the
// files end in the store, the place to start from (`from`) for a prefix that sorts after
// this one.
size_t add_store_files(InstallMappings& out, std::string_view prefix, std::string_view lead,
                       size_t from = SIZE_MAX);
// As data_map_tree_files, adding to `out`.
void add_data_tree_files(InstallMappings& out, const std::string& root, const std::string& src,
                         const std::string& dst);

// The store file an "embedded/..." source names; null for any other.
const base::EmbeddedFile* embedded_source_file(std::string_view source);

// A mapping's source text: the store's own bytes for an embedded path, else read from disk
// into `owned`.
Result<std::string_view> read_mapping_source(const InstallMapping& mapping, std::string& owned);
// A copy of the source text named by a path alone.
Result<std::string> read_mapping_source(std::string_view source);
// The source exists: a store file, or a regular file on disk.
bool mapping_source_exists(const InstallMapping& mapping);
bool mapping_source_exists(std::string_view source);

// The lead of the line that reports a source skipped by DataRootContainment.
inline constexpr std::string_view outside_data_root_lead =
    "  \u26a0  Skipping source that leads outside the data root: ";

// A link in a data root on disk that leads out of it would copy any file the user can read
// into the tool directories: install and update skip such a source.
class DataRootContainment {
  public:
    explicit DataRootContainment(const std::string& data_root);
    bool leads_outside(std::string_view source) const;

  private:
    std::string real_root_;  // empty for the embedded root
    std::string lead_;
};

}  // namespace quillmesh::core::install
