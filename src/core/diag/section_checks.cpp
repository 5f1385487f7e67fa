/*
 * Inspects the sections of a data root and turns what it finds into DoctorCheck rows of section,
 * name, status and text. Each collector takes the same root, answers an empty one with a warning
 * and keeps no state for the others. Reads of the root go mostly through the data_ functions,
 * which lets a directory on disk and the built-in store share one code path. Paths are built from
 * the root with path_join and passed along with it.
 */
#include "core/diag/section_checks.h"

#include "core/base/constants.h"
#include "core/base/data_root.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/loop/loop.h"
#include "core/mcp/mcp.h"
#include "core/skills/skills.h"
#include "platform/process/child.h"

namespace quillmesh::core::diag {

namespace {

using base::data_is_dir;
using base::data_is_file;
using base::path_join;

const char* const kNoRoot = "no quillmesh root";

// Loop directories holding loop.yaml or, failing that, LOOP.md. Both the root (possibly the
// built-in store) and a workspace on disk go through the data-root layer.
int count_loops(const std::string& root, const std::string& loops) {
    // Plain files beside the loop directories are ignored, and a directory holding both files
    // counts once.
    int count = 0;
    for (const auto& name : base::data_ls(root, loops)) {
        const std::string dir = path_join(loops, name);
        if (!data_is_dir(root, dir)) continue;
        if (data_is_file(root, path_join(dir, "loop.yaml")) ||
            data_is_file(root, path_join(dir, "LOOP.md")))
            ++count;
    }
    return count;
}

std::string last_non_blank_line(const std::string& text) {
    std::string last;
    // Each non-blank line replaces the one before, so the lines a, blank, b, blank give b, and
    // text with only blank lines gives an empty string.
    for (auto line : base::split_lines(text)) {
        std::string t = base::trim(line);
        if (!t.empty()) last = t;
    }
    return last;
}

}  // namespace

std::vector<DoctorCheck> collect_mcp_checks(const std::string& root) {
    if (root.empty()) return {{"mcp", "providers", "warn", kNoRoot}};
    const auto ids = mcp::list_known_mcp_providers(root);
    if (ids.empty()) return {{"mcp", "providers", "warn", "no MCP providers found"}};
    std::vector<DoctorCheck> out;
    bool github = false;
    for (const auto& id : ids) {
        if (id == "github") github = true;
        const std::string tmpl_dir = path_join(root, "mcp/templates/" + id);
        const std::string tmpl = path_join(tmpl_dir, "config.template.json");
        const std::string reg = path_join(root, "mcp/registry/" + id + ".yaml");
        // The first hit decides, and its path becomes the text: the template, then the registry
        // entry, then the bare template directory. A provider whose directory lacks
        // config.template.json can therefore still be ok.
        if (data_is_file(root, tmpl))
            out.push_back({"mcp", id, "ok", tmpl});
        else if (data_is_file(root, reg))
            out.push_back({"mcp", id, "ok", reg});
        else if (data_is_dir(root, tmpl_dir))
            out.push_back({"mcp", id, "ok", tmpl_dir});
        else
            out.push_back({"mcp", id, "warn", "template missing"});
    }
    // Only the github provider brings in this check, so a machine without docker gets no warning
    // when that provider is not listed.
    if (github) {
        // Only looked up, never run.
        const std::string docker = platform::process::find_program("docker");
        if (!docker.empty())
            out.push_back({"mcp", "docker", "ok", "docker at " + docker + " (for mcp:github)"});
        else
            out.push_back({"mcp", "docker", "warn",
                           std::string("docker not found (required for mcp:github) \xE2\x80\x94 "
                                       "install ") +
                               kDockerInstallPage});
    }
    return out;
}

std::vector<DoctorCheck> collect_pack_checks(const std::string& root) {
    if (root.empty()) return {{"pack", "packs", "warn", kNoRoot}};
    const std::string packs = path_join(root, "packs");
    if (!data_is_dir(root, packs)) return {{"pack", "packs", "warn", "not found: " + packs}};
    std::vector<DoctorCheck> out;
    for (const auto& name : base::data_ls(root, packs)) {
        const std::string dir = path_join(packs, name);
        // The README and stray files are not packs; leaving them out keeps them from being
        // reported for a missing config.yaml.
        if (name == "README.md" || !data_is_dir(root, dir)) continue;
        const std::string config = path_join(dir, "config.yaml");
        if (data_is_file(root, config))
            out.push_back({"pack", name, "ok", config});
        else
            out.push_back({"pack", name, "warn", "config.yaml missing"});
    }
    // A directory with nothing that counts as a pack still yields one row, so the section is not
    // silently empty.
    if (out.empty()) out.push_back({"pack", "packs", "warn", "no packs found in " + packs});
    return out;
}

// Gives exactly two rows, first for the bundled loops and then for the workspace, since each
// branch adds one. The workspace part runs even when no root was found.
std::vector<DoctorCheck> collect_loop_checks(const std::string& root) {
    std::vector<DoctorCheck> out;
    if (root.empty()) {
        out.push_back({"loops", "bundled", "warn", kNoRoot});
    } else if (auto n = loop::bundled_loop_dirs().size(); n > 0) {
        // bundled_loop_dirs takes no root, so this count is its own. Only when it finds none is
        // the loops directory under the root listed.
        out.push_back({"loops", "bundled", "ok", std::to_string(n) + " bundled loops"});
    } else {
        const std::string loops = path_join(root, "loops");
        if (!data_is_dir(root, loops)) {
            out.push_back({"loops", "bundled", "warn", "loops dir missing: " + loops});
        } else if (int c = count_loops(root, loops); c > 0) {
            out.push_back({"loops", "bundled", "ok", std::to_string(c) + " loops in " + loops});
        } else {
            out.push_back({"loops", "bundled", "warn", "no bundled loops in " + loops});
        }
    }

    // The current directory stands in when no workspace root is found.
    std::string workspace = base::find_workspace_root().value_or(base::current_dir());
    // The workspace is always a directory on disk; an empty root text keeps the data-root
    // layer from reading it as the built-in store.
    const std::string loops = path_join(workspace, "loops");
    // An empty workspace is ruled out first, since a bare loops path could be looked up relative
    // to the current directory.
    if (!workspace.empty() && base::is_directory(loops)) {
        if (int c = count_loops("", loops); c > 0)
            out.push_back({"loops", "workspace", "ok", std::to_string(c) + " loops in " + loops});
        else
            out.push_back({"loops", "workspace", "warn", "no loops in workspace " + workspace});
    } else {
        out.push_back({"loops", "workspace", "warn", "no loops dir at " + loops});
    }
    return out;
}

// With a root there are two rows, one for the file and one named compiler for its content. A
// missing file settles both as warnings.
std::vector<DoctorCheck> collect_matrix_checks(const std::string& root) {
    if (root.empty()) return {{"matrix", "platform-capability-matrix", "warn", kNoRoot}};
    const std::string path = path_join(root, base::matrix_rel);
    if (!data_is_file(root, path))
        return {{"matrix", "platform-capability-matrix", "warn", "not found: " + path},
                {"matrix", "compiler", "warn", "matrix missing, cannot verify parity"}};
    std::vector<DoctorCheck> out = {{"matrix", "platform-capability-matrix", "ok", path}};
    // A failed read leaves `targets` false, so a matrix that exists but cannot be read gives ok
    // for the file and a warning for its content.
    auto text = base::data_read_file(root, path);
    bool targets = false;
    if (text)
        for (const char* t : {"pi", "windsurf", "cursor"})
            if (text->find(t) != std::string::npos) targets = true;
    if (targets)
        out.push_back({"matrix", "compiler", "ok", "targets parsed (pi/windsurf/cursor present)"});
    else
        out.push_back({"matrix", "compiler", "warn", "matrix missing expected targets"});
    return out;
}

std::vector<DoctorCheck> collect_audit_checks(const std::string& root) {
    if (root.empty())
        return {{"audit", "skills", "warn", kNoRoot}, {"audit", "loops", "warn", kNoRoot}};
    std::vector<DoctorCheck> out;
    const auto report = skills::skills_validate(root);
    if (report.ok) {
        // 12 skills with 3 warnings give "12 skills validated (3 warnings)" as a warning; with a
        // count of zero the number is left out.
        std::string base_text = report.count > 0
                                    ? std::to_string(report.count) + " skills validated"
                                    : std::string("skills validated");
        if (report.warnings == 0)
            out.push_back({"audit", "skills", "ok", base_text});
        else
            out.push_back({"audit", "skills", "warn",
                           base_text + " (" + std::to_string(report.warnings) + " warnings)"});
    } else {
        // The last non-blank line stands for the whole report, so 2 errors whose message ends in
        // "bad name" read "2 error(s): bad name".
        std::string tail = last_non_blank_line(report.message);
        if (tail.empty()) tail = "skills validation failed";
        out.push_back(
            {"audit", "skills", "err", std::to_string(report.errors) + " error(s): " + tail});
    }
    const std::string loops = path_join(root, "loops");
    // Settled before the disk test, because the built-in store is not a directory on disk. Only
    // presence is reported here; the loops themselves are not examined.
    if (root == base::embedded_root)
        out.push_back({"audit", "loops", "ok", "embedded loops present"});
    else if (base::is_directory(loops))
        out.push_back({"audit", "loops", "ok", loops});
    else
        out.push_back({"audit", "loops", "warn", "loops dir missing: " + loops});
    return out;
}

}  // namespace quillmesh::core::diag
