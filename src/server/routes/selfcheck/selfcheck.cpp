/*
 * Reports on the state of the running server as one JSON answer. The handler passes the embedded
 * OpenAPI text to run_selfcheck, which gathers four checks, each with a name, a status and a
 * detail. Two of them compare that text with the runtime version and the registered routes, by
 * searching it for patterns instead of parsing it, so they depend on how it is laid out. The other
 * two look at the settings held in App. An "err" clears the overall ok, a "warn" does not.
 */
#include "server/routes/selfcheck/selfcheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/constants.h"
#include "core/base/paths.h"
#include "core/base/store.h"
#include "core/base/strings.h"
#include "core/base/version.h"
#include "platform/json/json_writer.h"
#include "server/app.h"
#include "server/guard.h"
#include "server/route_table.h"

namespace quillmesh::server {

namespace json = platform::json;

namespace {

// Tests the right to write without creating anything, with the effective ids.
bool writable_directory(const std::string& dir) {
    // The directory test is needed because a plain file can be writable too.
    return core::base::is_directory(dir) &&
           ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0;
}

SelfcheckCheck openapi_fresh(std::string_view document, const std::string& version) {
    // A version that could not be found counts as an error, even if the runtime version were empty
    // as well.
    std::string declared = declared_openapi_version(document);
    if (!declared.empty() && declared == version)
        return {"openapi_fresh", "ok", "embedded openapi.json matches runtime version " + version};
    return {"openapi_fresh", "err",
            "embedded openapi.json declares " + declared + ", runtime is " + version +
                " \xE2\x80\x94 regenerate with scripts/generate_surface"};
}

SelfcheckCheck jobs_dir_writable(const App& app) {
    // The job runner may be null, so it is tested before its folder is read. A folder that cannot
    // be written gives only "warn".
    std::string dir = app.job_runner ? app.job_runner->jobs_dir : "";
    return {"jobs_dir_writable", writable_directory(dir) ? "ok" : "warn", dir};
}

SelfcheckCheck bind_policy(const App& app) {
    // A loopback host passes whatever the other settings are. Another host needs both allow_remote
    // and a token: with allow_remote=true and no token the status is "err". The detail does not
    // mention the token.
    bool refused = !is_loopback(app.host) && (!app.allow_remote || app.auth_token.empty());
    return {"bind_policy", refused ? "err" : "ok",
            app.host + " allow_remote=" + (app.allow_remote ? "true" : "false")};
}

SelfcheckCheck route_manifest_match(std::string_view document) {
    const auto declared = declared_openapi_paths(document);
    const std::vector<std::string>& registered = registered_api_routes();
    // Names are compared as exact strings and in both directions, so the detail can tell routes
    // the document lacks from paths the server does not register.
    auto contains = [](const std::vector<std::string>& list, const std::string& s) {
        return std::find(list.begin(), list.end(), s) != list.end();
    };
    std::vector<std::string> missing, undeclared;
    for (const auto& r : registered)
        if (!contains(declared, r)) missing.push_back(r);
    for (const auto& d : declared)
        if (!contains(registered, d)) undeclared.push_back(d);
    if (missing.empty() && undeclared.empty())
        return {"route_manifest_match", "ok",
                std::to_string(registered.size()) + " routes match embedded OpenAPI"};
    return {"route_manifest_match", "err",
            "mismatch \xE2\x80\x94 missing_in_openapi: " + core::base::join_strings(missing, ",") +
                " undeclared_in_server: " + core::base::join_strings(undeclared, ",")};
}

}  // namespace

std::string declared_openapi_version(std::string_view document) {
    // The text must have exactly one space after the colon, and the first match in the document
    // wins. No match, or no closing quote, gives an empty string.
    static constexpr std::string_view needle = "\"version\": \"";
    auto pos = document.find(needle);
    if (pos == std::string_view::npos) return "";
    auto start = pos + needle.size();
    auto end = document.find('"', start);
    if (end == std::string_view::npos) return "";
    return std::string(document.substr(start, end - start));
}

std::vector<std::string> declared_openapi_paths(std::string_view document) {
    std::vector<std::string> out;
    std::string_view rest = document;
    while (true) {
        auto pos = rest.find("\"/api/v1");
        if (pos == std::string_view::npos) break;
        // Steps past the opening quote, so that the next quote found is the closing one.
        rest.remove_prefix(pos + 1);
        auto end = rest.find('"');
        if (end == std::string_view::npos) break;
        std::string candidate(rest.substr(0, end));
        rest.remove_prefix(end);
        // The candidate starts with "/api/v1", so it is never empty and back() is valid.
        if (candidate.back() == ':' || candidate.find('#') != std::string::npos) continue;
        std::string path;
        // Brings the path into the form of the registered routes: "/api/v1/memory/{sub}" becomes
        // "/api/v1/memory/:sub".
        for (char c : candidate) {
            if (c == '{')
                path.push_back(':');
            else if (c != '}')
                path.push_back(c);
        }
        out.push_back(std::move(path));
    }
    return out;
}

std::string to_json(const SelfcheckResp& body) {
    json::Writer w;
    w.begin_object()
        .member("ok", body.ok)
        .member("version", body.version)
        .member("commit", body.commit)
        .key("checks")
        .begin_array();
    for (const auto& c : body.checks)
        w.begin_object()
            .member("name", c.name)
            .member("status", c.status)
            .member("detail", c.detail)
            .end_object();
    w.end_array().end_object();
    return w.take();
}

SelfcheckResp run_selfcheck(const App& app, std::string_view document) {
    SelfcheckResp out;
    // Resolved before the checks, as openapi_fresh compares against it.
    out.version = core::base::resolve_quillmesh_version();
    out.checks = {openapi_fresh(document, out.version), jobs_dir_writable(app), bind_policy(app),
                  route_manifest_match(document)};
    for (const auto& c : out.checks)
        if (c.status == "err") out.ok = false;
    out.commit = core::base::resolve_commit();
    return out;
}

void selfcheck(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    ctx.send_json(to_json(run_selfcheck(app, core::base::openapi_json())));
}

}  // namespace quillmesh::server
