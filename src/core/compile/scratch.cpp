#include "core/compile/scratch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/create_new_file.h"
#include "core/base/fs_service.h"
#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/base/remove_tree.h"
#include "core/base/store.h"

namespace quillmesh::core::compile {

// A run ended by a signal (Ctrl-C, SIGTERM, kill -9) cannot remove its scratch directory, so
// the next run removes those of processes that are gone.
void remove_stale_scratch(std::string_view prefix) {
    (void)base::sweep_leftovers(
        system_temp_dir(),
        [prefix](const std::string& name) { return base::leftover_pid(name, prefix, '-'); },
        base::LeftoverKind::own_directory);
}

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
    remove_stale_scratch(prefix);
    std::string templ = base::path_join(
        system_temp_dir(), std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX");
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp never reuses an existing path, so nothing already there is taken over.
    if (::mkdtemp(buf.data()) == nullptr) return Result<ScratchDir>::failure(std::strerror(errno));
    return ScratchDir(std::string(buf.data()));
}

Result<ScratchDir> ScratchDir::with_built_in_tree(std::string_view prefix) {
    auto dir = create(prefix);
    if (!dir) return dir;
    const base::FsService fs;
    std::string made_dir;  // files of one directory come together in the store
    for (const auto& file : base::embedded_store().files()) {
        const std::string path = base::path_join(dir->path(), std::string(file.key));
        if (std::string parent = base::parent_path(path); parent != made_dir) {
            if (auto made = fs.ensure_user_dir(parent); !made)
                return Result<ScratchDir>::failure(made.message());
            made_dir = std::move(parent);
        }
        std::string error;
        if (base::create_new_user_file(path, file.text, error) != base::Created::yes)
            return Result<ScratchDir>::failure(path + ": " + error);
    }
    return dir;
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

ScratchDir::~ScratchDir() {
    if (!path_.empty()) (void)base::remove_user_tree(path_);
}

}  // namespace quillmesh::core::compile
