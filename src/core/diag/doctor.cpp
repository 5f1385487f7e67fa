/*
 * Gathers the doctor's checks as flat rows of category, name, status and detail, renders them as
 * text and settles one verdict. run_doctor fills the engine and root rows itself, appends what the
 * collectors return, then picks the rows for each heading by category. Among the checks only a
 * status of err fails the verdict; a warn is shown and passes. With the fix option it goes on to
 * refresh the tool profiles and collect those checks anew, after the section rows have been
 * rendered.
 */
#include "core/diag/doctor.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <array>
#include <utility>

#include "core/agent_tools/agent_tools.h"
#include "core/base/constants.h"
#include "core/base/data_root.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/base/version.h"
#include "core/base/workspace_root.h"
#include "core/diag/profile_checks.h"
#include "core/diag/section_checks.h"
#include "core/install/install.h"
#include "core/project/project.h"
#include "core/swarm/swarm.h"
#include "platform/clock/clock.h"
#include "platform/crypto/sha256.h"

namespace quillmesh::core::diag {

namespace {

using base::path_join;

constexpr std::string_view kRule = "\xE2\x94\x80\xE2\x94\x80";  // "──"

std::string header(std::string_view title) {
    return std::string(kRule) + " " + std::string(title) + " " + std::string(kRule);
}

// Category key and heading for the sections after Engine and Quillmesh root, in print order. The
// key must equal the category string in the rows, since run_doctor matches them by plain equality;
// a section with no rows is left out.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSections = {{
    {"profiles", "Profiles"},
    {"swarm", "Swarm"},
    {"mcp", "MCP"},
    {"pack", "Packs"},
    {"loops", "Loops"},
    {"matrix", "Matrix"},
    {"context-cost", "Context-cost"},
    {"audit", "Audit"},
    {"provenance", "Provenance"},
}};

void append(std::vector<DoctorCheck>& to, std::vector<DoctorCheck> from) {
    for (auto& c : from) to.push_back(std::move(c));
}

// A backend that is not available is a warn, not an err, so a machine without herdr or tmux can
// still pass.
std::vector<DoctorCheck> swarm_checks() {
    std::vector<DoctorCheck> out;
    for (const char* name : {"herdr", "tmux"}) {
        const auto probe = swarm::doctor_backend(name);
        if (probe.available)
            out.push_back({"swarm", name, "ok", probe.kind.empty() ? "available" : probe.kind});
        else
            out.push_back(
                {"swarm", name, "warn", probe.detail.empty() ? "not available" : probe.detail});
    }
    out.push_back({"swarm", "apiVersion", "ok", std::string(base::swarm_api_version)});
    return out;
}

std::vector<DoctorCheck> context_cost_checks() {
    std::vector<DoctorCheck> out = {{"context-cost", "clip", "ok", "2000 (memory inject budget)"}};
    if (auto ws = base::find_workspace_root()) {
        const std::string knowledge = path_join(*ws, "knowledge");
        if (base::is_directory(knowledge))
            out.push_back({"context-cost", "knowledge", "ok", knowledge});
        else
            out.push_back(
                {"context-cost", "knowledge", "warn", "knowledge dir missing: " + knowledge});
    }
    return out;
}

// Entries of projects/ that are not registered projects (a cloned workspace may bring one):
// every verb passes them over, so the user is told.
std::vector<DoctorCheck> project_checks() {
    std::vector<DoctorCheck> out;
    auto ws = base::find_workspace_root();
    if (!ws) return out;
    for (const auto& name : project::registered_projects(*ws).unregistered)
        out.push_back({"workspace", "projects/" + name, "warn",
                       "unregistered: projects.yaml does not list it with the path its link "
                       "leads to; passed over"});
    return out;
}

// A warn does not fail the report, and an empty list passes.
bool all_ok(const std::vector<DoctorCheck>& checks) {
    for (const auto& c : checks)
        if (c.status == "err") return false;
    return true;
}

}  // namespace

std::string doctor_platform() {
    struct utsname u {};
    std::string machine = ::uname(&u) == 0 ? u.machine : "";
    return "linux/" + machine;
}

