// Options of install, update and uninstall, read from the rebuilt argument list.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace quillmesh::cli::options {

struct InstallOptions {
    std::vector<std::string> tools;  // empty: auto-detect
    bool dry_run = false;
    bool force = false;
    bool offline = false;
    std::string home;         // never set by the command line
    std::string data_root;    // never set by the command line
    std::string receipt_dir;  // never set by the command line
};

struct UpdateOptions {
    std::vector<std::string> tools;
    bool check = false;
    std::string pin;
    std::string home;
    std::string data_root;
    bool skip_refresh = false;
};

struct UninstallOptions {
    std::vector<std::string> tools;  // empty: every tool with a receipt
    bool dry_run = false;
    std::string receipt_dir;
    std::string review_token;  // only the reviewed removal of the API sets it
};

Result<InstallOptions> parse_install_options(const std::vector<std::string>& args);
Result<UpdateOptions> parse_update_options(const std::vector<std::string>& args);
// "--dry-run" wins wherever it stands: "--rollback" only names the command again.
Result<UninstallOptions> parse_uninstall_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
