// The command line's reading of the dev-companion verbs' words.
#pragma once

#include <string>
#include <vector>

#include "core/devcompanion/devcompanion.h"
#include "platform/result.h"

namespace quillmesh::cli::options {

Result<core::devcompanion::DevcompanionOptions> parse_dc_options(
    const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
