// One reader for every family that loads a whole file it did not write itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillmesh::core::base {

enum class ReadFailure {
    none,
    open,         // open(2) failed; error_number says why
    stat,         // fstat(2) failed; error_number says why
    directory,    // the path names a directory
    not_regular,  // a pipe, a device or a socket: reading would block or never end
    too_large,    // over the caller's cap
    read,         // read(2) failed; error_number says why
    link,         // the path is a symbolic link and links are not followed
};

struct [[nodiscard]] FileRead {
    std::optional<std::string> text;  // set exactly when failure is none
    ReadFailure failure = ReadFailure::none;
    int error_number = 0;  // errno for open, stat and read failures, else 0
    // For too_large: the bytes the file held (or had given when it passed the cap), and the cap.
    std::uint64_t size = 0;
    std::uint64_t cap = 0;
    // For link, when the reader knows it: the refusal naming the link ("<path>: a link leading
    // outside <root>").
    std::string link;

    explicit operator bool() const { return text.has_value(); }
};

// True when the read failed because nothing stands at the path: the one failure that may be
// called missing.
bool read_found_nothing(const FileRead& r);

// Reads a regular file whole. With max_bytes set, a file whose size passes it, or that grows
// past it while being read, fails with too_large. Never blocks on a pipe.
FileRead read_regular_file(const std::string& path,
                           std::optional<std::uint64_t> max_bytes = std::nullopt);

// The same for `name` in the open directory `dir_fd`, never following a link at the name (a
// link fails with ReadFailure::link).
FileRead read_regular_file_at(int dir_fd, const std::string& name,
                              std::optional<std::uint64_t> max_bytes = std::nullopt);

// The same for the file open at `fd` (opened without blocking), which the call closes.
FileRead read_regular_fd(int fd, std::optional<std::uint64_t> max_bytes = std::nullopt);

// A regular file opened for reading without following a link at the path itself, so what is
// read is the file that was checked. Closed on destruction.
class OpenedFile {
  public:
    OpenedFile() = default;
    ~OpenedFile();
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&&) = delete;
    OpenedFile(const OpenedFile&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    ReadFailure failure = ReadFailure::none;
    int error_number = 0;
    std::uint64_t size = 0;  // as the file held it when opened
    std::uint64_t inode = 0;
    std::string refusal;  // for a link refused below a root: the refusal, naming the link

    // Hands the file's first `size` bytes to `sink` in pieces of at most 64 KiB; stops early
    // when sink returns false, a read fails or the file became shorter. True when all of them
    // were read and taken.
    bool read_pieces(const std::function<bool(std::string_view)>& sink) const;
    // The same for the bytes from `from` up to `size`.
    bool read_pieces_from(std::uint64_t from,
                          const std::function<bool(std::string_view)>& sink) const;

  private:
    friend OpenedFile opened_regular_file(int fd, int open_errno);
    int fd_ = -1;
};

OpenedFile open_regular_file_nofollow(const std::string& path);
// The file open at `fd` (owned from here on) when it is a regular file, else the failure;
// a negative `fd` is the failed open, with its errno `open_errno`.
OpenedFile opened_regular_file(int fd, int open_errno);

// Hands a regular file's content to `sink` piece by piece, so no size is ever held whole.
// Fails as read_regular_file does, with no cap; a failure may come after some pieces.
ReadFailure stream_regular_file(const std::string& path,
                                const std::function<void(std::string_view)>& sink);

// The usual wording of a failed read: the system's text for open and read errors, "not a
// regular file" for anything that is not one (an fstat failure included), "file too large:
// <size> bytes over <cap>".
std::string read_failure_text(const FileRead& r);

// How read_text_file words a failure, after the caller's prefix.
enum class ReadWording {
    usual,            // read_failure_text
    system_for_stat,  // stat and directory failures in the system's words, the rest as usual
    system_only,      // the system's words throughout: a directory reads as EISDIR, anything
                      // else that is no regular file as EINVAL
};

// Each caller's cap and wording of a failed read.
struct TextRead {
    std::optional<std::uint64_t> max_bytes = std::nullopt;
    std::string prefix = {};
    ReadWording wording = ReadWording::usual;
    int code = 0;  // the failure's code
};

// The one reader of a whole text file: read_regular_file under the caller's cap, a failure as
// prefix + its wording, with the caller's code.
Result<std::string> read_text_file(const std::string& path, const TextRead& how = {});

}  // namespace quillmesh::core::base
