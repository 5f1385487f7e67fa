// What the memory file routes stand on: knowledge files as entries, safe resolution of a
// client's path to a knowledge file, the listing, and the JSON bodies of the answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/dir.h"
#include "platform/json/json_writer.h"
#include "platform/result.h"

namespace quillmesh::core::memory {

struct MemoryProvenance {
    std::string file;
    std::string author;
    std::string timestamp;  // YYYY-MM-DD or ""
    std::string project;
    std::string agent;  // nothing fills it yet
};

struct MemoryEntry {
    std::string id;    // workspace-relative path
    std::string kind;  // learning, process, todo or general
    std::string title;
    std::string snippet;  // at most 160 bytes
    std::string body;     // only when asked for
    std::vector<std::string> tags;
    MemoryProvenance provenance;
};

MemoryEntry memory_entry_from_file(const std::string& workspace, const std::string& rel_path,
                                   const std::string& text, const std::string& project,
                                   bool with_body, const std::string& author);
std::string memory_kind_from_path(const std::string& path);
// Up to eight distinct lower-case hashtags, without the "#", in order of first appearance.
std::vector<std::string> memory_hashtags(const std::string& text);

// The real path of the workspace root, or "workspace not found".
Result<std::string> require_memory_workspace(const std::string& workspace);
// The entry file that a client's `path` names, as a path below the workspace
// ("knowledge/learnings/a.md"), checked as text: no "..", markdown, in one of the entry
// folders. The error texts tell the routes the status.
Result<std::string> knowledge_entry_rel(const std::string& path);
// The real path of the entry file that a client's `path` names inside `workspace`'s
// knowledge/ tree (knowledge/ may be a link to a folder inside the workspace); the file need
// not exist. The error texts tell the routes the status.
Result<std::string> resolve_knowledge_file(const std::string& workspace, const std::string& path);
// The markdown files of knowledge/learnings, knowledge/processes and knowledge/todos below
// the workspace's handle, as paths below it ("knowledge/learnings/a.md"): a link is followed
// while it stays inside the workspace, one leading out is passed over.
std::vector<std::string> list_memory_md_files(const base::Dir& ws);

struct MemoryHit {
    std::string path;
    std::int32_t line = 0;
    std::string snippet;
    std::string kind;
};

struct MemorySearchResponse {
    bool ok = true;
    std::string query;
    std::vector<MemoryHit> hits;
};

struct MemoryWriteResponse {
    bool ok = true;
    std::string message;
    std::string path;
};

void write_memory_entry(platform::json::Writer& w, const MemoryEntry& entry);
std::string memory_list_body(const std::vector<MemoryEntry>& entries);
std::string memory_read_body(const MemoryEntry& entry);
std::string memory_search_body(const MemorySearchResponse& response);
std::string memory_write_body(const MemoryWriteResponse& response);

}  // namespace quillmesh::core::memory
