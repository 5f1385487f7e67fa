/*
 * Builds the failed result for a command without an implementation, with a message for people and
 * the same facts as data fields for programs.
 */
#include "core/base/identity.h"

namespace quillmesh::core::base {

CommandResult not_implemented_result(const std::string& name) {
    CommandResult r;
    r.command = name;
    r.ok = false;
    r.message = std::string("command not implemented in ") + kImplementationName + ": " + name +
                " (" + disposition_doc() + ")";
    r.data.set("status", "not_implemented");
    r.data.set("command", name);
    return r;
}

}  // namespace quillmesh::core::base
