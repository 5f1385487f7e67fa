// What the ways of starting a child share inside platform/process.
#pragma once

#include <string>
#include <vector>

#include "platform/process/child.h"

namespace quillmesh::platform::process::detail {

// The path made absolute against the current directory.
std::string absolute(const std::string& path);
// The real path of a child's work directory ("" keeps ours); false with `error` set.
bool resolve_work_dir(const ChildSpec& launch, std::string& work_dir, std::string& error);

// The launch's arguments and environment as exec takes them, each list ended by a null; the
// pointers stay valid while the launch does.
struct ExecLists {
    std::vector<char*> argv;
    std::vector<char*> env;  // empty when the launch inherits ours
    char* const* envp() const;
};
ExecLists exec_lists(const ChildSpec& launch);

}  // namespace quillmesh::platform::process::detail
