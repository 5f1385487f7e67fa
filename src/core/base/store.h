// The embedded store: the built-in data tree, read-only, addressed by relative "/" paths.
// It is the data root named "embedded". Texts are views of the executable's own bytes.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/embed_catalog.h"
#include "platform/result.h"

namespace quillmesh::core::base {

// A file tree held in memory: files in ascending byte order of their keys, and the set of
// their proper ancestor directories in the same order.
class EmbeddedStore {
  public:
    // A view over data that outlives the store (the built-in catalogue).
    EmbeddedStore(std::span<const EmbeddedFile> files, std::span<const std::string_view> dirs);
    // A store that owns its files (relative path, text); the order is sorted here and the
    // directories derived.
    static EmbeddedStore owning(std::vector<std::pair<std::string, std::string>> files);

    // Files in ascending byte order of their keys.
    std::span<const EmbeddedFile> files() const { return files_; }
    // Directories in ascending byte order.
    std::span<const std::string_view> dirs() const { return dirs_; }

    const EmbeddedFile* find(std::string_view key) const;
    // The files whose keys start with `prefix`, in key order: a range of files(), found
    // by binary search.
    std::span<const EmbeddedFile> with_prefix(std::string_view prefix) const;
    // As above, for lookups that come mostly in key order: the search starts at `from` (a
    // place in files(), such as the end of the range found before) when the range lies
    // after it. Any `from` gives the same range.
    std::span<const EmbeddedFile> with_prefix(std::string_view prefix, size_t from) const;
    bool is_file(std::string_view path) const { return find(path) != nullptr; }
    bool is_dir(std::string_view path) const;
    Result<std::string_view> read_file(std::string_view path) const;
    std::vector<std::string> ls(std::string_view dir) const;
    bool is_valid_root() const;

  private:
    EmbeddedStore() = default;
    struct Owned;
    std::shared_ptr<const Owned> owned_;
    std::span<const EmbeddedFile> files_;
    std::span<const std::string_view> dirs_;
};

// The store every reader sees: the built-in tree, unless a test substitutes another.
const EmbeddedStore& embedded_store();

// The store's files in ascending byte order of their keys.
inline std::span<const EmbeddedFile> embedded_file_map() {
    return embedded_store().files();
}

bool embedded_is_file(std::string_view path);
bool embedded_is_dir(std::string_view path);
// "embedded file not found: " + path when the path is not a key.
Result<std::string_view> embedded_read_file(std::string_view path);
// Names of the direct children of dir (files and directories alike), unique, byte-ordered.
std::vector<std::string> embedded_ls(std::string_view dir);
// The store can serve as a data root: it holds profiles/ and skills/ or loops/.
bool embedded_is_valid_root();

// The two server documents, kept outside the store.
std::string_view openapi_json();
std::string_view cli_help_md();

// Replaces the store that embedded_store() returns for as long as it lives. For tests of
// code that must behave differently when the built-in tree is incomplete.
class ScopedEmbeddedStore {
  public:
    explicit ScopedEmbeddedStore(const EmbeddedStore& store);
    ~ScopedEmbeddedStore();
    ScopedEmbeddedStore(const ScopedEmbeddedStore&) = delete;
    ScopedEmbeddedStore& operator=(const ScopedEmbeddedStore&) = delete;

  private:
    const EmbeddedStore* previous_;
};

}  // namespace quillmesh::core::base
