// The usage page of the devcompanion command.
#pragma once

#include <string>

namespace quillmesh::core::devcompanion {

// The page names the queue mode and the queue and runs locations of the configuration it
// is given (the harness flag, base, queue and artifacts of a DcConfig), so users see where
// their jobs go from where they stand.
std::string devcompanion_help_text(bool harness, const std::string& base, const std::string& queue,
                                   const std::string& artifacts);

}  // namespace quillmesh::core::devcompanion
