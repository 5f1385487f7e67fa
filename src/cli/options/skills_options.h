// Options of skills, ci-wait and serve.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/skills/skills.h"
#include "platform/result.h"
#include "server/serve_options.h"

namespace quillmesh::cli::options {

struct CiWaitOptions {
    std::string repo;
    std::string pr;
    int32_t timeout = 0;  // below 1: the dispatcher waits 1800 seconds
};

Result<core::skills::SkillsOptions> parse_skills_options(const std::vector<std::string>& args);
Result<CiWaitOptions> parse_ci_wait_options(const std::vector<std::string>& args);

// The token starts from QUILLMESH_TOKEN; "--auth-token" replaces it.
Result<server::ServeOptions> parse_serve_options(const std::vector<std::string>& args);
// Same, with the environment's token given (nullopt: unset).
Result<server::ServeOptions> parse_serve_options(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& env_token);

}  // namespace quillmesh::cli::options
