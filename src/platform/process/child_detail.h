// What the ways of starting a child share inside platform/process.
#pragma once

#include <string>

#include "platform/process/child.h"

namespace quillmesh::platform::process::detail {

// The path made absolute against the current directory.
std::string absolute(const std::string& path);
// The real path of a child's work directory ("" keeps ours); false with `error` set.
bool resolve_work_dir(const ChildSpec& spec, std::string& work_dir, std::string& error);

}  // namespace quillmesh::platform::process::detail