std::string doctor_format_check(const DoctorCheck& c) {
    // A status other than ok or warn gets the cross.
    const char* mark = c.status == "ok"     ? "\xE2\x9C\x93"
                       : c.status == "warn" ? "\xE2\x9A\xA0"
                                            : "\xE2\x9C\x97";
    // Names and details come from file names under the data root: a control byte there must
    // neither drive the terminal nor start a row of its own.
    std::string name = base::escape_control_bytes(c.name);
    // Padding counts characters, not bytes.
    size_t chars = 0;
    // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, so masking with
    // 0xC0 and skipping 0x80 counts one per character: "é" is two bytes and counts as 1. "tmux"
    // counts 4 and gets 26 spaces; a name of 30 or more is left whole and has just the single
    // space before the detail.
    for (unsigned char ch : name)
        if ((ch & 0xC0) != 0x80) ++chars;
    if (chars < 30) name.append(30 - chars, ' ');
    return std::string("  ") + mark + "  " + name + " " + base::escape_control_bytes(c.detail);
}

// Rows about the lock file: found, its hash, its age, and then whether the contract document is
// there. Without a root or a lock it returns one warn row and skips the rest, so those cases
// cannot fail the report; a lock that is there but cannot be read is the one err here.
std::vector<DoctorCheck> collect_provenance_checks(const std::string& root) {
    if (root.empty()) return {{"provenance", "upstream.lock", "warn", "no quillmesh root"}};
    // A data tree on disk only: the built-in store carries no lock.
    const std::string lock = path_join(root, "capabilities/upstream.lock");
    if (root == base::embedded_root || !base::is_file(lock))
        return {{"provenance", "upstream.lock", "warn",
                 "not found under quillmesh root (checkout only)"}};
    std::vector<DoctorCheck> out = {{"provenance", "upstream.lock", "ok", lock}};

    if (auto content = base::read_regular_file(lock); !content) {
        out.push_back({"provenance", "sha", "err", "cannot read lock file"});
    } else {
        const std::string full = platform::crypto::sha256_hex(*content.text);
        out.push_back(
            {"provenance", "sha", "ok", "sha256:" + full + " (" + full.substr(0, 12) + ")"});
    }

    // The age comes from the file's modification time, so touching the lock makes it look fresh. A
    // failed stat or a time at or before the epoch gives no age.
    struct stat st {};
    if (::stat(lock.c_str(), &st) != 0 || st.st_mtime <= 0) {
        out.push_back({"provenance", "expiry", "warn", "cannot determine file age"});
    } else {
        const long long now = platform::clock::unix_seconds(platform::clock::now());
        const long long age = now - static_cast<long long>(st.st_mtime);
        // Whole days, rounded down. The limit of 7862400 seconds is 91 days, so a lock aged 90
        // days and 23 hours still reads "90d since update", and from 91 full days on it is stale,
        // which fits the ">90d" in the text.
        const std::string days = std::to_string(age / 86400);
        if (age < 7862400)
            out.push_back({"provenance", "expiry", "ok", days + "d since update"});
        else
            out.push_back(
                {"provenance", "expiry", "warn", "stale: " + days + "d since last update (>90d)"});
    }

    const std::string contract = path_join(root, "docs/compatibility/cli-contract.yaml");
    if (base::is_file(contract))
        out.push_back({"provenance", "cli-contract", "ok", contract});
    else
        out.push_back({"provenance", "cli-contract", "warn", "not found: " + contract});
    return out;
}

