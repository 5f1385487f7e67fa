// The generated catalogue of built-in data files. Only the store and the built-in texts
// read it; everything else goes through store.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmesh::core::base {

// One store file: its relative path and a view of its bytes.
struct EmbeddedFile {
    std::string_view key;
    std::string_view text;
};

// One built-in file as the catalogue hands it out: a view of bytes in the executable image.
struct EmbedFileData {
    std::string compression;  // always empty: files are stored plain
    const char* data = nullptr;
    std::int32_t len = 0;
    std::string path;  // "../../" + the file's relative path

    std::string to_string() const { return len > 0 ? std::string(data, len) : std::string(); }
    std::string_view view() const {
        return len > 0 ? std::string_view(data, len) : std::string_view();
    }
};

// Looks a file up by its build-time key; an unknown key stops the program ("unknown embed
// file", exit status 1), since only a broken build can pass one.
EmbedFileData embed_file_metadata(std::uint64_t id);

namespace embed {

struct IndexEntry {
    std::int32_t id;
    std::uint64_t key;
    EmbeddedFile file;
};

// Every file: store files first in byte order of their paths, then the two server
// documents, then a terminator with id -1.
std::span<const IndexEntry> index();
std::span<const EmbeddedFile> store_files();
std::span<const std::string_view> store_dirs();
const IndexEntry& openapi_entry();
const IndexEntry& cli_help_entry();
// Positions in index(), ordered by key.
std::span<const std::uint32_t> key_order();

}  // namespace embed
}  // namespace quillmesh::core::base
