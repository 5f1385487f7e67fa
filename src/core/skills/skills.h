// `skills`: lists, syncs and validates the skills of a data root. Every verb answers with a
// SkillsReport; skills_result turns it into the command's result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/command_result.h"

namespace quillmesh::core::skills {

struct SkillsOptions {
    std::string subcommand;          // "list", "sync", "validate"; help is the command's
    std::string domain;              // list only; empty: every domain
    std::vector<std::string> tools;  // sync only; empty: skills_sync_tools
    bool tools_given = false;        // "--tools" was given: an empty list is then refused
    std::string home;                // empty: the user's home directory
    std::string root;                // empty: discovery; a directory or "embedded"
};

struct SkillsReport {
    bool ok = false;
    std::string message;
    // The message for a terminal, each line's control bytes escaped; "" when it needs none.
    std::string text;
    std::int32_t count = 0;
    std::int32_t errors = 0;
    std::int32_t warnings = 0;
};

// Never fails: every outcome, a missing data root included, is a report.
SkillsReport run_skills(const SkillsOptions& options);

CommandResult skills_result(bool ok, const std::string& message, std::int32_t count,
                            std::int32_t errors, std::int32_t warnings);
inline CommandResult skills_result(const SkillsReport& r) {
    return skills_result(r.ok, r.message, r.count, r.errors, r.warnings);
}

}  // namespace quillmesh::core::skills

// These headers include this one, so they come after its declarations.
#include "core/skills/validate.h"
