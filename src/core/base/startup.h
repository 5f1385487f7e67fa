// Start-up of the module constants: runs once on the main thread before a command runs.
#pragma once

namespace quillmesh::core::base {

// Builds every module constant table; reads no file and cannot fail.
void init_module_constants();

}  // namespace quillmesh::core::base
