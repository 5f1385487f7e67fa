#include "core/base/startup.h"

#include <atomic>

#include "core/base/store.h"

namespace quillmesh::core::base {

void init_module_constants() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    // The lists, maps and texts are compile-time constants and the store is a view of the
    // program image; nothing is read from disk. The swarm's recipe records sit above base,
    // so the command line builds them beside this call.
    (void)embedded_store();
}

}  // namespace quillmesh::core::base
