// The request and answer records of the install routes, their JSON forms, the checks of a
// reviewed install and the receipts listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/install/install.h"
#include "platform/result.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

struct InstallReviewedReq {
    std::vector<std::string> tools;
};

// One JSON object whose "tools" (matched as written) is an array of strings or null; none
// for anything else, an empty body included.
std::optional<InstallReviewedReq> read_install_reviewed_req(std::string_view body);

// The targets a reviewed install accepts: at least one, at most six, each supported and
// named once. None when the list passes.
SubRouteCheck check_reviewed_targets(const std::vector<std::string>& tools);

struct CopilotProjectInstallReq {
    std::string workspace;
    std::string project;
    std::string action;
    std::string review_token;
};

// Raw control bytes inside strings are kept; an empty body fails like malformed JSON.
Status read_copilot_project_install_req(std::string_view body, CopilotProjectInstallReq& out);

// The answer carries the core's report member for member.
using CopilotProjectInstallResp = core::install::CopilotProjectInstallReport;
std::string to_json(const CopilotProjectInstallResp& body);

struct InstallArtifactSummary {
    std::string path;
    std::string ownership;
    std::string status;  // "unchanged" | "modified" | "missing" | "replaced" | "unavailable"
};

struct InstallReceiptSummary {
    std::string product;
    std::string target;
    std::string scope;
    std::string version;
    std::string installed_at;
    std::int32_t artifact_count = 0;
    std::int32_t created_count = 0;
    std::int32_t merged_count = 0;
    std::string receipt_path;
    std::vector<InstallArtifactSummary> artifacts;
};

struct InstallReceiptsResp {
    bool ok = true;
    std::vector<InstallReceiptSummary> receipts;
};

std::string to_json(const InstallReceiptSummary& body);
std::string to_json(const InstallReceiptsResp& body);

// The present state of one owned file, tested at the path as recorded.
std::string artifact_status(const core::install::ArtifactEntry& entry);
// Every readable receipt of the directory, in the order the directory lists them; anything
// that is not a valid receipt is left out without a trace.
InstallReceiptsResp list_install_receipts(const std::string& receipt_dir);

}  // namespace quillmesh::server
