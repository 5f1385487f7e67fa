#include "core/base/scratch_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/base/dir.h"
#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/base/store.h"

namespace quillmesh::core::base {

// A run ended by a signal (Ctrl-C, SIGTERM, kill -9) cannot remove its scratch directory, so
// the next run removes those of processes that are gone.
void remove_stale_scratch_in(const std::string& parent, std::string_view prefix) {
    (void)sweep_leftovers(
        parent, [prefix](const std::string& name) { return leftover_pid(name, prefix, '-'); },
        LeftoverKind::own_directory);
}

void remove_stale_scratch(std::string_view prefix) {
    remove_stale_scratch_in(system_temp_dir(), prefix);
}

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
    return create_in(system_temp_dir(), prefix);
}

Result<ScratchDir> ScratchDir::create_in(const std::string& parent, std::string_view prefix) {
    // The parent is opened once: the scratch is removed through this handle, never through a
    // path looked up again when the run ends.
    auto tmp = Dir::open_root(parent, {.create = true});
    if (!tmp) return Result<ScratchDir>::failure(tmp.message());
    remove_stale_scratch_in(parent, prefix);
    std::string templ = tmp->path_of(std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX");
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp never reuses an existing path, so nothing already there is taken over.
    if (::mkdtemp(buf.data()) == nullptr) return Result<ScratchDir>::failure(std::strerror(errno));
    return ScratchDir(std::move(*tmp), base_name(buf.data()));
}

Result<ScratchDir> ScratchDir::with_built_in_tree(std::string_view prefix) {
    auto dir = create(prefix);
    if (!dir) return dir;
    // The fresh folder, opened from the temporary folder's handle, is the one every file of
    // the tree is written below.
    auto root = dir->tmp_.open(dir->name_);
    if (!root) return Result<ScratchDir>::failure(root.message());
    std::string made_rel;  // files of one directory come together in the store
    std::optional<Dir> folder;
    for (const auto& file : embedded_store().files()) {
        const std::string rel(file.key);
        if (std::string parent = parent_path(rel); !folder || parent != made_rel) {
            auto made = parent.empty() || parent == "." ? root->dup() : root->make(parent);
            if (!made) return Result<ScratchDir>::failure(made.message());
            folder = std::move(*made);
            made_rel = std::move(parent);
        }
        auto created = folder->create_new(base_name(rel), file.text);
        if (!created) return Result<ScratchDir>::failure(created.message());
        if (*created != Dir::Created::yes)
            return Result<ScratchDir>::failure(root->path_of(rel) + ": already exists");
    }
    return dir;
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept
    : tmp_(std::move(other.tmp_)), name_(std::move(other.name_)), path_(std::move(other.path_)) {
    other.name_.clear();
    other.path_.clear();
}

ScratchDir::~ScratchDir() {
    if (name_.empty()) return;
    // Removed through the temporary folder's handle: a link planted at the name is removed as
    // a link, never entered. One left behind is swept by the next run, its process being
    // gone; it is named, so the failed step is never silent.
    if (Status removed = tmp_.remove_tree(name_); !removed)
        std::fprintf(stderr, "note: scratch folder %s not removed (%s); the next run removes it\n",
                     path_.c_str(), removed.message().c_str());
}

}  // namespace quillmesh::core::base
