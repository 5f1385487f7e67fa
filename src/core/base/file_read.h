// One reader for every family that loads a whole file it did not write itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmesh::core::base {

enum class ReadFailure {
    none,
    open,         // open(2) failed; error_number says why
    stat,         // fstat(2) failed; error_number says why
    directory,    // the path names a directory
    not_regular,  // a pipe, a device or a socket: reading would block or never end
    too_large,    // over the caller's cap
    read,         // read(2) failed; error_number says why
};

struct FileRead {
    std::optional<std::string> text;  // set exactly when failure is none
    ReadFailure failure = ReadFailure::none;
    int error_number = 0;  // errno for open, stat and read failures, else 0

    explicit operator bool() const { return text.has_value(); }
};

// Reads a regular file whole. With max_bytes set, a file whose size passes it, or that grows
// past it while being read, fails with too_large. Never blocks on a pipe.
FileRead read_regular_file(const std::string& path,
                           std::optional<std::uint64_t> max_bytes = std::nullopt);

// Hands a regular file's content to `sink` piece by piece, so no size is ever held whole.
// Fails as read_regular_file does, with no cap; a failure may come after some pieces.
ReadFailure stream_regular_file(const std::string& path,
                                const std::function<void(std::string_view)>& sink);

// The usual wording of a failed read: the system's text for open and read errors, "not a
// regular file" for anything that is not one (an fstat failure included), "file too large".
std::string read_failure_text(const FileRead& r);

}  // namespace quillmesh::core::base
