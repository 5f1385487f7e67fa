/*
 * Entry point of the skills command: settles the data root and home directory, then passes control
 * to the function for the chosen verb. Failures found here have the same report form as those of
 * the verbs, so a caller handles one type.
 */
#include "core/skills/skills.h"

#include "core/base/constants.h"
#include "core/base/fs_service.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/skills/listing.h"
#include "core/skills/sync.h"
#include "core/skills/validate.h"

namespace quillmesh::core::skills {

namespace {

SkillsReport failed(const std::vector<std::string>& lines) {
    SkillsReport r;
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_report_lines(lines);
    return r;
}

}  // namespace

SkillsReport run_skills(const SkillsOptions& options) {
    const std::string& verb = options.subcommand;
    // Refused before any lookup, because skills_sync reads an empty list as a request for all
    // tools.
    if (verb == "sync" && options.tools_given && options.tools.empty())
        return failed({std::string(base::empty_tool_list_message)});
    const std::string root = options.root.empty() ? base::data_root_or_checkout() : options.root;
    if (root.empty()) return failed({"Cannot locate quillmesh directory (set QUILLMESH_ROOT)"});

    std::string home = options.home;
    if (home.empty()) {
        auto found = base::home_directory();
        // A failed lookup is no error yet: listing and validating work without a home, and
        // skills_sync refuses an empty one itself.
        if (found) home = *found;
    }

    if (verb == "list") return skills_list(root, options.domain);
    if (verb == "sync") return skills_sync(options.tools, home, root);
    if (verb == "validate") return skills_validate(root);
    return failed({"Unknown subcommand: " + verb, "  Valid subcommands: list, sync, validate"});
}

CommandResult skills_result(bool ok, const std::string& message, std::int32_t count,
                            std::int32_t errors, std::int32_t warnings) {
    CommandResult result;
    result.command = "skills";
    result.ok = ok;
    result.message = message;
    // The counts are stored as decimal text.
    result.data.set("count", std::to_string(count));
    result.data.set("errors", std::to_string(errors));
    result.data.set("warnings", std::to_string(warnings));
    return result;
}

}  // namespace quillmesh::core::skills
