// The stores' folders and their whole-file replacement through a fixed temporary name,
// <name>.<pid>.tmp: a name that exists means another writer of this process holds it
// ("busy"). Everything goes through the workspace's handle: people/ and .quillmesh/sessions
// lie in a tree a user clones.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/base/dir.h"
#include "platform/fs/disk.h"
#include "platform/result.h"

namespace quillmesh::core::people {

// One folder on the way to a store's folder, and the refusal of a link standing there.
struct StoreFolder {
    const char* name;
    const char* link_refusal;
};

// The store's folder below the workspace's real path (find_workspace_root of `workspace`),
// entered one folder at a time below the workspace's handle: a link at any of them is refused
// with its words (the stores keep the stricter rule: no link there at all, inside or not), and
// a missing one is made when `create` (else code ENOENT). "workspace not found" when there is
// no workspace.
Result<base::Dir> open_store_dir(const std::string& workspace,
                                 std::initializer_list<StoreFolder> folders, bool create,
                                 platform::fs::Disk* disk = nullptr);

// Each store's words for the three ways a write can fail; a failed write or move is said as
// "<words>: <path>: <the system's reason>".
struct TempWriteMessages {
    const char* busy;         // the temporary name is held
    const char* not_written;  // creating or writing the temporary file failed
    const char* not_saved;    // the move over the target failed
    // Set for a write that must not replace anything: the temporary is then moved into place
    // only while no file stands there, so one that another writer created meanwhile is kept
    // and this message returned.
    const char* exists = nullptr;
};

// The temporary name of `name` (a file name, or a whole path).
std::string temp_path_for(const std::string& name);

// Creates the temporary name exclusively in `dir` (no link followed), writes and syncs
// `content`, and renames it over `name`. Whatever fails after the name was created removes it
// again, so no leftover makes later writes busy.
Status replace_through_temp(const base::Dir& dir, const std::string& name, std::string_view content,
                            const TempWriteMessages& messages);

}  // namespace quillmesh::core::people
