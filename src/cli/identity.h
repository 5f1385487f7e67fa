// How this implementation names itself in notices and help pages.
#pragma once

namespace quillmesh::cli {

// The language the command line is written in, also the implementation's short name.
inline constexpr const char* kImplementationName = "C++";
// The implementation's documentation folder under docs/.
inline constexpr const char* kDocsFolder = "cpp";

}  // namespace quillmesh::cli
