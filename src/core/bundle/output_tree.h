// Where the compiles of one build run put their files: the output root on disk, or a tree
// held in memory for runs whose output is only compared and then thrown away. The tree
// remembers what the run has done, so each directory is made once, each source is read once,
// and a file is not written again when this run's last write to it had the same bytes (the
// targets of a product share one directory and emit the same skills and agents).
//
// On disk the root is opened once as a directory handle and every folder and file below it
// is made through that handle: a link that stays inside the root is followed, one leading out
// is refused, naming it. Each file is replaced whole (a temporary file renamed over its name,
// never flushed: outputs can be made again), so a failed write leaves the previous file or
// none, never an empty or half-written one under its name.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/dir.h"
#include "platform/fs/disk.h"
#include "platform/result.h"
#include "platform/text/text_map.h"

namespace quillmesh::core::bundle {

class OutputTree {
  public:
    // A tree whose files are written below `root` on disk (made when missing), through
    // `disk` (null: the real one; a test's Disk fails steps on demand).
    static OutputTree on_disk(std::string root, platform::fs::Disk* disk = nullptr);
    // A tree that touches no disk: `root` only names where its files would be.
    static OutputTree in_memory(std::string root);

    const std::string& root() const { return root_; }
    bool is_in_memory() const { return memory_; }

    // Creates dir and its missing parents below the root; an existing directory is no error.
    // This and write refuse a path outside the root, and a link leading out of it, naming it.
    Status make_dirs(const std::string& dir);
    // Replaces the file with the bytes (a temporary file renamed over it); a file that
    // already holds exactly these bytes is left as it is. A link at the path is replaced,
    // never written through.
    Status write(const std::string& path, std::string_view content);
    // Keeps the bytes and writes them once, at finish(), with write(): a file that several
    // compiles of one run write in turn (a product folder's provenance, one per target) is
    // written with the last bytes only, so a run that ends as it began replaces nothing.
    // What can be checked now is (the path below the root, no directory at it), and fails
    // as write would.
    Status write_at_end(const std::string& path, std::string content);
    // Forgets a file kept for the end: it is not written.
    void drop_at_end(const std::string& path);
    // Writes the files kept for the end that `which` takes (every one without it), in the
    // order first asked for; the paths that could not be written, each with its failure.
    std::vector<std::pair<std::string, Error>> finish(
        const std::function<bool(const std::string& path)>& which = {});
    // How many files this run could not write (and did not write later).
    int unwritten() const { return static_cast<int>(unwritten_.size()); }
    // file_digest of a file this tree holds: of the last bytes this run wrote at the path (or
    // left for its end), else of what is on disk there ("missing" in memory).
    std::string digest(const std::string& path);
    // Whether digest(path) equals file_digest(file), the digest of a file on disk.
    bool matches_file(const std::string& path, const std::string& file);
    // The entries directly below dir; none when dir is no directory of the tree.
    std::vector<std::string> list(const std::string& dir) const;
    bool is_file(const std::string& path) const;
    bool is_directory(const std::string& path) const;

    // The path of a file below the root, relative to it with links resolved (the staged path
    // of a provenance entry); none when the file lies outside the root.
    std::optional<std::string> relative(const std::string& path);

    // A canonical source read whole, kept for the rest of the run.
    struct Source {
        std::string text;
        std::string sha256;  // hex, of the text
        std::string digest;  // file_digest of the text
    };
    Result<const Source*> read_source(const std::string& path);
    // What a catalogue path is, looked up once per run: base::is_file and
    // base::is_regular_file of it.
    bool source_is_file(const std::string& path);
    bool source_is_regular_file(const std::string& path);
    // file_digest of a source; "n/a" when it is no regular file.
    std::string source_digest(const std::string& path);
    // relative_to(path, base_dir) for paths of the catalogue, which the run does not change;
    // each answer is kept for the rest of the run.
    std::optional<std::string> source_relative(const std::string& path,
                                               const std::string& base_dir);
    // The files below a canonical directory (collect_all_files), each with its path relative
    // to `base_dir` (relative_to), kept for the rest of the run.
    struct SourceFile {
        std::string path;
        std::optional<std::string> relative;
    };
    const std::vector<SourceFile>& source_files(const std::string& dir,
                                                const std::string& base_dir);

  private:
    OutputTree(std::string root, bool memory) : root_(std::move(root)), memory_(memory) {}
    // The root's handle, opened (and made) at the first write.
    Result<const base::Dir*> root_dir();
    // The folder `rel` below the root (the root for ""), opened through the root's handle
    // once and kept for the run's later files: a target writes many files into one folder.
    // Null when it cannot be opened (the caller then goes through the root, whose error
    // names the place).
    const base::Dir* folder(const std::string& rel);
    void keep_folder(const std::string& rel, base::Dir dir);
    // The path below the root, relative to it ("" for the root); a failure naming the path
    // when it lies elsewhere.
    Result<std::string> rel_of(const std::string& path);
    Status memory_make_dirs(const std::string& dir);
    Status memory_write(const std::string& path, std::string_view content);
    const std::string& resolved_dir(const std::string& dir);
    // One name per file whatever the spelling of its path: its directory resolved.
    std::string key(const std::string& path);
    const Source* source_of(std::string_view content) const;
    // The sha256 hex of bytes this run writes.
    std::string content_sha256(std::string_view content);

    struct Written {
        std::string sha256;   // hex, of the bytes written; empty until asked for in memory
        std::string pending;  // in memory, bytes of no source
        const Source* source = nullptr;  // in memory, the source whose text was written
    };

    template <class Value>
    using ByText = platform::text::TextMap<Value>;

    const std::string& real_dir(ByText<std::string>& cache, const std::string& dir);
    // weak_real_path of a catalogue path.
    std::string source_real_path(const std::string& path);

    std::string root_;
    bool memory_ = false;
    struct AtEnd {
        std::string key, path, bytes;  // the last bytes asked for
    };
    std::vector<AtEnd> at_end_;
    platform::fs::Disk* disk_ = nullptr;
    std::optional<base::Dir> root_dir_;
    std::string root_form_;                               // memory_form(root_), once asked for
    std::unordered_map<std::string, base::Dir> folders_;  // by path below the root
    std::optional<Error> root_error_;
    platform::text::TextSet unwritten_;  // by key(path)
    // Known to exist (made or found).
    platform::text::TextSet dirs_;
    ByText<Written> written_;          // by key(path), last write of this run
    ByText<std::string> real_dirs_;    // directory -> its resolved path
    ByText<std::string> source_dirs_;  // catalogue directory -> its real path
    std::optional<std::string> real_root_;
    ByText<Result<Source>> sources_;
    std::map<const char*, const Source*> source_texts_;  // by the address of each text
    ByText<std::string> digests_;                        // sha256 hex by the bytes
    std::map<std::pair<std::string, std::string>, std::vector<SourceFile>> source_files_;
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> source_relative_;
    ByText<int> source_modes_;  // st_mode, or 0 when stat fails
    int source_mode(const std::string& path);
};

}  // namespace quillmesh::core::bundle
