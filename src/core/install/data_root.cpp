/*
 * Turns a data root, either a directory or the embedded store, into source and destination pairs,
 * and reads the text behind those sources. The tree functions fill an InstallMappings, which owns
 * the path text its records view, so the list must outlive records and MappedDestinations taken
 * from it. Reads and existence checks then choose between store and disk for each source.
 * DataRootContainment tells whether a disk source resolves outside the root.
 */
#include "core/install/data_root.h"

#include <algorithm>

#include "core/base/data_root.h"
#include "core/base/paths.h"
#include "core/base/store.h"
#include "core/install/files.h"

namespace quillmesh::core::install {
InstallMappings::InstallMappings(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    for (const auto& [source, destination] : pairs) add({source}, {destination});
}

// Each path is written again into this list's own chunks; copying the records as they are would
// leave views into the other list, dangling once it is destroyed.
InstallMappings::InstallMappings(const InstallMappings& other) {
    for (const auto& m : other) add({m.source}, {m.destination}, m.file);
}

InstallMappings& InstallMappings::operator=(const InstallMappings& other) {
    if (this != &other) *this = InstallMappings(other);
    return *this;
}

void InstallMappings::append(InstallMappings&& more) {
    if (items_.empty()) {
        *this = std::move(more);
        return;
    }
    // The views keep pointing into the chunks, which only change owner.
    items_.insert(items_.end(), more.items_.begin(), more.items_.end());
    paths_.adopt(std::move(more.paths_));
    // The adopted chunks now belong to this list, so the source is emptied to keep no records that
    // view them.
    more = InstallMappings();
}

InstallMappings map_tree_files(const std::string& src, const std::string& dst) {
    InstallMappings out;
    if (!base::is_directory(src)) return out;
    const std::string from = base::path_join_lead(src), to = base::path_join_lead(dst);
    for (const std::string& rel : base::list_rel_files(src)) out.add({from, rel}, {to, rel});
    return out;
}

InstallMappings data_map_tree_files(const std::string& root, const std::string& src,
                                    const std::string& dst) {
    InstallMappings out;
    add_data_tree_files(out, root, src, dst);
    return out;
}

void add_data_tree_files(InstallMappings& out, const std::string& root, const std::string& src,
                         const std::string& dst) {
    if (root != base::embedded_root) {
        out.append(map_tree_files(src, dst));
        return;
    }
    // The added slash keeps the match to one directory: skills/ does not pick up a key under
    // skills-extra/.
    add_store_files(out, base::strip_embedded_prefix(src) + "/", base::path_join_lead(dst));
}

size_t add_store_files(InstallMappings& out, std::string_view prefix, std::string_view lead,
                       size_t from) {
    // Keys are sorted, so the directory's files are one range in path order; none when it is
    // no directory of the store.
    const base::EmbeddedStore& store = base::embedded_store();
    auto files = store.with_prefix(prefix, from);
    for (const base::EmbeddedFile& file : files)
        out.add({"embedded/", file.key}, {lead, file.key.substr(prefix.size())}, &file);
    // Index in the whole store just past the last match: files at 10 to 14 give 15.
    return static_cast<size_t>(files.data() + files.size() - store.files().data());
}

const base::EmbeddedFile* embedded_source_file(std::string_view source) {
    if (!base::is_embedded_src(source)) return nullptr;
    return base::embedded_store().find(base::strip_embedded_prefix(source));
}

// For a disk source the returned view points into `owned`, so the caller must keep that string
// alive and unchanged while using the result.
Result<std::string_view> read_mapping_source(const InstallMapping& mapping, std::string& owned) {
    if (mapping.file) return mapping.file->text;
    if (base::is_embedded_src(mapping.source))
        return base::embedded_read_file(base::strip_embedded_prefix(mapping.source));
    auto text = base::read_text_file(std::string(mapping.source), user_file_read);
    if (!text) return text.error();
    owned = std::move(*text);
    return std::string_view(owned);
}

Result<std::string> read_mapping_source(std::string_view source) {
    std::string owned;
    auto text = read_mapping_source(InstallMapping{source, {}, nullptr}, owned);
    if (!text) return text.error();
    return std::string(*text);
}

bool mapping_source_exists(const InstallMapping& mapping) {
    if (mapping.file) return true;
    return mapping_source_exists(mapping.source);
}

bool mapping_source_exists(std::string_view source) {
    if (base::is_embedded_src(source))
        return base::embedded_is_file(base::strip_embedded_prefix(source));
    return base::is_regular_file(std::string(source));
}

DataRootContainment::DataRootContainment(const std::string& data_root)
    : real_root_(base::is_embedded_src(data_root) ? "" : base::real_path(data_root)),
      lead_(data_root + "/") {}

// Only a source that starts with the root and a slash is resolved: with root /data, /data/a is
// checked and /other/a answers false. An embedded root leaves real_root_ empty and also answers
// false.
bool DataRootContainment::leads_outside(std::string_view source) const {
    return !real_root_.empty() && source.starts_with(lead_) &&
           !resolves_inside(std::string(source), real_root_);
}

MappedDestinations::MappedDestinations(const InstallMappings& mappings) {
    sorted_.reserve(mappings.size());
    for (const auto& m : mappings) sorted_.push_back(m.destination);
    std::sort(sorted_.begin(), sorted_.end());
}

// Relies on the constructor's sort and compares bytes, so a//b does not match a/b.
bool MappedDestinations::contains(std::string_view path) const {
    return std::binary_search(sorted_.begin(), sorted_.end(), path);
}

}  // namespace quillmesh::core::install
