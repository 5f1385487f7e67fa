#include "core/base/startup.h"

#include <atomic>

#include "core/base/recipes.h"
#include "core/base/store.h"

namespace quillmesh::core::base {

void init_module_constants() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    // The lists, maps and texts are compile-time constants and the store is a view of the
    // program image, so only the recipe records need building; nothing is read from disk.
    (void)embedded_store();
    (void)builtin_recipes();
}

}  // namespace quillmesh::core::base
