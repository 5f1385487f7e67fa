// How this implementation names itself in notices and help pages.
#pragma once

#include <string>

#include "core/base/command_result.h"

namespace quillmesh::core::base {

// The language the command line is written in, also the implementation's short name.
inline constexpr const char* kImplementationName = "C++";
// The implementation's documentation folder under docs/.
inline constexpr const char* kDocsFolder = "cpp";

// Where the fate of commands this implementation does not carry is written down.
inline std::string disposition_doc() {
    return std::string("docs/") + kDocsFolder + "/advanced-command-disposition.md";
}

// The answer of a command that has no implementation here; renders with exit code 1.
CommandResult not_implemented_result(const std::string& name);

}  // namespace quillmesh::core::base
