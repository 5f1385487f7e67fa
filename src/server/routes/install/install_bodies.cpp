/*
 * Turns request bodies into install records, checks them, and writes the answers as JSON. A
 * reviewed install passes two stages: read_install_reviewed_req judges only the shape of the body,
 * then check_reviewed_targets judges the names, so an empty list is well formed yet refused. The
 * receipts listing goes the other way: each receipt file is loaded, summarized with the present
 * state of its artifacts, and written out. Nothing is cached, so each listing looks at the disk
 * again.
 */
#include "server/routes/install/install_bodies.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/agent_tools/agent_tools.h"
#include "core/base/constants.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "platform/json/json_value.h"
#include "platform/json/json_writer.h"
#include "server/bodies.h"

namespace quillmesh::server {

namespace json = platform::json;
namespace install = core::install;

namespace {

// Request bodies stand alone: no byte-order mark, only JSON white space around the value.
constexpr json::ParseOptions kBodyOptions{.skip_bom = false};

// The reviewed route's own limit, not the length of the tool list.
constexpr size_t kMaxReviewedTargets = 6;

// These two names are refused here even if the core's list of valid tools holds them.
bool is_supported_target(const std::string& name) {
    if (name == "copilot" || name == "muse") return false;
    return core::base::list_contains(core::agent_tools::install_valid_tools(), name);
}

void write_artifact(json::Writer& w, const InstallArtifactSummary& a) {
    w.begin_object()
        .member("path", a.path)
        .member("ownership", a.ownership)
        .member("status", a.status)
        .end_object();
}

void write_receipt(json::Writer& w, const InstallReceiptSummary& r) {
    w.begin_object()
        .member("product", r.product)
        .member("target", r.target)
        .member("scope", r.scope)
        .member("version", r.version)
        .member("installed_at", r.installed_at)
        .member("artifact_count", r.artifact_count)
        .member("created_count", r.created_count)
        .member("merged_count", r.merged_count)
        .member("receipt_path", r.receipt_path)
        .key("artifacts")
        .begin_array();
    for (const auto& a : r.artifacts) write_artifact(w, a);
    w.end_array().end_object();
}

InstallReceiptSummary summarize(const install::InstallReceipt& receipt, const std::string& path) {
    InstallReceiptSummary s;
    s.product = receipt.product;
    s.target = receipt.target;
    s.scope = receipt.scope;
    s.version = receipt.version;
    s.installed_at = receipt.installed_at;
    // An artifact whose ownership is neither "created" nor "merged" counts in the total alone:
    // five artifacts with three created and one merged give 5, 3 and 1.
    s.artifact_count = static_cast<std::int32_t>(receipt.artifacts.size());
    for (const auto& a : receipt.artifacts) {
        if (a.ownership == "created") ++s.created_count;
        if (a.ownership == "merged") ++s.merged_count;
        s.artifacts.push_back({a.path, a.ownership, artifact_status(a)});
    }
    // The resolved path is preferred; when resolving yields nothing, the path the receipt was
    // loaded from is shown.
    s.receipt_path = core::base::real_path(path);
    if (s.receipt_path.empty()) s.receipt_path = path;
    return s;
}

}  // namespace

std::optional<InstallReviewedReq> read_install_reviewed_req(std::string_view body) {
    auto doc = json::parse(body, kBodyOptions);
    if (!doc || !doc->is_object()) return std::nullopt;
    InstallReviewedReq req;
    // Each occurrence is applied in turn: the last decides, and a bad one anywhere fails.
    for (const auto& m : doc->members) {
        if (m.raw_key != "tools") continue;
        // Null undoes an earlier occurrence: {"tools":["x"],"tools":null} ends with an empty list,
        // as does an object without the key. Both are read successfully and are refused later by
        // check_reviewed_targets.
        if (m.value.is_null()) {
            req.tools.clear();
            continue;
        }
        if (!m.value.is_array()) return std::nullopt;
        std::vector<std::string> tools;
        for (const auto& item : m.value.items) {
            if (!item.is_string()) return std::nullopt;
            tools.push_back(item.text);
        }
        req.tools = std::move(tools);
    }
    return req;
}

SubRouteCheck check_reviewed_targets(const std::vector<std::string>& tools) {
    if (tools.empty()) return SubRouteError{422, "select at least one installation target"};
    // The size is tested before the loop, which keeps the repeated search through accepted names
    // short.
    if (tools.size() > kMaxReviewedTargets)
        return SubRouteError{422, "too many installation targets"};
    std::vector<std::string> accepted;
    for (const auto& name : tools) {
        // Support is tested before duplication, so an unsupported name given twice is reported as
        // unsupported at its first place. The first bad name ends the check.
        if (!is_supported_target(name))
            return SubRouteError{422, "unsupported installation target: " + name};
        if (std::find(accepted.begin(), accepted.end(), name) != accepted.end())
            return SubRouteError{422, "duplicate installation target: " + name};
        accepted.push_back(name);
    }
    return std::nullopt;
}

Status read_copilot_project_install_req(std::string_view body, CopilotProjectInstallReq& out) {
    if (body.empty()) return Error{"empty body", 0};
    // The two settings below go on a copy, so they hold for this body alone and the reviewed body
    // keeps the plain options.
    json::ParseOptions options = kBodyOptions;
    options.lone_surrogate_error = true;
    options.raw_control_chars = true;
    return read_members(body,
                        {{"workspace", &out.workspace},
                         {"project", &out.project},
                         {"action", &out.action},
                         {"review_token", &out.review_token}},
                        options);
}

std::string to_json(const CopilotProjectInstallResp& body) {
    json::Writer w;
    w.begin_object()
        .member("ok", body.ok)
        .member("message", body.message)
        .member("project", body.project)
        .member("path", body.path)
        .member("content", body.content)
        .member("status", body.status)
        .member("review_token", body.review_token)
        .member("files_written", body.files_written)
        .member("files_removed", body.files_removed)
        .end_object();
    return w.take();
}

// Goes through write_receipt like the listing below, so a receipt has the same members alone and
// in a list.
std::string to_json(const InstallReceiptSummary& body) {
    json::Writer w;
    write_receipt(w, body);
    return w.take();
}

std::string to_json(const InstallReceiptsResp& body) {
    json::Writer w;
    // The array is opened before the loop, so no receipts gives "receipts":[] and not a missing
    // member.
    w.begin_object().member("ok", body.ok).key("receipts").begin_array();
    for (const auto& r : body.receipts) write_receipt(w, r);
    w.end_array().end_object();
    return w.take();
}

std::string artifact_status(const install::ArtifactEntry& entry) {
    struct stat st;
    // lstat looks at the path itself and does not follow a link there, which the next test relies
    // on. Any failure counts as missing, a parent directory that may not be searched included.
    if (::lstat(entry.path.c_str(), &st) != 0) return "missing";
    // Links are sorted out before the digest is taken; otherwise a link to a file with the same
    // content could pass as unchanged.
    if (S_ISLNK(st.st_mode)) return "replaced";
    if (S_ISDIR(st.st_mode)) return "missing";
    const std::string digest = install::receipt_artifact_digest(entry.path);
    // The file was there a moment ago, so a digest of "missing" means its content could not be
    // had, and the answer differs from a path that is absent.
    if (digest == "missing") return "unavailable";
    return digest == entry.digest ? "unchanged" : "modified";
}

InstallReceiptsResp list_install_receipts(const std::string& receipt_dir) {
    InstallReceiptsResp resp;
    auto names = core::base::list_directory(receipt_dir);
    // A directory that cannot be listed gives the same answer as an empty one: ok stays true and
    // the list is empty.
    if (!names) return resp;
    for (const auto& name : *names) {
        // The length test comes first because size() - 5 would wrap around for a shorter name such
        // as "a.js". The ending is case-sensitive, so "A.JSON" is passed over.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        const std::string path = core::base::path_join(receipt_dir, name);
        if (auto receipt = install::load_receipt_file(path))
            resp.receipts.push_back(summarize(*receipt, path));
    }
    return resp;
}

}  // namespace quillmesh::server
