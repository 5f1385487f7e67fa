// `insights`: how much the coding-agent tools on this machine were used, from their own
// local data, as text or JSON, with the raw figures optionally written to a file.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/command_result.h"
#include "core/diag/insights_readers.h"

namespace quillmesh::core::diag {

struct InsightsOptions {
    std::string tool = "all";
    int32_t days = 0;
    std::string output;
    bool json = false;
    bool no_llm = false;
};

using InsightsReport = Report;

InsightsReport run_insights(const InsightsOptions& options, const InsightsSeams& seams = {});
CommandResult insights_result(const InsightsReport& report);

}  // namespace quillmesh::core::diag
