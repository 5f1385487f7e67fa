// Loops on a schedule: cadence to cron, the GitHub Actions workflow text, and the user's
// crontab for the local platform.
#pragma once

#include <string>

#include "platform/result.h"

namespace quillmesh::core::loop {

// "15m" -> "*/15 * * * *"; the error names the cadence as given.
Result<std::string> cadence_to_cron(const std::string& cadence);

std::string emit_github_workflow(const std::string& name, const std::string& tier,
                                 const std::string& cadence, const std::string& cron,
                                 const std::string& version, const std::string& extra_args);

// Five blank-separated fields of digits, letters and * , / - : what may go into a workflow
// or a crontab without changing what they do.
bool is_safe_cron(const std::string& cron);

}  // namespace quillmesh::core::loop
