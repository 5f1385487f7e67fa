#include "core/base/startup.h"

namespace quillmesh::core::base {

void init_module_constants() {}

}  // namespace quillmesh::core::base
