// The results the dispatcher assembles itself, for commands whose core hands back a
// report rather than a finished CommandResult, and for commands without a core.
#pragma once

#include <string>
#include <vector>

#include "core/base/command_result.h"
#include "core/diag/doctor.h"

namespace quillmesh::cli {

// The five lines `release` prints instead of a result.
std::string release_notice();

// The doctor's own report is what the dispatcher reads.
using DoctorSummary = core::diag::DoctorReport;
core::CommandResult doctor_command_result(const DoctorSummary& report);

core::CommandResult ci_wait_usage_result();
core::CommandResult ci_wait_command_result(const std::string& repo, const std::string& pr,
                                           int wait_code, const std::string& log);
// 0 when ok; else the result's "exit_code" when it is 1 or 2; else the rendered code.
int ci_wait_exit_code(const core::CommandResult& result, int rendered_code);
// The timeout handed to the wait: the given one when positive, else 1800 seconds.
int ci_wait_timeout(int requested);

core::CommandResult serve_command_result(bool ok, const std::string& message,
                                         const core::OrderedData& data);

// The swarm verbs that answer in their own JSON text: what to print instead of a result.
struct SwarmReportView {
    bool ok = false;
    std::string message;
    const core::OrderedData* data = nullptr;
};
struct SwarmDirectOutput {
    bool direct = false;  // false: render swarm_result of the report as usual
    std::string text;     // printed followed by a line feed
    int exit_code = 0;
};
SwarmDirectOutput select_swarm_output(bool mode_json, const std::string& subcommand,
                                      bool options_json, const SwarmReportView& report);

}  // namespace quillmesh::cli
