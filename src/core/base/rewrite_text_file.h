// Read-change-write of a user's text file, safe against other writers of the same file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/dir.h"
#include "core/base/fs_service.h"
#include "platform/result.h"

namespace quillmesh::core::base {

enum class RewriteStep { none, outside, lock, read, write };

// A failed outcome must be looked at, as a Result must (platform/result.h): through ok(),
// failed(), reason() or rewrite_failure_text, or dropped with ignore("why").
class [[nodiscard]] [[gnu::warn_unused]] RewriteOutcome {
  public:
    RewriteOutcome() = default;
    RewriteOutcome(const RewriteOutcome&) = default;
    RewriteOutcome(RewriteOutcome&&) = default;
    RewriteOutcome& operator=(const RewriteOutcome& other) {
        if (this != &other) {
            settle();
            failed_ = other.failed_;
            reason_ = other.reason_;
            written = other.written;
            target = other.target;
            unchecked = other.unchecked;
            duty_ = other.duty_;
        }
        return *this;
    }
    ~RewriteOutcome() { settle(); }

    // The rewrite gave up at `step` for `reason`.
    void fail(RewriteStep step, std::string reason, MadeAt where = MadeAt::here()) {
        settle();
        failed_ = step;
        reason_ = std::move(reason);
        duty_ = result_detail::Duty(where);
    }

    [[nodiscard]] bool ok() const { return failed() == RewriteStep::none; }
    // The step that failed; none on success.
    [[nodiscard]] RewriteStep failed() const {
        duty_.look();
        return failed_;
    }
    // The system's reason for that failure.
    [[nodiscard]] const std::string& reason() const {
        duty_.look();
        return reason_;
    }
    template <std::size_t N>
    void ignore(const char (&)[N]) const {
        static_assert(N > 1, "say why the failure changes nothing");
        duty_.look();
    }

    bool written = false;
    std::string target;      // the file read and written: the path with links resolved
    bool unchecked = false;  // step outside: a link the fallback walk could not check

  private:
    void settle() const noexcept { duty_.settle(failed_ != RewriteStep::none, reason_); }

    RewriteStep failed_ = RewriteStep::none;
    std::string reason_;
    result_detail::Duty duty_;
};

// Gets the old text (none for a missing file) and returns the new text, or none to leave
// the file as it is.
using TextChange = std::function<std::optional<std::string>(const std::optional<std::string>& old)>;

// What a link standing at the file's own name is to the rewrite.
enum class LinkAtFile {
    // Followed when its target lies inside the root: a user may share one file that way.
    follow_within_root,
    // Refused: files the program keeps for itself.
    refuse,
};

// The one writer of a text file below a root (a workspace, a data folder): the folders from
// `root` down to the file's are made and entered without following a link (a link there fails
// with step `outside` and "<path of the link>: a link, never followed"), and a link at the
// file's name is handled as `link` says; one that leads outside the root fails with step
// `outside` too. Under the FileLock of `path`, held from the read to the end of the write, an
// existing file must be a regular file of at most `max_bytes` (a link whose target is missing
// fails and nothing is created through it), and the new text replaces the target through
// fs.write_atomic_at in the target's folder, so a link stays a link. Nothing is written
// outside the root.
RewriteOutcome rewrite_text_file_by_path(const std::string& root, const std::string& path,
                                         std::uint64_t max_bytes, const TextChange& change,
                                         const FsService& fs = {},
                                         LinkAtFile link = LinkAtFile::follow_within_root);

// The same below the open root `root`, for the file `rel` below it: the folders down to the
// file's are made through the handle, a link on the way or at the file's name is followed
// only while it stays inside the root (unless `link` refuses one at the name), and a refusal
// is step `outside` with "<path of the link>: a link leading outside <root>". The lock is
// the file's folder's, taken on the folder found, after any refusal. `fs` gives only the
// disk, when the handle has none.
RewriteOutcome rewrite_text_file(const Dir& root, std::string_view rel, std::uint64_t max_bytes,
                                 const TextChange& change,
                                 LinkAtFile link = LinkAtFile::follow_within_root);

// A failed outcome in words that name the file and the step: "cannot lock|read|write <path>:
// <reason>"; a refused link is "cannot write <path of the link>: <why>".
std::string rewrite_failure_text(const RewriteOutcome& out, const std::string& path);

// The refusal of step `outside` with the caller's `prefix` ("path outside …: ") before it,
// which a link that could not be checked goes without.
std::string rewrite_refusal_text(std::string_view prefix, const RewriteOutcome& out);

}  // namespace quillmesh::core::base
