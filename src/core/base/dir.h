// The one way to write below a root the program owns (a workspace, a run, a loop, a knowledge
// folder, an output tree): an open directory and the root it lies in, whose methods take
// paths relative to it.
//
//     auto ws = Dir::open_root(workspace);                 // once, from the path the user chose
//     if (ws) status = ws->write_atomic("knowledge/todos/pending.md", text);
//
// Every path is resolved by the kernel below the root (openat2 RESOLVE_BENEATH). A link, relative
// or absolute, whose target resolves inside the root is followed: where the kernel stops at one
// (an absolute link, or one that climbs out and back), its target's real path is compared with
// the root's real path, taken when the root was opened, and the lookup goes on beneath the root
// from what lies inside. One leading out of the root is refused as "<path of the link>: a link
// leading outside <root>" (code kLinkOutside), and nothing is written, moved or removed. Where
// the kernel cannot resolve that way, every link is refused instead (fail closed) with a
// message that names the link and says it cannot be checked here, under the same code. A file
// is replaced by a temporary file and a rename in its folder's descriptor; a link at its name
// that stays inside is kept, and the file it leads to is the one replaced.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/below_root.h"
#include "core/base/file_read.h"
#include "platform/fs/disk.h"
#include "platform/result.h"

namespace quillmesh::core::base {

// The code of a link refused as leading out of the root: routes answer it as any path outside
// what they serve.
inline constexpr int kLinkOutside = 18;  // EXDEV
// The code of a link the fallback walk could not check: refused all the same, but never
// called "outside" (it may well stay inside).
inline constexpr int kLinkUnchecked = 218;

// True when `error` is the refusal of a link: one leading outside a root, or one that could
// not be checked.
bool is_link_outside(const Error& error);
// True when `error` is the refusal of a link that could not be checked.
bool is_link_unchecked(const Error& error);
// A refused link's message with `prefix` (a caller's "path outside …: ") before it, which a
// link that could not be checked goes without.
std::string link_refusal_text(std::string_view prefix, const Error& error);

// What a link at a file's own name is to a reader or an appender.
enum class AtName {
    follow_inside,  // followed while it stays inside the root
    refuse_link,    // any link there is refused (files the program keeps for itself)
};

// What a whole-file write does with a link at the file's own name.
enum class LinkAtName {
    follow_inside,  // the file it leads to is replaced while it stays inside the root
    replace,        // the link itself is replaced (output trees: a generated file never
                    // lands on the file a link there leads to)
};

struct WriteOptions {
    // Flushed to the disk before the rename: off for output trees, which can be made again.
    bool flush = true;
    LinkAtName link = LinkAtName::follow_inside;
    // The new file's mode; none keeps the mode of a regular file standing at the name (never
    // that of a link's target), or 0666 less the umask for a new one.
    std::optional<mode_t> mode;
};

class Dir {
  public:
    struct Options {
        // The file operations (a test's Disk fails them on demand); null: the real disk.
        platform::fs::Disk* disk = nullptr;
        // Missing folders of the root's own path are made.
        bool create = false;
        // The path is the root's real path already (the caller resolved it): not resolved
        // again.
        bool path_is_real = false;
    };

    Dir() = default;
    Dir(Dir&&) noexcept = default;
    Dir& operator=(Dir&&) noexcept = default;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    // Opens a top root from the path the user chose (a workspace, an output folder, a
    // registered project's repository): a link at the root's own path is followed, it is the
    // user's choice. Every sub-root is opened from the handle, never from a path.
    [[nodiscard]] static Result<Dir> open_root(const std::string& path, const Options& options);
    [[nodiscard]] static Result<Dir> open_root(const std::string& path) {
        return open_root(path, Options{});
    }

