/*
 * Builds a command node from the given texts and installs the shared action qmx_exec, so the node
 * can run before verbs or flags are attached.
 */
#include "cli/commands/family_commands.h"
#include "cli/invoke.h"

namespace quillmesh::cli {

platform::cli::Command family_node(std::string name, std::string alias, std::string group,
                                   std::string description, std::string usage) {
    platform::cli::Command c;
    c.name = std::move(name);
    c.alias = std::move(alias);
    c.group = std::move(group);
    c.description = std::move(description);
    c.usage = std::move(usage);
    c.execute = qmx_exec;
    return c;
}

}  // namespace quillmesh::cli
