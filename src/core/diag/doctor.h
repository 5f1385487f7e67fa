// `doctor`: read-only checks of the engine, the data root, the installed tool profiles and
// the data root's contents, with an optional refresh of missing or stale profiles.
#pragma once

#include <string>
#include <vector>

#include "core/base/command_result.h"

namespace quillmesh::core::diag {

struct DoctorOptions {
    bool fix = false;
    bool provenance = false;
    std::string home;       // empty: the user's home
    std::string data_root;  // handed only to the auto-fix's update
    bool offline = false;   // handed only to the auto-fix's update
};

struct DoctorReport {
    std::string engine;
    std::string version;
    std::string commit;
    std::string platform;
    std::string root;
    bool root_ok = false;
    bool offline = false;
    bool ok = false;
    std::string output;
    bool fix_applied = false;
    std::string fix_action;
    std::vector<DoctorCheck> checks;
};

// Never fails and prints nothing; only the auto-fix writes files.
DoctorReport run_doctor(const DoctorOptions& options);
std::string doctor_format_check(const DoctorCheck& check);
// "linux/" and the machine name the kernel reports.
std::string doctor_platform();
std::vector<DoctorCheck> collect_provenance_checks(const std::string& root);

}  // namespace quillmesh::core::diag
