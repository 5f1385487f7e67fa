// A product's lifecycle hooks in its Cursor plugin tree: hooks/hooks.json grouped by Cursor
// event, with the hook scripts the commands name copied to hooks/scripts/.
#pragma once

#include <string>
#include <vector>

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

void emit_cursor_hooks(const bundle::EmitRequest& request);

// The command text of a hook inside the plugin: the elements joined by single spaces, each
// reference to capabilities/hooks/scripts/<name> copied into the plugin and rewritten to
// hooks/scripts/<name>. A copy failure is an error and ends the text at that element.
std::string hook_command_for_target(const std::vector<std::string>& command,
                                    const std::string& repo_root, const std::string& out_dir,
                                    bundle::OutputTree& out, bundle::CompilationResult& result);

}  // namespace quillmesh::core::emit
