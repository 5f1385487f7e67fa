// A private scratch directory for one run (a build or diff, a loop run's gh folders): created in
// one step under a fresh unique name, removed with all it holds on scope exit.
#pragma once

#include <string>
#include <string_view>

#include "core/base/dir.h"
#include "core/base/paths.h"
#include "platform/result.h"

namespace quillmesh::core::base {

class ScratchDir {
  public:
    // Named <tmp>/<prefix><pid>-<unique suffix>, mode 0700.
    static Result<ScratchDir> create(std::string_view prefix);
    // The same below `parent`, a folder of the user's own (made when missing); the scratch
    // folders that dead runs left there with this prefix are removed first.
    static Result<ScratchDir> create_in(const std::string& parent, std::string_view prefix);
    // The same, holding the built-in data tree written out as files: the graph and the
    // emitters read the disk only.
    static Result<ScratchDir> with_built_in_tree(std::string_view prefix);

    ScratchDir(ScratchDir&& other) noexcept;
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();

    const std::string& path() const { return path_; }
    // The folder, opened through the handle it was made in.
    [[nodiscard]] Result<Dir> open() const { return tmp_.open(name_); }

  private:
    ScratchDir(Dir tmp, std::string name)
        : tmp_(std::move(tmp)), name_(std::move(name)), path_(tmp_.path_of(name_)) {}
    Dir tmp_;           // the folder it lies in, opened once when the scratch is made
    std::string name_;  // the scratch folder's name there ("" once moved from)
    std::string path_;
};

// Removes the scratch directories named with `prefix` that runs killed by a signal left in
// `parent` (the system's temporary directory by default): only our own directories, never a
// link, never one whose process still answers.
void remove_stale_scratch(std::string_view prefix);
void remove_stale_scratch_in(const std::string& parent, std::string_view prefix);

}  // namespace quillmesh::core::base