    bool valid() const { return handle_.fd() >= 0; }
    int fd() const { return handle_.fd(); }
    // The folder's path for messages: the root's path joined with rel().
    const std::string& path() const { return path_; }
    // The folder relative to its root ("" for the root itself).
    const std::string& rel() const { return rel_; }
    const std::string& root_path() const;
    // The root's real path, taken when it was opened; "" when it could not be resolved.
    const std::string& root_real_path() const;
    // The path of `rel` below this folder, for messages.
    std::string path_of(std::string_view rel) const;
    platform::fs::Disk& disk() const;

    // Another handle of the same folder.
    [[nodiscard]] Result<Dir> dup() const;
    // The folder `rel` below this one, which must exist.
    [[nodiscard]] Result<Dir> open(std::string_view rel) const;
    // The folder `rel`, made with its missing parents (mode 0777 less the umask). With
    // `made`, the paths (as path_of gives them) of the folders this call made, outermost
    // first, so a step that fails later can take them away again (remove_made_dirs).
    [[nodiscard]] Result<Dir> make(std::string_view rel,
                                   std::vector<std::string>* made = nullptr) const;
    // Removes the folders `made` names, innermost first, each only while it is still empty.
    void remove_made_dirs(const std::vector<std::string>& made) const;

    // Writes `content` to a new temporary file beside `rel` and renames it over `rel`; the
    // folder must exist. A link at the name is followed as options.link says. Errors read "write
    // temp failed: <tmp>: <why>" or "rename failed: <tmp> -> <path>: <why>".
    [[nodiscard]] Status write_atomic(std::string_view rel, std::string_view content,
                                      const WriteOptions& options = {}) const;
    // The two halves, for writers that replace many files together: write_temp returns the
    // temporary file's path relative to this folder; replace renames it over `rel` (both in
    // the same folder, a link at the name replaced) and removes it when that fails.
    [[nodiscard]] Result<std::string> write_temp(std::string_view rel, std::string_view content,
                                                 const WriteOptions& options = {}) const;
    [[nodiscard]] Status replace(std::string_view tmp_rel, std::string_view rel) const;

    // Creates `rel`, which must not exist (a link there counts as existing), and writes
    // `text` into it; a failed write removes the half-written file. already_there when
    // something stands at the name.
    enum class Created { yes, already_there };
    [[nodiscard]] Result<Created> create_new(std::string_view rel, std::string_view text,
                                             mode_t mode = 0644) const;
    // Creates `rel` exclusively and returns its descriptor, open for writing (the caller
    // closes it).
    [[nodiscard]] Result<int> create_exclusive(std::string_view rel, mode_t mode = 0644) const;

    // Appends `data` to the regular file `rel` in one O_APPEND write (a short write is cut back
    // to the old size); a link at the name is followed while it stays inside the root, or
    // refused (`at`). options.nofollow is not used: `at` decides. Errors read "cannot append
    // to <path>: <why>".
    [[nodiscard]] Status append(std::string_view rel, std::string_view data,
                                const platform::fs::AppendOptions& options = {},
                                AtName at = AtName::follow_inside) const;

    // Renames `from` (below this folder) to `to` below `to_dir` (within one root, or between
    // two roots on one file system). A link at either name is moved or replaced as a link.
    [[nodiscard]] Status rename(std::string_view from, const Dir& to_dir,
                                std::string_view to) const;
    [[nodiscard]] Status rename(std::string_view from, std::string_view to) const {
        return rename(from, *this, to);
    }
    // The same, failing with EEXIST's reason (code EEXIST) when `to` exists.
    [[nodiscard]] Status rename_noreplace(std::string_view from, const Dir& to_dir,
                                          std::string_view to) const;

    // Removes the file or link `rel` (a missing one is success unless `must_exist`).
    [[nodiscard]] Status remove(std::string_view rel, bool must_exist = false) const;
    // Removes the empty folder `rel`; ENOTEMPTY's reason (code ENOTEMPTY) when it is not.
    [[nodiscard]] Status remove_dir(std::string_view rel) const;
    // Removes `rel` and everything below it; links inside are removed as links, never
    // entered. A missing entry is success.
    [[nodiscard]] Status remove_tree(std::string_view rel) const;
    // Makes a link at `rel` holding `target` (taken as it is: a registered project's link
    // leads outside on purpose).
    [[nodiscard]] Status symlink(const std::string& target, std::string_view rel) const;
    // The text of the link at `rel`.
    [[nodiscard]] Result<std::string> read_link(std::string_view rel) const;

