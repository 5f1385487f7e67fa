// The `sync` verb: copies every SKILL.md of the data root into the Claude Code and OpenCode
// skill directories and writes the Cursor skills index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/fs_service.h"
#include "core/skills/skills.h"

namespace quillmesh::core::skills {

// Kept in each copy target: the digest of every SKILL.md the sync wrote there, so a later
// sync can tell its own stale copy from a file the user put in its place.
inline constexpr const char* sync_record_name = ".quillmesh-sync.json";

struct SkillSyncResult {
    bool ok = true;
    std::vector<std::string> lines;
    std::int32_t count = 0;  // SKILL.md files written
};

// Copies the SKILL.md files of root (a directory or "embedded") into dest/<skill>/SKILL.md.
// A differing file that this sync did not write is first renamed aside to a ".bak" name; a
// symbolic link in the way is left alone.
SkillSyncResult sync_skills_copy(const std::string& root, const std::string& dest,
                                 const base::FsService& fs = {});

// The skills index text for the Cursor target: one JSON line and a line feed.
Result<std::string> cursor_skills_index(const std::string& root, std::int32_t* entries = nullptr);

SkillsReport skills_sync(const std::vector<std::string>& tools, const std::string& home,
                         const std::string& root, const base::FsService& fs = {});

}  // namespace quillmesh::core::skills
