/*
 * Turns the build's commit macro into a linkable constant, "0000000" when the build defines none.
 */
#include "core/base/constants.h"

#include "core/base/store.h"
#include "platform/crypto/sha256.h"

#ifndef QUILLMESH_EMBEDDED_COMMIT
#define QUILLMESH_EMBEDDED_COMMIT "0000000"
#endif

namespace quillmesh::core::base {

extern const std::string_view embedded_commit = QUILLMESH_EMBEDDED_COMMIT;

}  // namespace quillmesh::core::base