DoctorReport run_doctor(const DoctorOptions& options) {
    DoctorReport r;
    r.engine = std::string(base::engine_id);
    r.version = base::resolve_quillmesh_version();
    r.offline = base::doctor_is_offline();
    if (auto found = base::find_quillmesh_root_with(base::FsService{})) r.root = found->root;
    r.root_ok = !r.root.empty();
    r.platform = doctor_platform();
    std::string home = options.home;
    if (home.empty())
        if (auto h = base::home_directory()) home = *h;

    auto& checks = r.checks;
    checks.push_back({"engine", "engine", "ok", r.engine});
    checks.push_back({"engine", "version", "ok", r.version});
    checks.push_back({"engine", "platform", "ok", r.platform});
    if (r.root_ok)
        checks.push_back({"root", "root", "ok", r.root});
    else
        checks.push_back({"root", "root", "err", "not found (set QUILLMESH_ROOT)"});
    if (r.offline) checks.push_back({"root", "offline", "warn", "QUILLMESH_OFFLINE set"});
    // Kept as a separate copy, because the fix below works from the state before it ran and later
    // removes these rows from `checks`.
    const std::vector<DoctorCheck> profiles = collect_profile_checks(home);
    append(checks, profiles);
    append(checks, swarm_checks());
    append(checks, collect_mcp_checks(r.root));
    append(checks, collect_pack_checks(r.root));
    append(checks, collect_loop_checks(r.root));
    append(checks, collect_matrix_checks(r.root));
    append(checks, context_cost_checks());
    append(checks, project_checks());
    append(checks, collect_audit_checks(r.root));
    if (options.provenance) append(checks, collect_provenance_checks(r.root));
    r.ok = all_ok(checks);

    std::vector<std::string> lines = {"", "quillmesh doctor", "", header("Engine")};
    // Reads `checks` by reference at call time, so it must run after the collectors have appended
    // and before the fix erases the profile rows.
    auto rows_of = [&](std::string_view category) {
        for (const auto& c : checks)
            if (c.category == category) lines.push_back(doctor_format_check(c));
    };
    rows_of("engine");
    lines.push_back("");
    lines.push_back(header("Quillmesh root"));
    rows_of("root");
    for (const auto& [category, title] : kSections) {
        bool any = false;
        for (const auto& c : checks)
            if (c.category == category) any = true;
        if (!any) continue;
        lines.push_back("");
        lines.push_back(header(title));
        rows_of(category);
    }

    if (options.fix) {
        std::vector<std::string> tools;
        // Finds the tools to refresh from the names of the profile checks that are not ok. A tool
        // is listed once, however many of its checks are concerned.
        for (const auto& c : profiles) {
            if (c.status == "ok") continue;
            // The tools with profile checks: a check's name begins with its tool's.
            for (const auto& row : agent_tools::agent_tool_table) {
                const std::string_view tool = row.id;
                // A table row whose first profile check has no name has nothing to refresh and is
                // passed over; rfind at position 0 is a prefix test.
                if (row.profile_checks[0].name.empty() || c.name.rfind(tool, 0) != 0) continue;
                bool listed = false;
                for (const auto& t : tools) listed = listed || t == tool;
                if (!listed) tools.emplace_back(tool);
            }
        }
        bool issues = false;
        for (const auto& c : profiles) issues = issues || c.status != "ok";
        if (!issues) {
            lines.push_back("");
            lines.push_back(header("Auto-fix"));
            lines.push_back("  -  No profile issues to repair");
        } else {
            lines.push_back("");
            lines.push_back(header("Auto-fix: refreshing profiles (allowlisted)"));
            // No check could be tied to a tool, so the install module's own detection picks them
            // from the home.
            if (tools.empty()) tools = install::detect_update_tools(home);
            install::UpdateOptions u;
            u.tools = tools;
            u.home = home;
            u.data_root = options.data_root;
            u.offline = r.offline || options.offline;
            const auto update = install::run_update(u);
            lines.push_back(update.message);
            // A failed update that still wrote some files leaves the verdict alone; only one that
            // wrote nothing turns it to failed.
            if (!update.ok && update.files_updated == 0) r.ok = false;
            // The old profile rows go before the new ones come, or `checks` would hold both states
            // side by side. The fresh rows land at the end of the list, and the lines already
            // rendered do not change.
            std::erase_if(checks, [](const DoctorCheck& c) { return c.category == "profiles"; });
            append(checks, collect_profile_checks(home));
            r.fix_applied = true;
            r.fix_action = "update_profiles";
        }
    }

    lines.push_back("");
    lines.push_back(header("Summary"));
    if (r.ok)
        lines.push_back(options.fix ? "  \xE2\x9C\x93  checks passed"
                                    : "  \xE2\x9C\x93  read-only checks passed");
    else
        lines.push_back("  \xE2\x9C\x97  one or more errors detected");
    lines.push_back("");
    r.commit = base::resolve_commit();
    r.output = base::join_strings(lines, "\n");
    return r;
}

}  // namespace quillmesh::core::diag