    // Reads the regular file `rel` whole (with a cap), following a link at its name as `at`
    // says. A refused link fails with ReadFailure::link.
    [[nodiscard]] FileRead read_file(std::string_view rel,
                                     std::optional<std::uint64_t> max_bytes = std::nullopt,
                                     AtName at = AtName::follow_inside) const;
    // The regular file `rel` opened for reading in pieces, a link at its name followed while
    // it stays inside; a refused link fails with ReadFailure::link and the refusal's code
    // (kLinkOutside or kLinkUnchecked) as error_number.
    [[nodiscard]] OpenedFile open_file(std::string_view rel) const;
    // What stands at `rel`, the last name not followed; errno's reason and code on failure
    // (ENOENT when nothing does).
    [[nodiscard]] Result<struct stat> stat(std::string_view rel) const;
    // The same with a link at the last name followed while it stays inside.
    [[nodiscard]] Result<struct stat> stat_followed(std::string_view rel) const;
    bool exists(std::string_view rel) const;
    // The names in this folder, "." and ".." left out, sorted.
    [[nodiscard]] Result<std::vector<std::string>> list() const;

    // The folder a file `rel` lies in and its name there, after links at the file's own name
    // that stay inside the root are followed (AtName::follow_inside), or with a link there
    // refused (refuse_link): what a read-change-write of a shared file works on.
    struct Located;
    [[nodiscard]] Result<Located> locate(std::string_view rel, AtName at) const;

    // Removes the temporary files of write_atomic that dead writers left in this folder.
    std::vector<std::string> sweep_temp_files() const;
    // The same in the folder `rel` below this one; nothing when it cannot be opened.
    std::vector<std::string> sweep_temp_files_in(std::string_view rel) const;
    // The same for temporaries of another writer's naming: those whose names (each holding
    // ".tmp") `owner_of` gives a process id of a maker that has ended (see sweep_temp_files_at).
    std::vector<std::string> sweep_temp_files(
        std::string_view pattern, const std::function<long(const std::string&)>& owner_of) const;

  private:
    struct Anchor;
    Dir(std::shared_ptr<const Anchor> anchor, int fd, std::string rel);
    // The folder that holds the last name of `rel`, and that name.
    struct Parent;
    Result<Dir> open_in(std::string_view rel, bool quiet) const;
    Result<Parent> parent_of(std::string_view rel) const;
    // Moves `found` along links at its name while they stay inside the root.
    Status follow_name_links(Located& found) const;
    // Where the link `link` (for messages), in the folder `folder_rel` below the root and
    // holding `text`, leads: its real path relative to the root's, or the link's refusal.
    Result<std::string> inside_target(const std::string& link, std::string_view folder_rel,
                                      const std::string& text) const;
    // `full` (below the root) with the first link on it that the kernel refused replaced by
    // where it leads when that lies inside; a ".." that climbs out, or a link leading out, is
    // refused.
    Result<std::string> past_link(const std::string& full) const;
    // Opens `rel` below this folder as open_beneath does, from the root when a link leads out
    // of this folder but not out of the root; failures name the path.
    // `quiet`: a missing name fails with ENOENT and no message (the caller only asks whether).
    Result<int> resolve(std::string_view rel, int flags, mode_t mode = 0, bool quiet = false) const;

    std::shared_ptr<const Anchor> anchor_;
    DirHandle handle_;
    std::string rel_;
    std::string path_;
};

struct Dir::Located {
    Dir dir;
    std::string name;
};

}  // namespace quillmesh::core::base
